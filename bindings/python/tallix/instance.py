"""The instance: cubes, metrics, recording, queries, fork, merge and calibration."""

import ctypes
import enum

from ctypes import POINTER, byref, c_double, c_int, c_int64, c_size_t, c_void_p

from ._native import TagList, lib, libc_free
from ._handle import Owned, locked
from ._tags import c_text, int64, int_in, read_tags, tag_array, tag_list
from .errors import ErrorCode, TallixError, check

__all__ = ["Instance", "MetricType", "SamplingMode"]


class SamplingMode(enum.IntEnum):
    COMPREHENSIVE = 0  # every cell, up to the cube's cell limit
    TOPK = 1           # the K heaviest cells by the cube's primary metric


class MetricType(enum.IntEnum):
    COUNTER = 0
    HLL = 1
    HISTOGRAM = 2


_INT_MAX = (1 << 31) - 1
_SIZE_MAX = ctypes.c_size_t(-1).value


def _id(value, what):
    return int_in(value, -_INT_MAX - 1, _INT_MAX, what)


def _take_ints(ptr, n):
    """Copies a library-allocated int array and releases it."""
    try:
        return [ptr[i] for i in range(n)]
    finally:
        if ptr:
            libc_free(ptr)


def _take_cells(ptr, n):
    """Copies a library-allocated array of tag lists and releases it."""
    try:
        return [read_tags(ptr[i].tag, ptr[i].n_tag) for i in range(n)]
    finally:
        if ptr:
            lib.tallix_tag_list_arr_free(ptr, n)


class Instance(Owned):
    """One libtallix4 instance (``tallix_new`` / ``tallix_free``).

    Use it as a context manager or call :meth:`close`; it is also released
    when garbage-collected. Cubes and metrics are named by the integer ids the
    library gives them; cells by their tags, a mapping or a sequence of
    ``(key, value)`` pairs whose order is part of the cell's identity. Tag
    values are ``int`` (64-bit), ``float`` or ``str``.

    Errors: every negative ``TX_ERR_*`` code the library returns raises
    :class:`tallix.TallixError`, whose ``code`` attribute holds it (for example
    ``ErrorCode.INVALID_TAG`` when a query names a cell that does not exist, or
    ``ErrorCode.FAILED`` when a full cube refuses a new cell). Arguments the C
    types cannot hold raise ``TypeError``, ``ValueError`` or ``OverflowError``
    before the library is called. A closed instance raises ``ValueError``.

    Calls on one instance are serialised by a lock, so sharing an instance
    between Python threads is safe (but gains nothing); the usual pattern is
    one :meth:`fork` per thread, merged back with :meth:`merge`.
    """

    _kind = "instance"

    def __init__(self, _handle=None):
        if _handle is None:
            _handle = lib.tallix_new()
            if not _handle:
                raise MemoryError("tallix_new failed")
        super().__init__(_handle, lib.tallix_free)

    # ---- instance and cubes

    def reset(self):
        """Clears every value; cubes, metrics and ids stay. Counts one more reset."""
        with self._lock:
            lib.tallix_reset(self._live())

    def version(self):
        """The number of resets of this instance."""
        with self._lock:
            return lib.tallix_get_version(self._live())

    def create_cube(self, shared_tags=None, mode=SamplingMode.COMPREHENSIVE, max_cells=0):
        """Creates a cube and returns its id. ``max_cells`` 0 means the library's
        largest limit (comprehensive cubes only; a top-K cube needs its K)."""
        array, n = tag_array(shared_tags)
        mode = int_in(mode, -_INT_MAX - 1, _INT_MAX, "mode")
        max_cells = int_in(max_cells, 0, _SIZE_MAX, "max_cells")
        with self._lock:
            return check(lib.tallix_create_cube(self._live(), array, n, mode, max_cells),
                         "tallix_create_cube")

    def destroy_cube(self, cube):
        with self._lock:
            check(lib.tallix_destroy_cube(self._live(), _id(cube, "cube")), "tallix_destroy_cube")

    def cube_version(self, cube):
        """How many cubes were destroyed in this cube id's slot."""
        with self._lock:
            return check(lib.tallix_get_cube_version(self._live(), _id(cube, "cube")),
                         "tallix_get_cube_version")

    def find_cube(self, shared_tags=None):
        """The id of the cube with these shared tags, or None when there is none."""
        array, n = tag_array(shared_tags)
        with self._lock:
            rc = lib.tallix_find_cube(self._live(), array, n)
        if rc == ErrorCode.INVALID_KEY:
            return None
        return check(rc, "tallix_find_cube")

    def cubes(self):
        """The ids of the live cubes, ascending."""
        ids, n = POINTER(c_int)(), c_int(0)
        with self._lock:
            lib.tallix_get_cubes(self._live(), byref(ids), byref(n))
        return _take_ints(ids, n.value)

    def shared_tags(self, cube):
        """The shared tags of a cube, as a tuple of (key, value) pairs."""
        with self._lock:
            lst = lib.tallix_get_shared_tags(self._live(), _id(cube, "cube"))
        if not lst:
            raise TallixError(ErrorCode.INVALID_CUBE_ID, "tallix_get_shared_tags")
        try:
            return read_tags(lst.contents.tag, lst.contents.n_tag)
        finally:
            lib.tallix_tag_list_arr_free(lst, 1)

    def used_sampling(self, cube):
        """The number of cells the cube holds now (the top-K set of a top-K cube)."""
        with self._lock:
            return check(lib.tallix_get_used_sampling(self._live(), _id(cube, "cube")),
                         "tallix_get_used_sampling")

    # ---- metrics and recording

    # Names are unique across all types, and the delta export writes each
    # counter ``c`` also as ``c_delta``: a name taken, a name equal to a
    # counter's name followed by "_delta", and a counter whose name followed
    # by "_delta" is taken all raise TallixError(INVALID_KEY).

    def register_counter(self, name):
        """Registers a 64-bit counter and returns its metric id."""
        name = c_text(name, "metric name")
        with self._lock:
            return check(lib.tallix_register_counter(self._live(), name), "tallix_register_counter")

    def register_hll(self, name, precision):
        """Registers a HyperLogLog distinct count (precision 4 to 18)."""
        name = c_text(name, "metric name")
        # Beyond a byte the C argument would wrap into a different precision.
        precision = int_in(precision, 0, 255, "precision")
        with self._lock:
            return check(lib.tallix_register_hll(self._live(), name, precision),
                         "tallix_register_hll")

    def register_hist(self, name, lowest, highest, significant_figures):
        """Registers an HDR histogram of values from ``lowest`` (at least 1) to
        ``highest`` with 1 to 5 significant figures."""
        name = c_text(name, "metric name")
        lowest = int64(lowest, "lowest")
        highest = int64(highest, "highest")
        figures = int_in(significant_figures, -_INT_MAX - 1, _INT_MAX, "significant_figures")
        with self._lock:
            return check(lib.tallix_register_hist(self._live(), name, lowest, highest, figures),
                         "tallix_register_hist")

    def set_primary_metric(self, cube, metric):
        """Makes a counter the metric that ranks the cells of a top-K cube."""
        with self._lock:
            check(lib.tallix_cube_set_primary_metric(self._live(), _id(cube, "cube"),
                                                     _id(metric, "metric")),
                  "tallix_cube_set_primary_metric")

    def counter_incrby(self, cube, metric, tags=None, increment=1):
        array, n = tag_array(tags)
        increment = int64(increment, "increment")
        with self._lock:
            check(lib.tallix_counter_incrby(self._live(), _id(cube, "cube"), _id(metric, "metric"),
                                            array, n, increment), "tallix_counter_incrby")

    def counter_set(self, cube, metric, tags, value):
        array, n = tag_array(tags)
        value = int64(value, "value")
        with self._lock:
            check(lib.tallix_counter_set(self._live(), _id(cube, "cube"), _id(metric, "metric"),
                                         array, n, value), "tallix_counter_set")

    def hll_add(self, cube, metric, tags, key):
        """Adds an element to a HyperLogLog cell: ``key`` is bytes (hashed as
        they are) or str (hashed as its UTF-8 bytes)."""
        if isinstance(key, str):
            key = key.encode("utf-8", "surrogateescape")
        elif isinstance(key, (bytes, bytearray, memoryview)):
            key = bytes(key)
        else:
            raise TypeError(f"an HLL key must be bytes or str, not {type(key).__name__}")
        array, n = tag_array(tags)
        with self._lock:
            check(lib.tallix_hll_add(self._live(), _id(cube, "cube"), _id(metric, "metric"),
                                     array, n, key, len(key)), "tallix_hll_add")

    def hist_record(self, cube, metric, tags, value):
        array, n = tag_array(tags)
        value = int64(value, "value")
        with self._lock:
            check(lib.tallix_hist_record(self._live(), _id(cube, "cube"), _id(metric, "metric"),
                                         array, n, value), "tallix_hist_record")

    # ---- queries and enumeration

    def counter_get(self, cube, metric, tags=None):
        lst, value = tag_list(tags), c_int64(0)
        with self._lock:
            check(lib.tallix_counter_get(self._live(), _id(cube, "cube"), _id(metric, "metric"),
                                         byref(lst), byref(value)), "tallix_counter_get")
        return value.value

    def hll_get(self, cube, metric, tags=None):
        """The distinct-count estimate of a HyperLogLog cell."""
        lst, value = tag_list(tags), c_double(0)
        with self._lock:
            check(lib.tallix_hll_get(self._live(), _id(cube, "cube"), _id(metric, "metric"),
                                     byref(lst), byref(value)), "tallix_hll_get")
        return value.value

    def hist_value_at_percentile(self, cube, metric, tags, percentile):
        lst = tag_list(tags)
        with self._lock:
            return check(lib.tallix_hist_value_at_percentile(
                self._live(), _id(cube, "cube"), _id(metric, "metric"), byref(lst),
                float(percentile)), "tallix_hist_value_at_percentile")

    def hist_count_le_value(self, cube, metric, tags, value):
        lst, value = tag_list(tags), int64(value, "value")
        with self._lock:
            return check(lib.tallix_hist_count_le_value(
                self._live(), _id(cube, "cube"), _id(metric, "metric"), byref(lst), value),
                "tallix_hist_count_le_value")

    def metrics(self):
        """The ids of all registered metrics."""
        ids, n = POINTER(c_int)(), c_size_t(0)
        with self._lock:
            lib.tallix_get_metrics(self._live(), byref(ids), byref(n))
        return _take_ints(ids, n.value)

    def metrics_used_by_cube(self, cube):
        """The ids of the metrics that hold values in a cube."""
        ids, n = POINTER(c_int)(), c_size_t(0)
        with self._lock:
            rc = lib.tallix_get_metrics_used_by_cube(self._live(), _id(cube, "cube"), byref(ids),
                                                     byref(n))
        values = _take_ints(ids, n.value)
        check(rc, "tallix_get_metrics_used_by_cube")
        return values

    def cells_used_by_metric(self, cube, metric):
        """The tags of the cells of a cube that hold a value of the metric; an
        unknown cube or metric gives an empty list."""
        cells, n = POINTER(TagList)(), c_size_t(0)
        with self._lock:
            lib.tallix_get_cells_used_by_metric(self._live(), _id(cube, "cube"),
                                                _id(metric, "metric"), byref(cells), byref(n))
        return _take_cells(cells, n.value)

    def cells_used_by_cube(self, cube):
        """The tags of every cell of a cube, in cell id order; an unknown cube
        gives an empty list."""
        cells, n = POINTER(TagList)(), c_size_t(0)
        with self._lock:
            lib.tallix_get_cells_used_by_cube(self._live(), _id(cube, "cube"), byref(cells),
                                              byref(n))
        return _take_cells(cells, n.value)

    def metric_name(self, metric):
        with self._lock:
            name = lib.tallix_get_metric_name(self._live(), _id(metric, "metric"))
        if name is None:
            raise TallixError(ErrorCode.INVALID_METRIC_ID, "tallix_get_metric_name")
        return name.decode("utf-8", "surrogateescape")

    def metric_type(self, metric):
        with self._lock:
            rc = lib.tallix_get_metric_type(self._live(), _id(metric, "metric"))
        if rc == -1:  # the library's answer for an id that is not registered
            raise TallixError(ErrorCode.INVALID_METRIC_ID, "tallix_get_metric_type")
        return MetricType(check(rc, "tallix_get_metric_type"))

    def serialized_blob(self, cube, metric, tags):
        """The Base64 blob text of a HyperLogLog or histogram cell, or None when
        the cell, the metric or its value does not exist. Decode it with
        :func:`tallix.hll_count` or :class:`tallix.Histogram`."""
        lst, blob, size = tag_list(tags), c_void_p(), c_size_t(0)
        with self._lock:
            lib.tallix_get_serialized_blob(self._live(), _id(cube, "cube"), _id(metric, "metric"),
                                           byref(lst), byref(blob), byref(size))
        if not blob.value:
            return None
        try:
            return ctypes.string_at(blob.value, size.value).decode("ascii")
        finally:
            libc_free(blob)

    # ---- top-K decay generator

    def set_random_seed(self, seed):
        """Gives this instance a generator of its own for the decay draws of its
        top-K cubes, seeded as C's ``srand(seed)`` seeds ``rand()`` (the same
        sequence): no process-wide lock, and two instances seeded alike rank
        alike. Replicas forked from it get generators of their own."""
        seed = int_in(seed, 0, (1 << 32) - 1, "seed")
        with self._lock:
            check(lib.tallix_set_random_seed(self._live(), seed), "tallix_set_random_seed")

    def use_process_random(self):
        """Back to the C library's ``rand()`` for the decay draws, as a new instance has it."""
        with self._lock:
            check(lib.tallix_use_process_random(self._live()), "tallix_use_process_random")

    # ---- fork, merge, calibration

    def fork(self):
        """A new replica with this instance's cubes and metrics and no values."""
        with self._lock:
            handle = lib.tallix_fork(self._live())
        if not handle:
            raise MemoryError("tallix_fork failed")
        return Instance(handle)

    def merge(self, source):
        """Adds the values of ``source`` (another instance) into this one. When a
        cube or a metric of the source cannot be merged (a metric name this
        instance has with another type, or one clashing with a counter's
        ``_delta`` field here), the others still are and
        TallixError(INVALID_PARAM) is raised afterwards."""
        if not isinstance(source, Instance):
            raise TypeError("merge needs an Instance")
        with locked(self, source):
            check(lib.tallix_merge(self._live(), source._live()), "tallix_merge")

    def calibrate(self, master):
        """Brings this replica's layout (cubes and metrics) in line with ``master``."""
        if not isinstance(master, Instance):
            raise TypeError("calibrate needs an Instance")
        with locked(self, master):
            check(lib.tallix_calibrate(master._live(), self._live()), "tallix_calibrate")
