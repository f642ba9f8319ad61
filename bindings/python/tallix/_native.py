"""Loading of libtallix4.so and the ctypes prototypes of its C API.

The library is looked for, in this order:

1. the path in the environment variable ``TALLIX_LIBRARY`` (when it is set,
   nothing else is tried);
2. ``libtallix4.so.4`` or ``libtallix4.so`` in this package's directory, then
   in the directory that holds the package;
3. ``ctypes.util.find_library("tallix4")``: the system's library search path.
"""

import ctypes
import ctypes.util
import os

from ctypes import (POINTER, Structure, Union, c_bool, c_char_p, c_double, c_int,
                    c_int32, c_int64, c_long, c_longlong, c_size_t, c_uint, c_uint8, c_uint64,
                    c_void_p)

__all__ = ["lib", "libc_free", "library_path", "library_version", "HllEstimate", "Tag", "TagList",
           "TimeVal"]

_NAMES = ("libtallix4.so.4", "libtallix4.so")


def _candidates():
    env = os.environ.get("TALLIX_LIBRARY")
    if env:
        return [env]
    here = os.path.dirname(os.path.abspath(__file__))
    found = [os.path.join(d, n) for d in (here, os.path.dirname(here)) for n in _NAMES]
    found = [p for p in found if os.path.exists(p)]
    system = ctypes.util.find_library("tallix4")
    if system:
        found.append(system)
    return found


def _load():
    tried = []
    for path in _candidates():
        try:
            return ctypes.CDLL(path), path
        except OSError as e:
            tried.append(f"{path}: {e}")
    detail = "; ".join(tried) if tried else "no candidate found"
    raise ImportError("libtallix4 could not be loaded (set TALLIX_LIBRARY to the path of "
                      f"libtallix4.so): {detail}")


lib, library_path = _load()

# What the library hands out is released with the C allocator's free, looked up
# the way the library itself finds malloc (the process's global scope).
libc_free = ctypes.CDLL(None).free
libc_free.argtypes = [c_void_p]
libc_free.restype = None


class _TagValue(Union):
    _fields_ = [("value_longlong", c_longlong), ("value_double", c_double),
                ("value_str", c_char_p)]


class Tag(Structure):
    _anonymous_ = ("value",)
    _fields_ = [("key", c_char_p), ("type", c_int), ("value", _TagValue)]


class TagList(Structure):
    _fields_ = [("tag", POINTER(Tag)), ("n_tag", c_size_t)]


class TimeVal(Structure):
    _fields_ = [("tv_sec", c_long), ("tv_usec", c_long)]


class HllEstimate(Structure):
    """``tallix_hll_estimate``: an estimate with its bounds."""
    _fields_ = [("estimate", c_double), ("lower", c_double), ("upper", c_double),
                ("relative_error", c_double), ("precision", c_int)]


_h = c_void_p            # every opaque handle
_tags = POINTER(Tag)
_list = POINTER(TagList)
_PROTOTYPES = {
    # instance and cubes
    "tallix_new": (_h, []),
    "tallix_free": (None, [_h]),
    "tallix_reset": (None, [_h]),
    "tallix_get_version": (c_uint64, [_h]),
    "tallix_create_cube": (c_int, [_h, _tags, c_size_t, c_int, c_size_t]),
    "tallix_destroy_cube": (c_int, [_h, c_int]),
    "tallix_get_cube_version": (c_int64, [_h, c_int]),
    "tallix_find_cube": (c_int, [_h, _tags, c_size_t]),
    "tallix_get_cubes": (None, [_h, POINTER(POINTER(c_int)), POINTER(c_int)]),
    "tallix_get_shared_tags": (_list, [_h, c_int]),
    "tallix_get_used_sampling": (c_int, [_h, c_int]),
    # metrics and recording
    "tallix_register_counter": (c_int, [_h, c_char_p]),
    "tallix_register_hll": (c_int, [_h, c_char_p, c_uint8]),
    "tallix_register_hist": (c_int, [_h, c_char_p, c_int64, c_int64, c_int32]),
    "tallix_cube_set_primary_metric": (c_int, [_h, c_int, c_int]),
    "tallix_counter_incrby": (c_int, [_h, c_int, c_int, _tags, c_size_t, c_int64]),
    "tallix_counter_set": (c_int, [_h, c_int, c_int, _tags, c_size_t, c_int64]),
    "tallix_hll_add": (c_int, [_h, c_int, c_int, _tags, c_size_t, c_char_p, c_size_t]),
    "tallix_hist_record": (c_int, [_h, c_int, c_int, _tags, c_size_t, c_int64]),
    # queries and enumeration
    "tallix_counter_get": (c_int, [_h, c_int, c_int, _list, POINTER(c_int64)]),
    "tallix_hll_get": (c_int, [_h, c_int, c_int, _list, POINTER(c_double)]),
    "tallix_hist_value_at_percentile": (c_int64, [_h, c_int, c_int, _list, c_double]),
    "tallix_hist_count_le_value": (c_int64, [_h, c_int, c_int, _list, c_int64]),
    "tallix_get_metrics": (None, [_h, POINTER(POINTER(c_int)), POINTER(c_size_t)]),
    "tallix_get_metrics_used_by_cube": (c_int, [_h, c_int, POINTER(POINTER(c_int)),
                                                POINTER(c_size_t)]),
    "tallix_get_cells_used_by_metric": (None, [_h, c_int, c_int, POINTER(_list),
                                               POINTER(c_size_t)]),
    "tallix_get_cells_used_by_cube": (None, [_h, c_int, POINTER(_list), POINTER(c_size_t)]),
    "tallix_get_metric_name": (c_char_p, [_h, c_int]),
    "tallix_get_metric_type": (c_int, [_h, c_int]),
    "tallix_get_serialized_blob": (None, [_h, c_int, c_int, _list, POINTER(c_void_p),
                                          POINTER(c_size_t)]),
    "tallix_tag_list_arr_free": (None, [_list, c_size_t]),
    # fork, merge, calibration
    "tallix_fork": (_h, [_h]),
    "tallix_merge": (c_int, [_h, _h]),
    "tallix_calibrate": (c_int, [_h, _h]),
    # top-K decay generator
    "tallix_set_random_seed": (c_int, [_h, c_uint]),
    "tallix_use_process_random": (c_int, [_h]),
    # JSON exporter
    "tallix_json_exporter_new": (_h, []),
    "tallix_json_exporter_set_name": (None, [_h, c_char_p]),
    "tallix_json_exporter_set_global_tag": (None, [_h, _tags, c_size_t]),
    "tallix_json_exporter_enable_delta": (None, [_h]),
    "tallix_json_exporter_export_array": (None, [_h, _h, TimeVal, POINTER(POINTER(c_void_p)),
                                                 POINTER(c_size_t)]),
    "tallix_json_exporter_export": (c_void_p, [_h, _h, TimeVal]),
    "tallix_json_exporter_free": (None, [_h]),
    # blob decoders
    "tallix_is_hll": (c_bool, [c_char_p]),
    "tallix_hll_base64_to_count": (c_double, [c_char_p]),
    "tallix_histogram_base64_decode": (_h, [c_char_p]),
    "tallix_histogram_value_at_percentile": (c_int64, [_h, c_double]),
    "tallix_histogram_count_le_value": (c_int64, [_h, c_int64]),
    "tallix_histogram_value_min": (c_int64, [_h]),
    "tallix_histogram_value_max": (c_int64, [_h]),
    "tallix_histogram_value_mean": (c_double, [_h]),
    "tallix_histogram_value_stddev": (c_double, [_h]),
    "tallix_histogram_value_total_count": (c_int64, [_h]),
    "tallix_histogram_value_sum": (c_int64, [_h]),
    "tallix_histogram_free": (None, [_h]),
    # blob operations
    "tallix_hll_blob_unite": (c_int, [c_char_p, c_char_p, POINTER(c_void_p), POINTER(c_size_t)]),
    "tallix_histogram_blob_add": (c_int, [c_char_p, c_char_p, POINTER(c_void_p), POINTER(c_size_t),
                                          POINTER(c_int64)]),
    "tallix_hll_blob_estimate": (c_int, [c_char_p, c_double, POINTER(HllEstimate)]),
    # version
    "tallix_version_number": (c_int, []),
    "tallix_version_string": (c_char_p, []),
}

for _name, (_restype, _argtypes) in _PROTOTYPES.items():
    try:
        _f = getattr(lib, _name)
    except AttributeError:
        raise ImportError(f"{library_path} does not export {_name}: not a libtallix4 of this "
                          "interface") from None
    _f.restype = _restype
    _f.argtypes = _argtypes


def library_version():
    """The version of the loaded library, as its ``tallix_version_string`` gives it."""
    return lib.tallix_version_string().decode("ascii")
