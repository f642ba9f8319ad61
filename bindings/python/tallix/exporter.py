"""The JSON exporter."""

import ctypes
import math
import numbers
import time

from ctypes import POINTER, byref, c_size_t, c_void_p

from ._native import TimeVal, lib, libc_free
from ._handle import Owned, locked
from ._tags import c_text, int_in, tag_array
from .instance import Instance

__all__ = ["JsonExporter"]

_LONG_MIN, _LONG_MAX = -(1 << (8 * ctypes.sizeof(ctypes.c_long) - 1)), \
    (1 << (8 * ctypes.sizeof(ctypes.c_long) - 1)) - 1


def _timeval(timestamp):
    """Seconds since the epoch (int, float, or None for now) as a C timeval."""
    if timestamp is None:
        timestamp = time.time()
    if isinstance(timestamp, bool) or not isinstance(timestamp, numbers.Real):
        raise TypeError("timestamp must be a number of seconds")
    if isinstance(timestamp, int):
        sec, usec = timestamp, 0
    else:
        timestamp = float(timestamp)
        if not math.isfinite(timestamp):
            raise ValueError("timestamp must be finite")
        sec, usec = divmod(round(timestamp * 1_000_000), 1_000_000)
    return TimeVal(int_in(sec, _LONG_MIN, _LONG_MAX, "timestamp"), usec)


class JsonExporter(Owned):
    """A JSON exporter (``tallix_json_exporter_new`` / ``_free``).

    Every exported object is
    ``{"name":...,"tags":{...},"fields":{...},"timestamp_ms":...}``, one per cell
    that holds a value: counters as integers, HyperLogLog and histogram values
    as Base64 blob texts (decode them with :func:`tallix.hll_count` and
    :class:`tallix.Histogram`). With delta output, every counter field gets a
    ``<name>_delta`` field, the change since the previous export by this
    exporter, and the object a ``timestamp_ms_delta``.

    The texts are always valid UTF-8: a byte of a name or tag that is not part
    of well-formed UTF-8 comes out as U+FFFD, one for each such byte.

    An exporter lives independently of the instances it exports. Use it as a
    context manager or call :meth:`close`.
    """

    _kind = "exporter"

    def __init__(self, name=None, global_tags=None, delta=False):
        handle = lib.tallix_json_exporter_new()
        if not handle:
            raise MemoryError("tallix_json_exporter_new failed")
        super().__init__(handle, lib.tallix_json_exporter_free)
        if name is not None:
            self.set_name(name)
        if global_tags is not None:
            self.set_global_tags(global_tags)
        if delta:
            self.enable_delta()

    def set_name(self, name):
        """The "name" of every object; None gives the default "-"."""
        name = None if name is None else c_text(name, "exporter name")
        with self._lock:
            lib.tallix_json_exporter_set_name(self._live(), name)

    def set_global_tags(self, tags):
        """Tags appended to the tags of every object, replacing earlier ones."""
        array, n = tag_array(tags)
        with self._lock:
            lib.tallix_json_exporter_set_global_tag(self._live(), array, n)

    def enable_delta(self):
        """Turns on the delta fields (there is no turning them off)."""
        with self._lock:
            lib.tallix_json_exporter_enable_delta(self._live())

    def export(self, instance, timestamp=None):
        """The JSON array of all objects as one str; "[]" when there is nothing
        to export. ``timestamp``: seconds since the epoch, None for now."""
        ts = _timeval(timestamp)
        if not isinstance(instance, Instance):
            raise TypeError("export needs an Instance")
        with locked(self, instance):
            text = lib.tallix_json_exporter_export(self._live(), instance._live(), ts)
        if not text:
            return "[]"
        try:
            return ctypes.string_at(text).decode("utf-8")
        finally:
            libc_free(text)

    def export_array(self, instance, timestamp=None):
        """One JSON object text per exported cell (an empty list when there is
        nothing to export)."""
        ts = _timeval(timestamp)
        if not isinstance(instance, Instance):
            raise TypeError("export_array needs an Instance")
        texts, n = POINTER(c_void_p)(), c_size_t(0)
        with locked(self, instance):
            lib.tallix_json_exporter_export_array(self._live(), instance._live(), ts,
                                                  byref(texts), byref(n))
        if not texts:
            return []
        out = []
        try:
            for i in range(n.value):
                out.append(ctypes.string_at(texts[i]).decode("utf-8"))
        finally:
            for i in range(n.value):
                libc_free(texts[i])
            libc_free(texts)
        return out
