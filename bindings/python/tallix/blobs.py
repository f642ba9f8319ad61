"""Decoding the HyperLogLog and histogram blob texts of an export, through the
library's own decoders."""

import math

from ._native import lib
from ._handle import Owned
from ._tags import c_text, int64

__all__ = ["Histogram", "hll_count", "is_hll"]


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
