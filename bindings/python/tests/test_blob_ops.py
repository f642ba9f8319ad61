import base64
import math
import unittest

import tallix
from tallix import BlobError, ErrorCode

EMPTY_HIST = "HISTEwAAAAEAAAAAAAAAAwAAAAAAAAABAAAAAAAAA+g/8AAAAAAAAAEAAAAAAAAA"


def hll_blob(precision, words=None):
    """An HLL blob record with the given register words (the others 0)."""
    n_words = ((1 << precision) + 4) // 5
    data = bytearray([1, precision]) + bytearray(4 * n_words + 7)
    for i, w in (words or {}).items():
        data[2 + 4 * i:6 + 4 * i] = w.to_bytes(4, "big")
    return base64.b64encode(bytes(data)).decode()


def recorded(precision, keys, values, lowest=1, highest=1000000, figures=3):
    """An instance whose cell {"c": 1} saw the keys and values."""
    t = tallix.Instance()
    cube = t.create_cube({"svc": "api"})
    users = t.register_hll("users", precision)
    latency = t.register_hist("latency", lowest, highest, figures)
    for k in keys:
        t.hll_add(cube, users, {"c": 1}, f"user-{k}")
    for v in values:
        t.hist_record(cube, latency, {"c": 1}, v)
    return t, cube, users, latency


class BlobOperations(unittest.TestCase):
    def test_results_are_the_merged_cells_blobs(self):
        for what, pa, pb, ra, rb in [("same precision", 12, 12, 1000000, 1000000),
                                     ("histogram ranges differ", 10, 10, 1000, 1000000),
                                     ("precisions differ", 12, 10, 1000000, 1000000)]:
            with self.subTest(what):
                a, cube, users, latency = recorded(pa, range(0, 3000), [5, 900, 70000], highest=ra)
                b = recorded(pb, range(2000, 6000), [7, 9000, 800000], highest=rb)[0]
                with a, b:
                    ua = a.serialized_blob(cube, users, {"c": 1})
                    ub = b.serialized_blob(cube, users, {"c": 1})
                    ha = a.serialized_blob(cube, latency, {"c": 1})
                    hb = b.serialized_blob(cube, latency, {"c": 1})
                    a.merge(b)
                    merged_users = a.serialized_blob(cube, users, {"c": 1})
                    merged_latency = a.serialized_blob(cube, latency, {"c": 1})
                    if pa == pb:
                        self.assertEqual(tallix.unite_hll_blobs(ua, ub), merged_users)
                        self.assertEqual(tallix.hll_estimate(merged_users).estimate,
                                         a.hll_get(cube, users, {"c": 1}))
                    else:
                        with self.assertRaises(BlobError) as caught:
                            tallix.unite_hll_blobs(ua, ub)
                        self.assertEqual(caught.exception.code, ErrorCode.PRECISION_MISMATCH)
                        self.assertEqual(merged_users, ua)  # the merge kept the destination's
                    total = tallix.add_histogram_blobs(ha, hb)
                    self.assertEqual(total.blob, merged_latency)
                    with tallix.Histogram(total.blob) as h:
                        self.assertEqual(h.total_count + total.dropped, 6)
                    self.assertEqual(total.dropped, 0 if ra == rb else 2)

    def test_estimate_and_bounds(self):
        blob = hll_blob(10, {0: 1 | 2 << 6, 7: 9 << 12})
        e = tallix.hll_estimate(blob)
        self.assertEqual(e.estimate, tallix.hll_count(blob))
        self.assertEqual(e.precision, 10)
        self.assertEqual(e.relative_error, 1.04 / 32)
        self.assertAlmostEqual(e.lower, e.estimate * (1 - 2 * 1.04 / 32))
        self.assertAlmostEqual(e.upper, e.estimate * (1 + 2 * 1.04 / 32))
        self.assertEqual(tallix.hll_estimate(blob, 0)[:3], (e.estimate,) * 3)
        self.assertEqual(tallix.hll_estimate(blob, stddevs=1000).lower, 0.0)
        for bad in (-1, math.inf, math.nan):
            with self.subTest(stddevs=bad), self.assertRaises(BlobError) as caught:
                tallix.hll_estimate(blob, bad)
            self.assertEqual(caught.exception.code, ErrorCode.INVALID_PARAM)

    def test_bad_blobs_raise_with_their_code(self):
        good = hll_blob(4)
        for what, text in [("histogram", EMPTY_HIST), ("empty", ""), ("bit 31", hll_blob(4, {1: 1 << 31})),
                           ("rank 62 at precision 4", hll_blob(4, {0: 62})), ("cut", good[:12])]:
            with self.subTest(what):
                for call in (lambda: tallix.unite_hll_blobs(text, good),
                             lambda: tallix.unite_hll_blobs(good, text),
                             lambda: tallix.hll_estimate(text)):
                    with self.assertRaises(BlobError) as caught:
                        call()
                    self.assertEqual(caught.exception.code, ErrorCode.BAD_BLOB)
                    self.assertIsInstance(caught.exception, ValueError)
        for text in (good, "", "HIST"):
            with self.subTest(text=text), self.assertRaises(BlobError) as caught:
                tallix.add_histogram_blobs(EMPTY_HIST, text)
            self.assertEqual(caught.exception.code, ErrorCode.BAD_BLOB)
        self.assertIn("TX_ERR_BAD_BLOB", str(caught.exception))
        with self.assertRaises(TypeError):
            tallix.unite_hll_blobs(None, good)
        with self.assertRaises(ValueError):
            tallix.unite_hll_blobs("AQ\0Q", good)

    def test_sums_beyond_int64_overflow(self):
        def with_count(count):  # lowest 1, highest 1000, 3 figures; slot 1 holds count values
            u, payload = count << 1, bytearray([1])
            for _ in range(8):
                if u < 0x80:
                    break
                payload.append(u & 0x7F | 0x80)
                u >>= 7
            payload.append(u)
            header = (0x1C849313).to_bytes(4, "big") + len(payload).to_bytes(4, "big") + \
                bytes(4) + (3).to_bytes(4, "big") + (1).to_bytes(8, "big") + \
                (1000).to_bytes(8, "big") + bytes.fromhex("3ff0000000000000")
            return base64.b64encode(header + payload + bytes(7)).decode()
        full = tallix.add_histogram_blobs(with_count(1 << 62), with_count((1 << 62) - 1)).blob
        with tallix.Histogram(full) as h:
            self.assertEqual(h.total_count, (1 << 63) - 1)
        with self.assertRaises(BlobError) as caught:
            tallix.add_histogram_blobs(full, with_count(1))
        self.assertEqual(caught.exception.code, ErrorCode.OVERFLOW)


if __name__ == "__main__":
    unittest.main()
