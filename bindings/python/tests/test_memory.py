"""Everything the C API hands out is released: repeating a call many times must
not grow the C heap. Measured with glibc's mallinfo2 (elsewhere skipped, or failed where
tools are required)."""

import ctypes
import gc
import unittest

import tallix

from tests import tool_missing


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks",
        "fordblks", "keepcost")]


try:
    _mallinfo2 = ctypes.CDLL(None).mallinfo2
    _mallinfo2.restype = MallInfo2
except AttributeError:
    _mallinfo2 = None


def heap_in_use():
    gc.collect()
    info = _mallinfo2()
    return info.uordblks + info.hblkhd


class NothingLeaks(unittest.TestCase):
    ROUNDS = 400

    def setUp(self):
        if _mallinfo2 is None:
            tool_missing(self, "needs glibc's mallinfo2")
        t = self.t = tallix.Instance()
        self.addCleanup(t.close)
        long_value = "v" * 300  # every leaked tag list would cost hundreds of bytes
        self.cubes = [t.create_cube({"cube": i, "pad": long_value}) for i in range(40)]
        self.hits = t.register_counter("hits")
        self.users = t.register_hll("users", 12)
        self.lat = t.register_hist("lat", 1, 100000, 3)
        self.cell = {"cell": long_value}
        for cube in self.cubes[:3]:
            t.counter_incrby(cube, self.hits, self.cell, 1)
            t.hll_add(cube, self.users, self.cell, "u")
            t.hist_record(cube, self.lat, self.cell, 5)
        self.exporter = tallix.JsonExporter(name="n", global_tags={"g": long_value}, delta=True)
        self.addCleanup(self.exporter.close)
        blob = t.serialized_blob(self.cubes[0], self.lat, self.cell)
        self.hist_blob, self.hll_blob = blob, t.serialized_blob(self.cubes[0], self.users, self.cell)

    def test_repeated_calls_keep_the_heap_flat(self):
        t, cube = self.t, self.cubes[0]

        def forked():
            with t.fork() as r:
                r.counter_incrby(cube, self.hits, self.cell, 1)
                t.merge(r)

        def decoded():
            with tallix.Histogram(self.hist_blob) as h:
                h.value_sum

        calls = {
            "cubes": t.cubes,
            "metrics": t.metrics,
            "metrics_used_by_cube": lambda: t.metrics_used_by_cube(cube),
            "shared_tags": lambda: t.shared_tags(cube),
            "cells_used_by_cube": lambda: t.cells_used_by_cube(cube),
            "cells_used_by_metric": lambda: t.cells_used_by_metric(cube, self.hits),
            "serialized_blob": lambda: t.serialized_blob(cube, self.users, self.cell),
            "export": lambda: self.exporter.export(t, 1),
            "export_array": lambda: self.exporter.export_array(t, 1),
            "set_global_tags": lambda: self.exporter.set_global_tags({"g": "x" * 300}),
            "fork and merge": forked,
            "histogram": decoded,
            "hll_count": lambda: tallix.hll_count(self.hll_blob),
            "failed query": lambda: self.assertRaises(tallix.TallixError, t.counter_get, cube,
                                                      self.hits, {"none": 1}),
        }
        for name, call in calls.items():
            with self.subTest(name):
                for _ in range(20):
                    call()  # caches and free lists settle first
                before = heap_in_use()
                for _ in range(self.ROUNDS):
                    call()
                grown = heap_in_use() - before
                # A leak of the smallest thing handed out (an int array of 40
                # cube ids) would be 160 bytes a round.
                self.assertLess(grown, self.ROUNDS * 64, f"{name}: {grown} bytes more in use")


if __name__ == "__main__":
    unittest.main()
