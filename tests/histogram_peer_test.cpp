// The histogram blob is HdrHistogram's V2 encoding: HdrHistogram's Java
// implementation (tests/java/HistogramPeer.java) decodes this library's blobs,
// and this library decodes that implementation's encodings. Both sides must
// agree on every slot count, the total count, the minimum and the maximum.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/histogram_encoder.h"
#include "tallix/tallix.h"

namespace {

namespace fs = std::filesystem;

// Each case becomes a histogram built here and a line of text, "recipe|blob", in a temporary
// in.txt that a Java program reads. Every line read back from out.txt has three fields parted by
// '|': the peer's own encoding of the recipe, its description of the blob it was given, and its
// description of the histogram it built itself. The test compares both descriptions with
// describe() of the local histogram, then decodes the peer's encoding and compares it slot by
// slot. Lines pair with cases by position alone, so both sides must keep the order.
struct recording {
    int64_t value, count;
};
struct peer_case {
    int64_t lowest, highest;
    int32_t figures;
    std::vector<recording> values;
};

// One line of text from which the peer can repeat the recording: 10 three times and 20 once in
// 1..1000 at 3 figures gives "1 1000 3 10*3 20*1". It contains no '|', which separates it from the
// blob in in.txt.
std::string recipe_of(const peer_case& c) {
    std::ostringstream s;
    s << c.lowest << ' ' << c.highest << ' ' << c.figures;
    for (const recording& r : c.values) s << ' ' << r.value << '*' << r.count;
    return s.str();
}

// "total min max;value:count,..." as the peer writes it.
std::string describe(const hdr_histogram* h) {
    // 10 three times and 20 once reads "4 10 20;10:3,20:1". The peer's text is compared as a plain
    // string, so spacing and order matter.
    std::ostringstream s;
    s << h->total_count << ' ';
    // An empty histogram has no smallest value, so a dash takes the place of what hdr_min would
    // answer.
    if (h->total_count == 0) s << '-';
    else s << hdr_min(h);
    s << ' ' << hdr_max(h) << ';';
    hdr_iter iter;
    // The recorded iterator stops only at slots with a count, so empty slots never reach the text.
    hdr_iter_recorded_init(&iter, h);
    bool first = true;
    while (hdr_iter_next(&iter)) {
        if (!first) s << ',';
        first = false;
        s << iter.value << ':' << iter.count;
    }
    return s.str();
}

std::string text_of(const hdr_histogram& h) {
    char* text = nullptr;
    size_t len = 0;
    EXPECT_TRUE(tx::histogram_encode_into_b64(h, &text, &len));
    std::string s(text, len);
    std::free(text);
    return s;
}

std::vector<peer_case> cases() {
    // The largest int64 serves as a range limit and, divided by 4, as a count: two such counts
    // total about 2^62, which still fits the total.
    const int64_t max = INT64_MAX;
    std::vector<peer_case> out = {
        {1, 1000, 3, {}},
        {1, 1000, 3, {{1, 1}}},
        {1, 1000, 3, {{10, 3}, {20, 1}}},
        {1, 1000, 3, {{1, 1}, {3, 1}, {5, 2}}},  // lone empty slots between
        {1, 3600000000, 3, {{0, 1}, {7, 2}, {2047, 1}, {2048, 1}, {100000, 1}, {3600000000, 1}}},
        {1000, 60000000000, 2, {{1500, 1000}, {2500, 64}, {999999, 300}, {42000000, int64_t{1} << 40}}},
        {1, max, 1, {{1, 1}, {int64_t{1} << 40, 1}, {int64_t{1} << 62, 5}}},
        {1, 1000, 1, {{0, max / 4}, {999, max / 4}}},
    };
    // A long, irregular one.
    peer_case dense{5, 1000000000000, 4, {}};
    // A fixed non-zero start makes the xorshift sequence the same on every run; from zero it would
    // stay zero.
    uint64_t x = 88172645463325252u;
    for (int i = 0; i < 3000; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        // The shift is 0 to 39, so values stay below 2^39, about 5.5e11 and inside the range of
        // 1e12, while their magnitudes vary widely. Counts run from 1 to 7.
        const int shift = static_cast<int>(x % 40);
        dense.values.push_back({static_cast<int64_t>((x >> 24) % (uint64_t{1} << shift)), static_cast<int64_t>(1 + x % 7)});
    }
    out.push_back(dense);
    return out;
}

bool executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

TEST(HistogramPeer, JavaHdrHistogramReadsAndWritesTheBlob) {
    const std::string java = TALLIX_JAVA;
    if (!executable(java)) {
        if (TALLIX_REQUIRE_TOOLS) FAIL() << "no java on this machine (TALLIX_REQUIRE_TOOLS is on)";
        GTEST_SKIP() << "no java on this machine";
    }
    const std::string javac = TALLIX_JAVAC;
    const std::string jar = TALLIX_HDRHISTOGRAM_JAR;
    // Once java is found, a missing compiler or jar fails the test instead of skipping it.
    ASSERT_TRUE(executable(javac)) << "javac not found (" << javac << ")";
    ASSERT_TRUE(fs::exists(jar)) << "HdrHistogram jar not found (" << jar << ")";

    // mkdtemp replaces the six X's in place, so the directory's name may be taken from tmpl only
    // after the call.
    std::string tmpl = (fs::temp_directory_path() / "tallix_peer_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    // Removes the directory on every way out, including the early return of a failed ASSERT. The
    // error_code form keeps remove_all from throwing file system errors out of a destructor.
    struct cleanup {
        fs::path p;
        ~cleanup() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } guard{dir};

    const std::string compile = "'" + javac + "' -nowarn -cp '" + jar + "' -d '" + dir.string() + "' '" +
                                TALLIX_JAVA_PEER_SOURCE + "'";
    ASSERT_EQ(std::system(compile.c_str()), 0) << compile;

    const std::vector<peer_case> all = cases();
    std::vector<tx::histogram_ptr> ours;
    {
        // The stream lives in this inner block so that in.txt is flushed and closed before the
        // peer starts; the histograms outlive it for the comparison.
        std::ofstream in(dir / "in.txt");
        for (const peer_case& c : all) {
            tx::histogram_ptr h = tx::histogram_make(c.lowest, c.highest, c.figures);
            ASSERT_TRUE(h);
            for (const recording& r : c.values) ASSERT_TRUE(hdr_record_values(h.get(), r.value, r.count));
            in << recipe_of(c) << '|' << text_of(*h) << '\n';
            ours.push_back(std::move(h));
        }
    }
    const std::string run = "'" + java + "' -cp '" + jar + ":" + dir.string() + "' HistogramPeer '" +
                            (dir / "in.txt").string() + "' '" + (dir / "out.txt").string() + "'";
    ASSERT_EQ(std::system(run.c_str()), 0) << run;

    std::ifstream out(dir / "out.txt");
    std::string line;
    size_t i = 0;
    for (; std::getline(out, line) && i < all.size(); ++i) {
        // The long case holds 3000 recordings, so the trace shows only the start of its recipe.
        SCOPED_TRACE(recipe_of(all[i]).substr(0, 80));
        const size_t a = line.find('|');
        const size_t b = line.find('|', a + 1);
        // Checking the second separator covers the first too: with no '|' at all, a + 1 wraps to 0
        // and this search also finds nothing.
        ASSERT_NE(b, std::string::npos) << line;
        const std::string java_text = line.substr(0, a);
        const std::string java_decoded = line.substr(a + 1, b - a - 1);
        const std::string java_built = line.substr(b + 1);
        const std::string mine = describe(ours[i].get());

        EXPECT_EQ(java_decoded, mine) << "Java read this library's blob differently";
        EXPECT_EQ(java_built, mine) << "the two implementations recorded differently";

        hdr_histogram* theirs = tallix_histogram_base64_decode(java_text.c_str());
        ASSERT_NE(theirs, nullptr) << java_text.substr(0, 80);
        EXPECT_EQ(describe(theirs), java_built) << "this library read Java's encoding differently";
        for (int32_t s = 0; s < ours[i]->counts_len; ++s) ASSERT_EQ(theirs->counts[s], ours[i]->counts[s]) << s;
        // The same slots give the same blob, whichever side encoded them.
        EXPECT_EQ(text_of(*theirs), text_of(*ours[i]));
        tallix_histogram_free(theirs);
    }
    // Fewer output lines than cases would end the loop early without a failed comparison; this
    // catches it.
    EXPECT_EQ(i, all.size());
}

}  // namespace
