"""Decoding the HyperLogLog and histogram blob texts of an export, through the
library's own decoders, and uniting, adding and estimating them as the
library's merge does."""

import collections
import ctypes
import math

from ._native import HllEstimate as _HllEstimate
from ._native import lib, libc_free
from ._handle import Owned
from ._tags import c_text, int64
from .errors import BlobError

__all__ = ["Histogram", "HistogramSum", "HllEstimate", "add_histogram_blobs", "hll_count",
           "hll_estimate", "is_hll", "unite_hll_blobs"]


def _blob(text):
    return c_text(text, "blob text")


def is_hll(text):
    """True for a HyperLogLog blob text, False for a histogram blob or anything else."""
    return bool(lib.tallix_is_hll(_blob(text)))


def hll_count(text):
    """The distinct-count estimate of a HyperLogLog blob text. Raises
    ValueError when the text holds no HyperLogLog sketch."""
    estimate = lib.tallix_hll_base64_to_count(_blob(text))
    if estimate < 0 or math.isnan(estimate):
        raise ValueError("not a HyperLogLog blob")
    return estimate


class Histogram(Owned):
    """A decoded histogram blob text (``tallix_histogram_base64_decode``).
    Raises ValueError when the text is not a valid histogram blob. Use it as a
    context manager or call :meth:`close`."""

    _kind = "histogram"

    def __init__(self, text):
        handle = lib.tallix_histogram_base64_decode(_blob(text))
        if not handle:
            raise ValueError("not a valid histogram blob")
        super().__init__(handle, lib.tallix_histogram_free)

    def _query(self, function, *args):
        with self._lock:
            return function(self._live(), *args)

    def value_at_percentile(self, percentile):
        """The value at a percentile (0 to 100) of the recorded values."""
        return self._query(lib.tallix_histogram_value_at_percentile, float(percentile))

    def count_le_value(self, value):
        """The number of non-empty value slots whose value is at or below ``value``
        (slots, not recorded values)."""
        return self._query(lib.tallix_histogram_count_le_value, int64(value, "value"))

    @property
    def min(self):
        return self._query(lib.tallix_histogram_value_min)

    @property
    def max(self):
        return self._query(lib.tallix_histogram_value_max)

    @property
    def mean(self):
        """The mean of the recorded values (NaN for an empty histogram)."""
        return self._query(lib.tallix_histogram_value_mean)

    @property
    def stddev(self):
        """The standard deviation of the recorded values (NaN for an empty histogram)."""
        return self._query(lib.tallix_histogram_value_stddev)

    @property
    def total_count(self):
        """The number of recorded values."""
        return self._query(lib.tallix_histogram_value_total_count)

    @property
    def value_sum(self):
        """The sum of the values of the non-empty slots, each counted once
        whatever its count (not the sum of the recorded values)."""
        return self._query(lib.tallix_histogram_value_sum)


# ------------------------------------------------------------ blob operations
#
# What Instance.merge does to two cells, done on their blob texts (exports of
# other processes, hosts or periods): the united or added blob is the one the
# library exports for the merged cell, byte for byte. The blobs are checked in
# full; a refused one raises BlobError (a ValueError) with its code.

HistogramSum = collections.namedtuple("HistogramSum", "blob dropped")
HistogramSum.__doc__ = """The sum of two histogram blobs: ``blob``, and ``dropped``, the number
of the second blob's values that the first one's range cannot hold (left out,
as the library's merge leaves them out)."""

HllEstimate = collections.namedtuple("HllEstimate", "estimate lower upper relative_error precision")
HllEstimate.__doc__ = """A HyperLogLog estimate with its bounds: ``estimate`` (as
:func:`hll_count` gives it), ``lower`` and ``upper`` (``stddevs`` standard
errors on either side, ``lower`` at least 0), ``relative_error`` (the standard
error relative to the count, 1.04 / sqrt(2 ** precision)) and ``precision``."""


def _raise(rc, function):
    raise BlobError(rc, function)


def _taken(pointer):
    try:
        return ctypes.string_at(pointer).decode("ascii")
    finally:
        libc_free(pointer)


def unite_hll_blobs(a, b):
    """The HyperLogLog blob of a sketch that has seen the keys of both blobs
    (each register the larger of the two), as the library's merge unites two
    cells. Raises BlobError with code ``BAD_BLOB`` for a text that is not a
    valid HyperLogLog blob and ``PRECISION_MISMATCH`` for blobs of different
    precisions, which cannot be united (the library's merge then keeps the
    destination's sketch, here ``a``)."""
    out = ctypes.c_void_p()
    rc = lib.tallix_hll_blob_unite(_blob(a), _blob(b), ctypes.byref(out), None)
    if rc != 0:
        _raise(rc, "tallix_hll_blob_unite")
    return _taken(out)


def add_histogram_blobs(a, b):
    """The sum of two histogram blobs as a :class:`HistogramSum`: a histogram
    with ``a``'s parameters holding the values of both, as the library's merge
    adds two cells. Raises BlobError with code ``BAD_BLOB`` for a text that is
    not a valid histogram blob and ``OVERFLOW`` when the two hold more than
    2 ** 63 - 1 values together."""
    out = ctypes.c_void_p()
    dropped = ctypes.c_int64()
    rc = lib.tallix_histogram_blob_add(_blob(a), _blob(b), ctypes.byref(out), None,
                                       ctypes.byref(dropped))
    if rc != 0:
        _raise(rc, "tallix_histogram_blob_add")
    return HistogramSum(_taken(out), dropped.value)


def hll_estimate(text, stddevs=2.0):
    """The estimate of a HyperLogLog blob with bounds ``stddevs`` standard
    errors on either side, as an :class:`HllEstimate`. The standard error is
    1.04 / sqrt(2 ** precision) of the count; for counts well above
    2 ** precision the true count lies within the bounds for about 68 % of
    sketches at 1, 95 % at 2 and 99.7 % at 3 (below, the estimate comes from
    linear counting, which is more accurate, and the bounds are wider than
    needed). Raises BlobError with code ``BAD_BLOB`` for a text that is not a
    valid HyperLogLog blob and ``INVALID_PARAM`` for a negative or infinite
    ``stddevs``."""
    e = _HllEstimate()
    rc = lib.tallix_hll_blob_estimate(_blob(text), float(stddevs), ctypes.byref(e))
    if rc != 0:
        _raise(rc, "tallix_hll_blob_estimate")
    return HllEstimate(e.estimate, e.lower, e.upper, e.relative_error, e.precision)
