// Peer side of the histogram blob test: HdrHistogram's own Java implementation
// decodes blobs of this library and encodes histograms in its V2 encoding.
//
//   java HistogramPeer IN OUT
//
// Every line of IN is "RECIPE|TEXT": RECIPE is "lowest highest figures v*c ..."
// (c values equal to v; "*c" may be left out) and TEXT a histogram blob of
// this library. Every line of OUT is "JAVA_TEXT|DECODED|BUILT": JAVA_TEXT is
// the V2 encoding (uncompressed) of the histogram Java builds from RECIPE, as
// Base64; DECODED describes the histogram Java decodes from TEXT, BUILT the
// one it built. A description is "total min max;value:count,..." with one
// value:count for each non-empty slot (value: the lowest value of the slot),
// min written as "-" for an empty histogram.
import java.io.BufferedReader;
import java.io.PrintWriter;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.Base64;
import org.HdrHistogram.Histogram;
import org.HdrHistogram.HistogramIterationValue;

public final class HistogramPeer {
    static String describe(Histogram h) {
        StringBuilder sb = new StringBuilder();
        sb.append(h.getTotalCount()).append(' ');
        sb.append(h.getTotalCount() == 0 ? "-" : Long.toString(h.getMinValue())).append(' ');
        sb.append(h.getMaxValue()).append(';');
        boolean first = true;
        for (HistogramIterationValue v : h.recordedValues()) {
            if (!first) sb.append(',');
            first = false;
            sb.append(h.lowestEquivalentValue(v.getValueIteratedTo())).append(':').append(v.getCountAtValueIteratedTo());
        }
        return sb.toString();
    }

    static Histogram build(String recipe) {
        String[] f = recipe.trim().split("\\s+");
        Histogram h = new Histogram(Long.parseLong(f[0]), Long.parseLong(f[1]), Integer.parseInt(f[2]));
        for (String t : Arrays.copyOfRange(f, 3, f.length)) {
            int star = t.indexOf('*');
            long value = Long.parseLong(star < 0 ? t : t.substring(0, star));
            long count = star < 0 ? 1 : Long.parseLong(t.substring(star + 1));
            h.recordValueWithCount(value, count);
        }
        return h;
    }

    static String encode(Histogram h) {
        ByteBuffer buf = ByteBuffer.allocate(h.getNeededByteBufferCapacity());
        int n = h.encodeIntoByteBuffer(buf);
        return Base64.getEncoder().encodeToString(Arrays.copyOf(buf.array(), n));
    }

    static Histogram decode(String text) throws Exception {
        return Histogram.decodeFromByteBuffer(ByteBuffer.wrap(Base64.getDecoder().decode(text)), 0);
    }

    public static void main(String[] args) throws Exception {
        try (BufferedReader in = Files.newBufferedReader(Paths.get(args[0]), StandardCharsets.US_ASCII);
             PrintWriter out = new PrintWriter(Files.newBufferedWriter(Paths.get(args[1]), StandardCharsets.US_ASCII))) {
            String line;
            while ((line = in.readLine()) != null) {
                if (line.isEmpty()) continue;
                int bar = line.indexOf('|');
                Histogram built = build(line.substring(0, bar));
                Histogram decoded = decode(line.substring(bar + 1));
                out.println(encode(built) + "|" + describe(decoded) + "|" + describe(built));
            }
        }
    }
}
