import copy
import pickle
import threading
import unittest

import tallix
from tallix import ErrorCode, MetricType, SamplingMode, TallixError


class RecordingAndQueries(unittest.TestCase):
    def setUp(self):
        self.t = tallix.Instance()
        self.addCleanup(self.t.close)
        self.hits = self.t.register_counter("hits")
        self.users = self.t.register_hll("users", 12)
        self.latency = self.t.register_hist("latency", 1, 1_000_000, 3)
        self.cube = self.t.create_cube({"service": "api", "zone": 3})

    def test_values_read_back_per_cell(self):
        t, cube = self.t, self.cube
        t.counter_incrby(cube, self.hits, {"path": "/a", "code": 200}, 3)
        t.counter_incrby(cube, self.hits, [("path", "/a"), ("code", 200)])  # same cell as pairs
        t.counter_incrby(cube, self.hits, {"path": "/b", "ratio": 0.5}, 7)
        t.counter_set(cube, self.hits, {"path": "/c"}, -9)
        self.assertEqual(t.counter_get(cube, self.hits, {"path": "/a", "code": 200}), 4)
        self.assertEqual(t.counter_get(cube, self.hits, [("path", "/b"), ("ratio", 0.5)]), 7)
        self.assertEqual(t.counter_get(cube, self.hits, {"path": "/c"}), -9)
        # Tag order is part of a cell's identity.
        with self.assertRaises(TallixError) as e:
            t.counter_get(cube, self.hits, {"code": 200, "path": "/a"})
        self.assertEqual(e.exception.code, ErrorCode.INVALID_TAG)

        for name in ("alice", "bob", b"\x00carol\xff", "alice"):
            t.hll_add(cube, self.users, {"path": "/a"}, name)
        self.assertAlmostEqual(t.hll_get(cube, self.users, {"path": "/a"}), 3.0, delta=0.1)
        for v in (10, 10, 10, 20):
            t.hist_record(cube, self.latency, {"path": "/a"}, v)
        self.assertEqual(t.hist_value_at_percentile(cube, self.latency, {"path": "/a"}, 50), 10)
        self.assertEqual(t.hist_value_at_percentile(cube, self.latency, {"path": "/a"}, 100), 20)
        self.assertEqual(t.hist_count_le_value(cube, self.latency, {"path": "/a"}, 15), 1)

        self.assertEqual(t.used_sampling(cube), 4)
        cells = t.cells_used_by_cube(cube)
        self.assertEqual(cells, [(("path", "/a"), ("code", 200)), (("path", "/b"), ("ratio", 0.5)),
                                 (("path", "/c"),), (("path", "/a"),)])
        # What comes back names the same cells.
        self.assertEqual([t.counter_get(cube, self.hits, c) for c in cells[:3]], [4, 7, -9])
        self.assertEqual(t.cells_used_by_metric(cube, self.latency), [(("path", "/a"),)])
        self.assertEqual(t.metrics_used_by_cube(cube), [self.hits, self.users, self.latency])

    def test_layout_queries(self):
        t = self.t
        other = t.create_cube()
        self.assertEqual(t.cubes(), [self.cube, other])
        self.assertEqual(t.shared_tags(self.cube), (("service", "api"), ("zone", 3)))
        self.assertEqual(t.shared_tags(other), ())
        self.assertEqual(t.find_cube([("service", "api"), ("zone", 3)]), self.cube)
        self.assertIsNone(t.find_cube({"zone": 3, "service": "api"}))
        self.assertEqual(t.metrics(), [0, 1, 2])
        self.assertEqual([t.metric_name(m) for m in t.metrics()], ["hits", "users", "latency"])
        self.assertEqual([t.metric_type(m) for m in t.metrics()],
                         [MetricType.COUNTER, MetricType.HLL, MetricType.HISTOGRAM])
        self.assertEqual(t.metrics_used_by_cube(other), [])
        self.assertEqual(t.cells_used_by_cube(other), [])

        self.assertEqual(t.cube_version(self.cube), 0)
        t.destroy_cube(self.cube)
        self.assertEqual(t.cubes(), [other])
        self.assertIsNone(t.find_cube({"service": "api", "zone": 3}))
        # The freed slot is reused and its version tells the cubes apart.
        again = t.create_cube({"service": "api", "zone": 3})
        self.assertEqual(again, self.cube)
        self.assertEqual(t.cube_version(again), 1)

    def test_unicode_tags_and_names_round_trip(self):
        t = self.t
        m = t.register_counter("задержка")
        cell = {"städt": "Zürich ✓"}
        t.counter_incrby(self.cube, m, cell, 2)
        self.assertEqual(t.metric_name(m), "задержка")
        self.assertEqual(t.cells_used_by_cube(self.cube), [(("städt", "Zürich ✓"),)])
        self.assertEqual(t.counter_get(self.cube, m, cell), 2)

    def test_reset_clears_values_and_keeps_layout(self):
        t = self.t
        t.counter_incrby(self.cube, self.hits, {"path": "/"}, 5)
        self.assertEqual(t.version(), 0)
        t.reset()
        self.assertEqual(t.version(), 1)
        self.assertEqual(t.cells_used_by_cube(self.cube), [])
        self.assertEqual(t.cubes(), [self.cube])
        t.counter_incrby(self.cube, self.hits, {"path": "/"}, 2)
        self.assertEqual(t.counter_get(self.cube, self.hits, {"path": "/"}), 2)


class Errors(unittest.TestCase):
    def setUp(self):
        self.t = tallix.Instance()
        self.addCleanup(self.t.close)
        self.hits = self.t.register_counter("hits")
        self.users = self.t.register_hll("users", 10)
        self.small = self.t.create_cube({"c": "small"}, max_cells=1)
        self.topk = self.t.create_cube({"c": "topk"}, SamplingMode.TOPK, 4)
        self.t.set_primary_metric(self.topk, self.hits)
        self.t.counter_incrby(self.small, self.hits, {"k": 1})

    def test_negative_codes_raise_with_their_code(self):
        t, hits = self.t, self.hits
        cases = [
            ("duplicate metric", lambda: t.register_counter("hits"), ErrorCode.INVALID_KEY),
            ("a counter's delta field", lambda: t.register_hist("hits_delta", 1, 100, 2),
             ErrorCode.INVALID_KEY),
            ("duplicate cube", lambda: t.create_cube({"c": "small"}), ErrorCode.INVALID_KEY),
            ("hll precision", lambda: t.register_hll("u2", 3), ErrorCode.INVALID_PARAM),
            ("hist range", lambda: t.register_hist("h", 10, 15, 3), ErrorCode.INVALID_PARAM),
            ("top-K of no cells", lambda: t.create_cube({"c": "x"}, SamplingMode.TOPK, 0),
             ErrorCode.INVALID_PARAM),
            ("unknown cube", lambda: t.counter_incrby(99, hits, {"k": 1}),
             ErrorCode.INVALID_CUBE_ID),
            ("unknown metric", lambda: t.counter_incrby(self.small, 42, {"k": 1}),
             ErrorCode.INVALID_METRIC_ID),
            ("metric of another type", lambda: t.counter_incrby(self.small, self.users, {"k": 1}),
             ErrorCode.INVALID_METRIC_ID),
            ("full cube", lambda: t.counter_incrby(self.small, hits, {"k": 2}), ErrorCode.FAILED),
            ("no such cell", lambda: t.counter_get(self.small, hits, {"k": 2}),
             ErrorCode.INVALID_TAG),
            ("HLL in a top-K cube", lambda: t.hll_add(self.topk, self.users, {"k": 1}, "x"),
             ErrorCode.INVALID_PARAM),
            ("negative primary increment", lambda: t.counter_incrby(self.topk, hits, {"k": 1}, -1),
             ErrorCode.INVALID_PARAM),
            ("destroyed cube", lambda: t.destroy_cube(55), ErrorCode.INVALID_CUBE_ID),
            ("metric name", lambda: t.metric_name(9), ErrorCode.INVALID_METRIC_ID),
            ("metric type", lambda: t.metric_type(-1), ErrorCode.INVALID_METRIC_ID),
            ("shared tags", lambda: t.shared_tags(77), ErrorCode.INVALID_CUBE_ID),
            ("merge into itself", lambda: t.merge(t), ErrorCode.INVALID_PARAM),
        ]
        for what, call, code in cases:
            with self.subTest(what), self.assertRaises(TallixError) as e:
                call()
            self.assertEqual(e.exception.code, code)
            self.assertIn(code.name, str(e.exception))
        # Nothing above changed the values.
        self.assertEqual(t.counter_get(self.small, hits, {"k": 1}), 1)
        self.assertEqual(t.metrics(), [0, 1])

    def test_arguments_c_cannot_hold_are_refused_before_the_call(self):
        t, cube, hits = self.t, self.small, self.hits
        cases = [
            # ctypes would wrap these into other, valid values.
            ("increment past 64 bits", lambda: t.counter_incrby(cube, hits, {"k": 1}, 2**64 + 5),
             OverflowError),
            ("tag past 64 bits", lambda: t.counter_incrby(cube, hits, {"k": 2**64 + 1}),
             OverflowError),
            ("precision past a byte", lambda: t.register_hll("p", 256 + 12), OverflowError),
            ("cube id past int", lambda: t.counter_incrby(2**32, hits, {"k": 1}), OverflowError),
            # A C string would end at the NUL and name another cell or metric.
            ("NUL in a tag", lambda: t.counter_incrby(cube, hits, {"k": "1\0x"}), ValueError),
            ("NUL in a name", lambda: t.register_counter("a\0b"), ValueError),
            ("bool tag", lambda: t.counter_incrby(cube, hits, {"k": True}), TypeError),
            ("list tag", lambda: t.counter_incrby(cube, hits, {"k": [1]}), TypeError),
            ("bad pair", lambda: t.counter_incrby(cube, hits, [("k", 1, 2)]), TypeError),
            ("tags as a str", lambda: t.counter_incrby(cube, hits, "k=1"), TypeError),
            ("int HLL key", lambda: t.hll_add(cube, self.users, {"k": 1}, 5), TypeError),
            ("float increment", lambda: t.counter_incrby(cube, hits, {"k": 1}, 1.5), TypeError),
        ]
        for what, call, exc in cases:
            with self.subTest(what), self.assertRaises(exc):
                call()
        self.assertEqual(t.counter_get(cube, hits, {"k": 1}), 1)
        self.assertEqual(t.metrics(), [0, 1])

    def test_closed_instance_refuses_calls(self):
        t = tallix.Instance()
        with t:
            t.register_counter("x")
        self.assertTrue(t.closed)
        with self.assertRaises(ValueError):
            t.register_counter("y")
        with self.assertRaises(ValueError):
            self.t.merge(t)
        t.close()  # a second close is harmless

    def test_handles_are_not_copied(self):
        # Two owners of one handle would release it twice.
        for handle in (self.t, tallix.JsonExporter()):
            for dup in (copy.copy, copy.deepcopy, pickle.dumps):
                with self.subTest(type(handle).__name__, how=dup.__name__), \
                        self.assertRaises(TypeError):
                    dup(handle)


class Replicas(unittest.TestCase):
    def test_fork_record_merge_calibrate(self):
        with tallix.Instance() as master:
            hits = master.register_counter("hits")
            lat = master.register_hist("lat", 1, 10_000, 3)
            cube = master.create_cube({"svc": "a"})
            replicas = [master.fork() for _ in range(3)]
            for i, r in enumerate(replicas):
                r.counter_incrby(cube, hits, {"w": 0}, i + 1)
                r.hist_record(cube, lat, {"w": 0}, 100 * (i + 1))
            aggregate = master.fork()
            for r in replicas:
                aggregate.merge(r)
            self.assertEqual(aggregate.counter_get(cube, hits, {"w": 0}), 6)
            self.assertEqual(aggregate.hist_value_at_percentile(cube, lat, {"w": 0}, 100), 300)
            with self.assertRaises(TallixError):
                master.counter_get(cube, hits, {"w": 0})  # the master holds no values

            # A layout change of the master reaches a replica through calibration.
            users = master.register_hll("users", 8)
            second = master.create_cube({"svc": "b"})
            r = replicas[0]
            r.calibrate(master)
            self.assertEqual(r.cubes(), [cube, second])
            r.hll_add(second, users, {"w": 1}, "u")
            self.assertEqual(r.metric_name(users), "users")
            for x in replicas + [aggregate]:
                x.close()

    def test_seeded_top_k_cubes_rank_reproducibly(self):
        def ranked(t):
            hits = t.register_counter("hits")
            cube = t.create_cube({"view": "top"}, SamplingMode.TOPK, 8)
            t.set_primary_metric(cube, hits)
            for i in range(6000):  # keys of like weight, far more than the cube holds
                key = (i * 7919 + (i * i) % 101) % 200
                try:
                    t.counter_incrby(cube, hits, {"k": key})
                except TallixError as e:
                    self.assertEqual(e.code, ErrorCode.FAILED)  # refused by the full cube
            return sorted((c, t.counter_get(cube, hits, c)) for c in t.cells_used_by_cube(cube))

        with tallix.Instance() as a, tallix.Instance() as b, tallix.Instance() as master:
            a.set_random_seed(42)
            b.set_random_seed(42)
            self.assertEqual(ranked(a), ranked(b))
            master.set_random_seed(42)
            with master.fork() as r1, master.fork() as r2:
                self.assertNotEqual(ranked(r1), ranked(r2))
            master.use_process_random()
            for bad in (-1, 1 << 32):
                with self.assertRaises(OverflowError):
                    master.set_random_seed(bad)

    def test_threads_sharing_one_instance_lose_no_count(self):
        with tallix.Instance() as t:
            hits = t.register_counter("hits")
            cube = t.create_cube()

            def work():
                for i in range(5000):
                    t.counter_incrby(cube, hits, {"k": i % 7})

            threads = [threading.Thread(target=work) for _ in range(4)]
            for th in threads:
                th.start()
            for th in threads:
                th.join()
            self.assertEqual(sum(t.counter_get(cube, hits, c) for c in t.cells_used_by_cube(cube)),
                             20000)


if __name__ == "__main__":
    unittest.main()
