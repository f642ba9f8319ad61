"""Python binding of libtallix4, over its C API with ctypes (standard library only).

    import tallix
    with tallix.Instance() as t:
        hits = t.register_counter("hits")
        cube = t.create_cube({"service": "api"})
        t.counter_incrby(cube, hits, {"path": "/", "code": 200}, 3)
        print(t.counter_get(cube, hits, {"path": "/", "code": 200}))   # 3
        with tallix.JsonExporter(name="api") as e:
            print(e.export(t))

Errors: a negative ``TX_ERR_*`` return code raises :class:`TallixError`, whose
``code`` is an :class:`ErrorCode`. The library is found through the environment
variable ``TALLIX_LIBRARY``, then next to the package, then on the system's
library path (see ``tallix._native``).

``__version__`` is the version of libtallix4 this package was written for
(the one of ``tallix/tallix.h``); :func:`library_version` is that of the
library loaded, which must have the same major version and may be newer.
"""

__version__ = "4.0.0"

from ._native import library_path, library_version
from .blobs import Histogram, hll_count, is_hll
from .errors import ErrorCode, TallixError
from .exporter import JsonExporter
from .instance import Instance, MetricType, SamplingMode

__all__ = ["ErrorCode", "Histogram", "Instance", "JsonExporter", "MetricType", "SamplingMode",
           "TallixError", "hll_count", "is_hll", "library_path", "library_version"]

# Blob operations: uniting, adding and estimating blobs as the library's merge does.
from .blobs import (HistogramSum, HllEstimate, add_histogram_blobs, hll_estimate,
                    unite_hll_blobs)
from .errors import BlobError

__all__ += ["BlobError", "HistogramSum", "HllEstimate", "add_histogram_blobs", "hll_estimate",
            "unite_hll_blobs"]


def _check_major(binding, library, path):
    """Refuses a library whose major version is not the binding's: its C
    interface is not the one the prototypes describe."""
    if binding.split(".")[0] != library.split(".")[0]:
        raise ImportError(f"{path} is libtallix4 {library}; this binding is for "
                          f"version {binding.split('.')[0]}.x")


_check_major(__version__, library_version(), library_path)
