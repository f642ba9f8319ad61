import base64
import math
import unittest

import tallix

EMPTY_P4 = "AQQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=="
EMPTY_HIST = "HISTEwAAAAEAAAAAAAAAAwAAAAAAAAABAAAAAAAAA+g/8AAAAAAAAAEAAAAAAAAA"
ONE_HIST = "HISTEwAAAAIAAAAAAAAAAwAAAAAAAAABAAAAAAAAA+g/8AAAAAAAAAECAAAAAAAAAA=="


def b64(data):
    return base64.b64encode(bytes(data)).decode()


class HyperLogLogBlobs(unittest.TestCase):
    def test_telling_blobs_apart(self):
        for text, expected in [(EMPTY_P4, True), ("AQ==", True), (b"AQ==", True),
                               (EMPTY_HIST, False), (ONE_HIST, False), ("", False),
                               ("!!!!", False)]:
            with self.subTest(text=text):
                self.assertIs(tallix.is_hll(text), expected)

    def test_estimates_match_the_instance(self):
        with tallix.Instance() as t:
            cube = t.create_cube()
            for p in (4, 11, 18):
                m = t.register_hll(f"u{p}", p)
                for i in range(3000):
                    t.hll_add(cube, m, {"p": p}, f"user-{i}")
                blob = t.serialized_blob(cube, m, {"p": p})
                with self.subTest(precision=p):
                    self.assertTrue(tallix.is_hll(blob))
                    self.assertEqual(tallix.hll_count(blob), t.hll_get(cube, m, {"p": p}))
                    if p >= 11:  # standard error 2.3 % and less
                        self.assertAlmostEqual(tallix.hll_count(blob), 3000, delta=300)
        self.assertEqual(tallix.hll_count(EMPTY_P4), 0.0)

    def test_texts_without_a_sketch_raise(self):
        words = [0] * (4 * 4)  # precision 4: four register words
        for what, text in [("version 2", b64([2, 4] + words)), ("precision 3", b64([1, 3] + words)),
                           ("precision 19", b64([1, 19] + words)),
                           ("cut in the registers", b64([1, 4] + words[:-1])),
                           ("histogram", EMPTY_HIST), ("empty", "")]:
            with self.subTest(what), self.assertRaises(ValueError):
                tallix.hll_count(text)
        with self.assertRaises(ValueError):
            tallix.hll_count("AQ\0Q")
        with self.assertRaises(TypeError):
            tallix.hll_count(None)


class HistogramBlobs(unittest.TestCase):
    def test_summary_of_a_recorded_cell(self):
        with tallix.Instance() as t:
            cube = t.create_cube()
            lat = t.register_hist("lat", 1, 1000, 3)
            for v in (10, 10, 10, 20):
                t.hist_record(cube, lat, {}, v)
            blob = t.serialized_blob(cube, lat, {})
        self.assertFalse(tallix.is_hll(blob))
        with tallix.Histogram(blob) as h:
            self.assertEqual((h.total_count, h.min, h.max), (4, 10, 20))
            self.assertEqual(h.mean, 12.5)
            self.assertAlmostEqual(h.stddev, math.sqrt(18.75))
            self.assertEqual(h.value_at_percentile(50), 10)
            self.assertEqual(h.value_at_percentile(100), 20)
            self.assertEqual(h.count_le_value(15), 1)  # slots at or below 15, not values
            self.assertEqual(h.count_le_value(20), 2)
            self.assertEqual(h.value_sum, 30)          # each slot's value once
        self.assertTrue(h.closed)
        with self.assertRaises(ValueError):
            h.total_count

    def test_empty_and_one_value_histograms(self):
        with tallix.Histogram(EMPTY_HIST) as h:
            self.assertEqual((h.total_count, h.value_sum), (0, 0))
            self.assertEqual([h.count_le_value(v) for v in (0, 1, 1000, 2**62)], [0, 0, 0, 0])
            self.assertTrue(math.isnan(h.mean))
        with tallix.Histogram(ONE_HIST) as h:
            self.assertEqual((h.total_count, h.min, h.max, h.value_sum), (1, 1, 1, 1))

    def test_invalid_texts_raise(self):
        for text in ["", "HIST", EMPTY_HIST[:24], EMPTY_P4, "not base64 at all"]:
            with self.subTest(text=text), self.assertRaises(ValueError):
                tallix.Histogram(text)


if __name__ == "__main__":
    unittest.main()
