// Peer side of the Java reader's test (hll_java_reader_test): reads what the
// library wrote and answers with what bindings/java/tallix4/HllBlob makes of
// it, for the test to compare with the library's own answers.
//
//   java -cp DIR tallix4.HllReaderPeer IN OUT
//
// One OUT line per IN line:
//   "E|TEXT"     -> "E|IS_HLL|ESTIMATE|ENCODED": isHll(TEXT) as true/false,
//                   the bits of estimate(TEXT) in hex (or "none" when decode
//                   refuses the text), encode(decode(TEXT)) (or "-");
//   "U|A|B"      -> "U|UNITED|ESTIMATE": decode(A).merge(decode(B)).encode()
//                   and the bits of its estimate, or "U|refused|-" when merge
//                   refuses (A unchanged: checked here);
//   "L"          -> "L|DIGEST": an FNV-1a digest of the bits of
//                   m * ln(m / V) for every precision p and V = 1 .. 2^p,
//                   in that order (the values of linear counting).
package tallix4;

import java.io.BufferedReader;
import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;

public final class HllReaderPeer {
    static String bits(double d) {
        return Long.toHexString(Double.doubleToRawLongBits(d));
    }

    public static void main(String[] args) throws Exception {
        try (BufferedReader in = Files.newBufferedReader(Paths.get(args[0]), StandardCharsets.US_ASCII);
             PrintWriter out = new PrintWriter(Files.newBufferedWriter(Paths.get(args[1]), StandardCharsets.US_ASCII))) {
            String line;
            while ((line = in.readLine()) != null) {
                String[] f = line.split("\\|", -1);
                switch (f[0]) {
                    case "E": {
                        String estimate = "none";
                        String encoded = "-";
                        try {
                            HllBlob h = HllBlob.decode(f[1]);
                            estimate = bits(h.estimate());
                            encoded = h.encode();
                            if (HllBlob.estimate(f[1]) != h.estimate() || !HllBlob.decode(encoded).equals(h))
                                throw new AssertionError("decode and encode disagree: " + f[1]);
                        } catch (IllegalArgumentException refused) {
                            // no sketch in the text
                        }
                        out.println("E|" + HllBlob.isHll(f[1]) + "|" + estimate + "|" + encoded);
                        break;
                    }
                    case "U": {
                        HllBlob a = HllBlob.decode(f[1]);
                        HllBlob before = a.copy();
                        HllBlob b = HllBlob.decode(f[2]);
                        try {
                            a.merge(b);
                            out.println("U|" + a.encode() + "|" + bits(a.estimate()));
                        } catch (IllegalArgumentException refused) {
                            if (!a.equals(before)) throw new AssertionError("a refused merge changed the sketch");
                            out.println("U|refused|-");
                        }
                        break;
                    }
                    case "L": {
                        long digest = 0xcbf29ce484222325L;
                        for (int p = HllBlob.MIN_PRECISION; p <= HllBlob.MAX_PRECISION; ++p) {
                            double m = 1 << p;
                            for (int v = 1; v <= 1 << p; ++v) {
                                long b = Double.doubleToRawLongBits(m * HllBlob.log(m / v));
                                for (int k = 0; k < 8; ++k) {
                                    digest ^= (b >>> (8 * k)) & 0xFF;
                                    digest *= 0x100000001b3L;
                                }
                            }
                        }
                        out.println("L|" + Long.toHexString(digest));
                        break;
                    }
                    default:
                        throw new IllegalArgumentException("unknown request: " + line);
                }
            }
        }
    }
}
