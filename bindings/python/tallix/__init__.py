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
"""

from ._native import library_path
from .blobs import Histogram, hll_count, is_hll
from .errors import ErrorCode, TallixError
from .exporter import JsonExporter
from .instance import Instance, MetricType, SamplingMode

__all__ = ["ErrorCode", "Histogram", "Instance", "JsonExporter", "MetricType", "SamplingMode",
           "TallixError", "hll_count", "is_hll", "library_path"]
