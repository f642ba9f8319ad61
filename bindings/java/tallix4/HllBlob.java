// Reader of libtallix4's HyperLogLog blobs for the JVM: plain Java 8, no
// dependency. Copy this file and HllBiasTables.java (package tallix4) into a
// Spark, Flink or Druid job to unite the distinct counts that the JSON export
// carries and to estimate them, with the same bits as the library's
// estimate of the same blob (tallix_hll_base64_to_count, tallix_hll_get).
//
//   HllBlob users = HllBlob.decode(fields.get("users"));    // a blob text
//   users.merge(HllBlob.decode(otherHost.get("users")));    // register-wise union
//   double distinct = users.estimate();
//   String united = users.encode();                         // a blob the library reads
//
// The blob: Base64 of version 1, the precision p (4 to 18), then the 2^p
// six-bit registers packed five to a 32-bit word (register i in bits
// 6 (i mod 5) to 6 (i mod 5) + 5 of word i / 5), each word big-endian, then
// seven zero bytes. The estimate is HyperLogLog's with the HyperLogLog++ bias
// correction up to 5 m and linear counting up to 2.5 m (m = 2^p), in the
// library's order of operations; the logarithm of linear counting is the
// library's own correctly rounded one, repeated here operation for operation.
//
// A sketch is not safe for use by several threads at once.
package tallix4;

import java.util.Arrays;

public final class HllBlob {
    public static final int MIN_PRECISION = 4;
    public static final int MAX_PRECISION = 18;

    private static final int VERSION = 1;
    private static final int SLOTS_PER_WORD = 5;
    private static final int REGISTER_BITS = 6;
    private static final int REGISTER_MASK = (1 << REGISTER_BITS) - 1;
    private static final char[] ALPHABET =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/".toCharArray();
    private static final int[] DIGIT = new int[128];
    static {
        Arrays.fill(DIGIT, -1);
        for (int i = 0; i < ALPHABET.length; ++i) DIGIT[ALPHABET[i]] = i;
    }

    private final int precision;
    private final int[] words;

    private HllBlob(int precision, int[] words) {
        this.precision = precision;
        this.words = words;
    }

    /** Register words of a sketch of precision p: floor((2^p + 4) / 5). */
    static int wordCount(int p) {
        return ((1 << p) + SLOTS_PER_WORD - 1) / SLOTS_PER_WORD;
    }

    private static void checkPrecision(int p) {
        if (p < MIN_PRECISION || p > MAX_PRECISION)
            throw new IllegalArgumentException("HLL precision " + p + " is outside " + MIN_PRECISION + " to " + MAX_PRECISION);
    }

    /** A sketch of precision p with every register 0 (its estimate is 0). */
    public static HllBlob empty(int precision) {
        checkPrecision(precision);
        return new HllBlob(precision, new int[wordCount(precision)]);
    }

    /**
     * The sketch of an HLL blob text. Decoding reads Base64 up to the first
     * '=' or character outside the alphabet, as the library does; the text
     * must give version 1, a precision from 4 to 18 and every register word
     * (the closing zero bytes may be missing).
     *
     * @throws IllegalArgumentException when the text holds no sketch (the
     *     library's tallix_hll_base64_to_count gives -1 for such a text)
     */
    public static HllBlob decode(String text) {
        if (text == null) throw new IllegalArgumentException("no HLL blob: null");
        byte[] bytes = base64Decode(text, text.length());
        if (bytes.length < 2 || bytes[0] != VERSION)
            throw new IllegalArgumentException("not an HLL blob (no version byte 1)");
        int p = bytes[1] & 0xFF;
        checkPrecision(p);
        int n = wordCount(p);
        if (bytes.length < 2 + 4 * n)
            throw new IllegalArgumentException("HLL blob of precision " + p + " cut short: " + bytes.length
                                               + " bytes, " + (2 + 4 * n) + " needed");
        int[] words = new int[n];
        for (int i = 0, at = 2; i < n; ++i, at += 4)
            words[i] = (bytes[at] & 0xFF) << 24 | (bytes[at + 1] & 0xFF) << 16 | (bytes[at + 2] & 0xFF) << 8
                       | (bytes[at + 3] & 0xFF);
        return new HllBlob(p, words);
    }

    /** True when the text is an HLL blob (a histogram blob gives false), as tallix_is_hll. */
    public static boolean isHll(String text) {
        if (text == null) return false;
        byte[] head = base64Decode(text, Math.min(4, text.length()));
        return head.length > 0 && head[0] == VERSION;
    }

    /** The estimate of a blob text: decode(text).estimate(). */
    public static double estimate(String text) {
        return decode(text).estimate();
    }

    public int precision() {
        return precision;
    }

    /** Register i, 0 to 2^p - 1: 0 (nothing seen) or a rank. */
    public int register(int i) {
        if (i < 0 || i >= 1 << precision) throw new IndexOutOfBoundsException("register " + i);
        return words[i / SLOTS_PER_WORD] >>> (REGISTER_BITS * (i % SLOTS_PER_WORD)) & REGISTER_MASK;
    }

    /**
     * Unites other into this sketch: every register becomes the larger of the
     * two. Sketches of different precisions are not united, as the library's
     * merge refuses them: this sketch is left as it was.
     *
     * @return this sketch
     * @throws IllegalArgumentException when the precisions differ
     */
    public HllBlob merge(HllBlob other) {
        if (other.precision != precision)
            throw new IllegalArgumentException("cannot unite HLL sketches of precision " + precision + " and "
                                               + other.precision);
        for (int i = 0; i < words.length; ++i) {
            int a = words[i];
            int b = other.words[i];
            if (a == b) continue;
            int out = 0;
            for (int s = 0; s < SLOTS_PER_WORD; ++s) {
                int shift = REGISTER_BITS * s;
                int ra = a >>> shift & REGISTER_MASK;
                int rb = b >>> shift & REGISTER_MASK;
                out |= Math.max(ra, rb) << shift;
            }
            words[i] = out;
        }
        return this;
    }

    /** The union of blob texts of one precision, as a new sketch. */
    public static HllBlob union(Iterable<String> texts) {
        HllBlob all = null;
        for (String t : texts) {
            HllBlob h = decode(t);
            if (all == null) all = h;
            else all.merge(h);
        }
        if (all == null) throw new IllegalArgumentException("no HLL blob to unite");
        return all;
    }

    public HllBlob copy() {
        return new HllBlob(precision, words.clone());
    }

    /** The estimated number of distinct keys, equal to the library's for the same registers. */
    public double estimate() {
        final int p = precision;
        final int mRegs = 1 << p;
        final double m = mRegs;
        final double alpha;
        switch (p) {
            case 4: alpha = 0.673; break;
            case 5: alpha = 0.697; break;
            case 6: alpha = 0.709; break;
            default: alpha = 0.7213 / (1.079 / m + 1.0);
        }
        // Harmonic sum in register order, and the number of empty registers.
        double z = 0.0;
        int v = 0;
        for (int w = 0; w < words.length; ++w) {
            int word = words[w];
            int first = w * SLOTS_PER_WORD;
            int slots = Math.min(SLOTS_PER_WORD, mRegs - first);
            for (int s = 0; s < slots; ++s) {
                int r = word >>> (REGISTER_BITS * s) & REGISTER_MASK;
                z += INVERSE_POWER[r];
                if (r == 0) ++v;
            }
        }
        double e = (1.0 / z) * (m * (alpha * m));
        if (e <= 5.0 * m) e -= bias(p, e);
        if (e <= 5.0 * m / 2.0 && v > 0) return m * log(m / v);
        return e;
    }

    /** The blob text of this sketch, as the library writes it. */
    public String encode() {
        byte[] bytes = new byte[4 * words.length + 9];
        bytes[0] = VERSION;
        bytes[1] = (byte) precision;
        for (int i = 0, at = 2; i < words.length; ++i, at += 4) {
            bytes[at] = (byte) (words[i] >>> 24);
            bytes[at + 1] = (byte) (words[i] >>> 16);
            bytes[at + 2] = (byte) (words[i] >>> 8);
            bytes[at + 3] = (byte) words[i];
        }
        return base64Encode(bytes);
    }

    @Override
    public boolean equals(Object o) {
        return o instanceof HllBlob && ((HllBlob) o).precision == precision && Arrays.equals(((HllBlob) o).words, words);
    }

    @Override
    public int hashCode() {
        return 31 * precision + Arrays.hashCode(words);
    }

    @Override
    public String toString() {
        return "HllBlob(precision " + precision + ", estimate " + estimate() + ")";
    }

    // ------------------------------------------------------------ estimator

    // 2^-r for every value a six-bit register can hold (exact powers of two).
    private static final double[] INVERSE_POWER = new double[64];
    static {
        double x = 1.0;
        for (int r = 0; r < 64; ++r) {
            INVERSE_POWER[r] = x;
            x /= 2.0;
        }
    }

    /** The bias to subtract from a raw estimate e of a sketch of precision p. */
    static double bias(int p, double e) {
        double[] raw = HllBiasTables.RAW_ESTIMATE[p - MIN_PRECISION];
        double[] bias = HllBiasTables.BIAS[p - MIN_PRECISION];
        // Sample points searched: 80 at p = 4 and 160 at p = 5 (one past
        // their tables), 200 otherwise; only points below n - 1 are read.
        int n = p == 4 ? 80 : p == 5 ? 160 : 200;
        int low = 0;
        int high = n - 1;
        int result = -1;
        while (low < high) {
            int mid = (low + high) / 2;
            double k = raw[mid];
            if (e > k) {
                low = mid + 1;
            } else if (k != e) {
                high = mid - 1;
            } else {
                result = mid;
                break;
            }
        }
        if (result < 0) result = low;
        if (result == 0) return bias[0];
        if (result >= bias.length) return bias[bias.length - 1];
        return (bias[result - 1] + bias[result]) / 2.0;
    }

    // ---------------------------------------------- the library's logarithm
    //
    // ln(x) in double-double arithmetic, the operations of the library's
    // src/metrics/hll_log.cpp in the same order (Java fuses no multiply-add),
    // hence the same bits: the correctly rounded logarithm at every m / V.
    // A double-double is the unevaluated sum hi + lo, here two doubles of an
    // array {hi, lo}.

    private static double[] quickTwoSum(double a, double b) {
        double s = a + b;
        double e = b - (s - a);
        return new double[] {s, e};
    }

    private static double[] twoSum(double a, double b) {
        double s = a + b;
        double v = s - a;
        double e = (a - (s - v)) + (b - v);
        return new double[] {s, e};
    }

    private static double[] twoProd(double a, double b) {
        final double split = 134217729.0;  // 2^27 + 1
        double p = a * b;
        double ta = split * a;
        double ah = ta - (ta - a);
        double al = a - ah;
        double tb = split * b;
        double bh = tb - (tb - b);
        double bl = b - bh;
        double e = (((ah * bh - p) + ah * bl) + al * bh) + al * bl;
        return new double[] {p, e};
    }

    private static double[] add(double[] a, double[] b) {
        double[] s = twoSum(a[0], b[0]);
        double[] t = twoSum(a[1], b[1]);
        double[] r = quickTwoSum(s[0], s[1] + t[0]);
        return quickTwoSum(r[0], r[1] + t[1]);
    }

    private static double[] mul(double[] a, double[] b) {
        double[] p = twoProd(a[0], b[0]);
        return quickTwoSum(p[0], p[1] + (a[0] * b[1] + a[1] * b[0]));
    }

    private static double[] div(double[] a, double[] b) {
        double q1 = a[0] / b[0];
        double[] r = add(a, mul(new double[] {-q1, 0.0}, b));
        double q2 = r[0] / b[0];
        r = add(r, mul(new double[] {-q2, 0.0}, b));
        double q3 = r[0] / b[0];
        return add(quickTwoSum(q1, q2), new double[] {q3, 0.0});
    }

    // ln 2 = hi + lo: 0x1.62e42fefa39efp-1 and 0x1.abc9e3b39803fp-56.
    private static final double[] LN2 = {0x1.62e42fefa39efp-1, 0x1.abc9e3b39803fp-56};

    // The series' coefficients 1 / (2n + 1), n = 0 .. TERMS - 1, made by div().
    private static final int TERMS = 21;
    private static final double[][] SERIES = new double[TERMS][];
    static {
        for (int n = 0; n < TERMS; ++n) SERIES[n] = div(new double[] {1.0, 0.0}, new double[] {2.0 * n + 1.0, 0.0});
    }

    /** ln(x) for a positive, finite, normal x. */
    static double log(double x) {
        // x = 2^k * f with f in [sqrt(2) / 2, sqrt(2)].
        int k = Math.getExponent(x);
        double f = Math.scalb(x, -k);
        if (f > 1.4142135623730951) {
            f = f * 0.5;
            k = k + 1;
        }
        // ln f = 2 atanh(s) = 2 (s + s^3 / 3 + s^5 / 5 + ...), s = (f - 1) / (f + 1).
        double[] s = div(new double[] {f - 1.0, 0.0}, twoSum(f, 1.0));
        double[] t = mul(s, s);
        double[] sum = SERIES[TERMS - 1];
        for (int n = TERMS - 2; n >= 0; --n) sum = add(mul(sum, t), SERIES[n]);
        double[] lnF = mul(s, sum);
        double[] r = add(mul(LN2, new double[] {k, 0.0}), new double[] {2.0 * lnF[0], 2.0 * lnF[1]});
        return r[0] + r[1];
    }

    // ------------------------------------------------------------- Base64

    // The library's decoder: up to `length` characters, stopping at the first
    // one outside the alphabet ('=' included); a final group of 2 or 3
    // characters gives 1 or 2 bytes, a single one nothing.
    private static byte[] base64Decode(String text, int length) {
        int n = 0;
        while (n < length) {
            char c = text.charAt(n);
            if (c >= 128 || DIGIT[c] < 0) break;
            ++n;
        }
        int rest = n % 4;
        byte[] out = new byte[n / 4 * 3 + (rest >= 2 ? rest - 1 : 0)];
        int o = 0;
        int i = 0;
        for (; n - i >= 4; i += 4) {
            int v = DIGIT[text.charAt(i)] << 18 | DIGIT[text.charAt(i + 1)] << 12 | DIGIT[text.charAt(i + 2)] << 6
                    | DIGIT[text.charAt(i + 3)];
            out[o++] = (byte) (v >>> 16);
            out[o++] = (byte) (v >>> 8);
            out[o++] = (byte) v;
        }
        if (rest >= 2) {
            int v = DIGIT[text.charAt(i)] << 18 | DIGIT[text.charAt(i + 1)] << 12;
            if (rest == 3) v |= DIGIT[text.charAt(i + 2)] << 6;
            out[o++] = (byte) (v >>> 16);
            if (rest == 3) out[o++] = (byte) (v >>> 8);
        }
        return out;
    }

    private static String base64Encode(byte[] bytes) {
        StringBuilder sb = new StringBuilder((bytes.length + 2) / 3 * 4);
        int i = 0;
        for (; bytes.length - i >= 3; i += 3) {
            int v = (bytes[i] & 0xFF) << 16 | (bytes[i + 1] & 0xFF) << 8 | (bytes[i + 2] & 0xFF);
            sb.append(ALPHABET[v >>> 18]).append(ALPHABET[v >>> 12 & 63]).append(ALPHABET[v >>> 6 & 63])
              .append(ALPHABET[v & 63]);
        }
        int rest = bytes.length - i;
        if (rest > 0) {
            int v = (bytes[i] & 0xFF) << 16 | (rest == 2 ? (bytes[i + 1] & 0xFF) << 8 : 0);
            sb.append(ALPHABET[v >>> 18]).append(ALPHABET[v >>> 12 & 63]);
            sb.append(rest == 2 ? ALPHABET[v >>> 6 & 63] : '=').append('=');
        }
        return sb.toString();
    }
}
