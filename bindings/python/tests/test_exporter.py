import json
import unittest

import tallix


class Export(unittest.TestCase):
    def setUp(self):
        self.t = tallix.Instance()
        self.addCleanup(self.t.close)
        self.bytes = self.t.register_counter("bytes")
        self.users = self.t.register_hll("users", 4)
        self.cube = self.t.create_cube({"region": "eu"})
        self.t.counter_incrby(self.cube, self.bytes, {"port": 443}, 1500)

    def test_objects_name_global_tags_and_deltas(self):
        t = self.t
        t.counter_incrby(self.cube, self.bytes, {"ratio": 0.5, "port": -3}, 7)
        t.hll_add(self.cube, self.users, {"port": 443}, "alice")
        with tallix.JsonExporter(name="edge", global_tags={"host": "h1"}, delta=True) as e:
            first = e.export(t, 1700000000.25)
            blob = t.serialized_blob(self.cube, self.users, {"port": 443})
            self.assertEqual(first, (
                '[{"name":"edge","tags":{"port":443,"region":"eu","host":"h1"},'
                '"fields":{"bytes":1500,"users":"' + blob + '","bytes_delta":1500},'
                '"timestamp_ms":1700000000250,"timestamp_ms_delta":1700000000250},'
                '{"name":"edge","tags":{"ratio":0.50,"port":-3,"region":"eu","host":"h1"},'
                '"fields":{"bytes":7,"bytes_delta":7},'
                '"timestamp_ms":1700000000250,"timestamp_ms_delta":1700000000250}]'))

            t.counter_incrby(self.cube, self.bytes, {"port": 443}, 500)
            second = json.loads(e.export(t, 1700000001))
            self.assertEqual([o["fields"]["bytes_delta"] for o in second], [500, 0])
            self.assertEqual(second[0]["timestamp_ms_delta"], 750)

            e.set_name(None)
            e.set_global_tags([])
            texts = e.export_array(t, 1.999999)
            self.assertEqual(len(texts), 2)
            objects = [json.loads(s) for s in texts]
            self.assertEqual([o["name"] for o in objects], ["-", "-"])
            self.assertEqual(objects[0]["tags"], {"port": 443, "region": "eu"})
            self.assertEqual(objects[0]["timestamp_ms"], 1999)

    def test_invalid_utf8_replaced_valid_kept(self):
        # bytes with an invalid byte, and a str carrying one as a surrogate escape.
        t = self.t
        counter = t.register_counter(b"n\xc0")
        t.counter_incrby(self.cube, counter, {b"k\xff": "caf\u00e9 \U0001f600", "v": "x\udcfe"}, 1)
        with tallix.JsonExporter(name=b"e\xed\xa0\x80", global_tags={"g": b"\xe2\x82"}) as e:
            texts = e.export_array(t, 0)
            objects = [json.loads(s) for s in texts]
            self.assertEqual(objects[1]["name"], "e\ufffd\ufffd\ufffd")
            self.assertEqual(objects[1]["tags"], {"k\ufffd": "caf\u00e9 \U0001f600", "v": "x\ufffd",
                                                  "region": "eu", "g": "\ufffd\ufffd"})
            self.assertEqual(objects[1]["fields"], {"n\ufffd": 1})
            self.assertEqual(json.loads(e.export(t, 0)), objects)

    def test_nothing_to_export(self):
        with tallix.Instance() as empty, tallix.JsonExporter() as e:
            self.assertEqual(e.export(empty, 0), "[]")
            self.assertEqual(e.export_array(empty, 0), [])
            empty.create_cube()
            self.assertEqual(json.loads(e.export(empty)), [])

    def test_timestamps(self):
        with tallix.JsonExporter() as e:
            for ts, ms in [(0, 0), (1.999999, 1999), (1700000000, 1700000000000),
                           (1700000000.0005, 1700000000000), (-1.5, -1500)]:
                with self.subTest(ts=ts):
                    self.assertEqual(json.loads(e.export(self.t, ts))[0]["timestamp_ms"], ms)
            for bad, exc in [(float("nan"), ValueError), (2**70, OverflowError),
                             (True, TypeError), ("1", TypeError)]:
                with self.subTest(bad=bad), self.assertRaises(exc):
                    e.export(self.t, bad)

    def test_closed_handles(self):
        e = tallix.JsonExporter()
        e.close()
        with self.assertRaises(ValueError):
            e.export(self.t)
        with tallix.JsonExporter() as live:
            gone = tallix.Instance()
            gone.close()
            with self.assertRaises(ValueError):
                live.export(gone)
            with self.assertRaises(TypeError):
                live.export("not an instance")


if __name__ == "__main__":
    unittest.main()
