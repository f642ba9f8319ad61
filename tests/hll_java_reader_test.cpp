// The Java reader of HLL blobs (bindings/java/tallix4/HllBlob.java) against
// this library: for blobs the library wrote at several precisions and fills
// (empty, linear counting, the bias-corrected range, the raw estimate beyond
// 5 m), for blobs of chosen registers (counts far beyond what a test can
// add) and for texts that hold no sketch, Java gives the same estimate, bit
// for bit, the same answer to "is it an HLL blob", the same text when it
// encodes the sketch again, and the same union as the library's merge,
// which refuses sketches of different precisions. The peer
// (tests/java/HllReaderPeer.java) is compiled and run by the test with the
// JDK; where there is no java at all it skips, or fails when
// TALLIX_REQUIRE_TOOLS is on.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "metrics/hll_log.h"
#include "metrics/python_api_hll.h"
#include "metrics/st_hyperloglog.h"
#include "tallix/tallix.h"
#include "test_util.h"
#include "utils/base64.h"

namespace {

namespace fs = std::filesystem;

std::string bits_of(double d) {
    uint64_t b;
    std::memcpy(&b, &d, sizeof b);
    std::ostringstream s;
    s << std::hex << b;
    return s.str();
}

std::string encode(const ST_hyperloglog& h) {
    char* text = nullptr;
    size_t len = 0;
    EXPECT_TRUE(tx::ST_hyperloglog_serialize_for_networking(&h, &text, &len));
    test::c_text owned(text);
    return std::string(text, len);
}

// The blob of chosen registers: version, precision, the registers five to a
// big-endian word, seven zero bytes.
std::string blob_of_registers(unsigned p, const std::vector<unsigned>& reg) {
    const size_t words = (reg.size() + 4) / 5;
    std::vector<uint8_t> bytes(4 * words + 9, 0);
    bytes[0] = 1;
    bytes[1] = uint8_t(p);
    for (size_t w = 0; w < words; ++w) {
        uint32_t word = 0;
        for (size_t k = 0; k < 5 && 5 * w + k < reg.size(); ++k) word |= uint32_t(reg[5 * w + k]) << (6 * k);
        for (size_t b = 0; b < 4; ++b) bytes[2 + 4 * w + b] = uint8_t(word >> (24 - 8 * b));
    }
    size_t len = 0;
    test::c_text text(tx::b64_encode(bytes.data(), bytes.size(), &len));
    return std::string(text.get(), len);
}

// Blobs the library wrote: one cell per fill of a metric of precision p,
// each fill n adding the keys "<p>:0" .. "<p>:<n-1>".
struct written {
    unsigned p;
    long long fill;
    std::string blob;
};

std::vector<written> library_blobs() {
    std::vector<written> out;
    tallix* t = tallix_new();
    const int cube = tallix_create_cube(t, nullptr, 0, SAMPLING_MODE_COMPREHENSIVE, 0);
    EXPECT_GE(cube, 0);
    for (unsigned p : {4u, 5u, 6u, 7u, 9u, 11u, 14u, 16u, 18u}) {
        const int metric = tallix_register_hll(t, ("users_" + std::to_string(p)).c_str(), uint8_t(p));
        EXPECT_GE(metric, 0);
        const double m = std::ldexp(1.0, int(p));
        // Empty, one key, then through linear counting (up to 2.5 m), the
        // bias-corrected range (up to 5 m) and beyond.
        std::vector<double> fills = {0, 1, 2, 0.05 * m, 0.3 * m, 0.7 * m, 1.2 * m, 2.0 * m, 2.6 * m, 3.5 * m, 4.5 * m, 6 * m};
        if (p <= 14) fills.push_back(20 * m);
        for (double f : fills) {
            const long long n = static_cast<long long>(f);
            tallix_tag cell{.key = "fill", .type = TAG_INTEGER, .value_longlong = n};
            for (long long i = 0; i < n; ++i) {
                const std::string key = std::to_string(p) + ":" + std::to_string(i);
                EXPECT_EQ(tallix_hll_add(t, cube, metric, &cell, 1, key.data(), key.size()), TX_OK);
            }
            if (n == 0) {
                // An empty sketch: a key into another cell of the same metric
                // would make one, so the blob is written from a fresh sketch.
                const tx::hll_ptr h = tx::ST_hyperloglog_new(uint8_t(p));
                out.push_back({p, 0, encode(*h)});
                continue;
            }
            tallix_tag_list tags{&cell, 1};
            char* blob = nullptr;
            size_t size = 0;
            tallix_get_serialized_blob(t, cube, metric, &tags, &blob, &size);
            EXPECT_NE(blob, nullptr);
            test::c_text owned(blob);
            double got = -1;
            EXPECT_EQ(tallix_hll_get(t, cube, metric, &tags, &got), TX_OK);
            EXPECT_EQ(tallix_hll_base64_to_count(blob), got);  // the decoder agrees with the cell
            out.push_back({p, n, std::string(blob, size)});
        }
    }
    tallix_free(t);
    return out;
}

// Registers the tests cannot fill by adding keys: counts up to the top of
// what six-bit registers express, every rank a register can hold, and
// register words with the bits a sketch never sets.
std::vector<std::string> chosen_blobs() {
    std::vector<std::string> out;
    for (unsigned p : {4u, 8u, 12u, 18u}) {
        const size_t m = size_t{1} << p;
        for (unsigned r : {1u, 8u, 20u, 33u, 65u - p}) out.push_back(blob_of_registers(p, std::vector<unsigned>(m, r)));
        std::vector<unsigned> reg(m);
        uint64_t x = 0x9E3779B97F4A7C15u + p;
        for (auto& v : reg) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            v = unsigned(x % (66 - p));  // 0 .. 65 - p
        }
        out.push_back(blob_of_registers(p, reg));
        // Only register 0 and the last one set.
        std::vector<unsigned> ends(m, 0);
        ends.front() = 3;
        ends.back() = 65 - p;
        out.push_back(blob_of_registers(p, ends));
    }
    // The bias-corrected range sampled densely, up to the last sample points
    // of the tables: registers of 0 to k for a random k of 1 to 6.
    uint64_t y = 88172645463325252u;
    auto next = [&y] {
        y ^= y << 13;
        y ^= y >> 7;
        y ^= y << 17;
        return y;
    };
    for (unsigned p : {4u, 5u, 6u, 7u, 10u}) {
        for (int n = 0; n < 300; ++n) {
            const unsigned k = 1 + unsigned(next() % 6);
            std::vector<unsigned> reg(size_t{1} << p);
            for (auto& v : reg) v = unsigned(next() % (k + 1));
            out.push_back(blob_of_registers(p, reg));
        }
    }
    // Precision-4 blobs whose words carry bits 30 and 31 and slots past the
    // last register, which no sketch sets: a reader masks them as the
    // library does, and a union keeps or drops them as the library's merge.
    for (uint32_t word : {0xFFFFFFFFu, 0xC0000041u}) {
        std::vector<uint8_t> bytes(4 * 4 + 9, 0);
        bytes[0] = 1;
        bytes[1] = 4;
        for (size_t b = 0; b < 16; ++b) bytes[2 + b] = uint8_t(word >> (24 - 8 * (b % 4)));
        size_t len = 0;
        test::c_text text(tx::b64_encode(bytes.data(), bytes.size(), &len));
        out.emplace_back(text.get(), len);
    }
    return out;
}

std::vector<std::string> texts_without_a_sketch_and_odd_ones() {
    const std::string empty4 = "AQQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==";
    return {
        "",
        "AQ==",                                  // version only
        "AgQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",  // version 2
        "AQMAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",  // precision 3
        "ARMAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==",  // precision 19
        empty4.substr(0, 20),                    // cut inside the register words
        empty4.substr(0, 24),                    // every word, no closing zeros: a sketch
        empty4 + "trailing",                     // decoding stops at the '='
        empty4.substr(0, 34) + " AAAA",          // ... and at a space
        "HISTFAAAACN4nJNpmSzMwMDAxIAKGEEEAA==",  // a histogram blob
        "not a blob at all",
    };
}

bool executable(const std::string& path) { return !path.empty() && ::access(path.c_str(), X_OK) == 0; }

TEST(HllJavaReader, EstimatesUnitesAndEncodesAsTheLibrary) {
    const std::string java = TALLIX_JAVA;
    if (!executable(java)) {
        if (TALLIX_REQUIRE_TOOLS) FAIL() << "no java on this machine (TALLIX_REQUIRE_TOOLS is on)";
        GTEST_SKIP() << "no java on this machine";
    }
    const std::string javac = TALLIX_JAVAC;
    ASSERT_TRUE(executable(javac)) << "javac not found (" << javac << ")";

    std::string tmpl = (fs::temp_directory_path() / "tallix_hll_java_XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    const fs::path dir = tmpl;
    struct cleanup {
        fs::path p;
        ~cleanup() {
            std::error_code ec;
            fs::remove_all(p, ec);
        }
    } guard{dir};

    // As a job would take it: Java 8, the two files of bindings/java, no warning
    // (but the notice of newer JDKs that Java 8 is old).
    const std::string compile = "'" + javac + "' --release 8 -Xlint:all -Xlint:-options -Werror -d '" + dir.string() + "' '" +
                                TALLIX_JAVA_READER_DIR "/HllBlob.java' '" + TALLIX_JAVA_READER_DIR +
                                "/HllBiasTables.java' '" + TALLIX_JAVA_PEER_SOURCE + "'";
    ASSERT_EQ(std::system(compile.c_str()), 0) << compile;

    std::vector<std::string> requests, expected;
    auto estimate_case = [&](const std::string& text) {
        requests.push_back("E|" + text);
        const tx::hll_ptr h = tx::hll_base64_decode(text.c_str());
        const double library = tallix_hll_base64_to_count(text.c_str());
        EXPECT_EQ(h == nullptr, library == -1.0) << text;
        expected.push_back(std::string("E|") + (tallix_is_hll(text.c_str()) ? "true" : "false") + "|" +
                           (h ? bits_of(library) : "none") + "|" + (h ? encode(*h) : "-"));
    };
    const std::vector<written> blobs = library_blobs();
    // Every range of the estimator, at every precision written: linear
    // counting, the bias correction, and the raw estimate above 5 m.
    std::map<unsigned, std::set<int>> ranges;
    for (const written& w : blobs) {
        const double m = std::ldexp(1.0, int(w.p));
        const double e = tallix_hll_base64_to_count(w.blob.c_str());
        ranges[w.p].insert(e <= 2.5 * m ? 0 : e <= 5 * m ? 1 : 2);
    }
    for (const auto& [p, seen] : ranges) EXPECT_EQ(seen.size(), 3u) << "p=" << p;
    std::vector<std::string> sketches;
    for (const written& w : blobs) {
        estimate_case(w.blob);
        // What the library wrote, read and written again, is the same text.
        EXPECT_EQ(expected.back(), "E|true|" + bits_of(tallix_hll_base64_to_count(w.blob.c_str())) + "|" + w.blob);
        sketches.push_back(w.blob);
    }
    for (const std::string& text : chosen_blobs()) {
        estimate_case(text);
        sketches.push_back(text);
    }
    for (const std::string& text : texts_without_a_sketch_and_odd_ones()) estimate_case(text);

    // Unions: neighbours in that list (of one precision, mostly with
    // overlapping keys, or of two, which the library's merge refuses) and
    // each sketch with itself.
    size_t refused = 0;
    for (size_t i = 0; i + 1 < sketches.size(); ++i) {
        for (size_t j : {i, i + 1}) {
            const tx::hll_ptr a = tx::hll_base64_decode(sketches[i].c_str());
            const tx::hll_ptr b = tx::hll_base64_decode(sketches[j].c_str());
            ASSERT_TRUE(a && b);
            const std::string before = encode(*a);
            requests.push_back("U|" + sketches[i] + "|" + sketches[j]);
            if (tx::ST_hyperloglog_merge(a.get(), b.get()) != 0) {
                EXPECT_NE(a->cfg.precision, b->cfg.precision);
                EXPECT_EQ(encode(*a), before);
                expected.push_back("U|refused|-");
                ++refused;
            } else {
                expected.push_back("U|" + encode(*a) + "|" + bits_of(tx::ST_hyperloglog_count(a.get())));
            }
        }
    }
    EXPECT_GE(refused, 8u);

    // Linear counting's logarithm at every m / V.
    uint64_t digest = 0xcbf29ce484222325u;
    for (unsigned p = tx::hll_min_precision; p <= tx::hll_max_precision; ++p) {
        const double m = std::ldexp(1.0, int(p));
        for (uint32_t v = 1; v <= (uint32_t{1} << p); ++v) {
            const double x = m * tx::hll_log(m / double(v));
            uint64_t b;
            std::memcpy(&b, &x, sizeof b);
            for (int k = 0; k < 8; ++k) {
                digest ^= (b >> (8 * k)) & 0xFF;
                digest *= 0x100000001b3u;
            }
        }
    }
    requests.push_back("L");
    std::ostringstream d;
    d << "L|" << std::hex << digest;
    expected.push_back(d.str());

    {
        std::ofstream in(dir / "in.txt");
        for (const std::string& r : requests) in << r << '\n';
    }
    const std::string run = "'" + java + "' -cp '" + dir.string() + "' tallix4.HllReaderPeer '" +
                            (dir / "in.txt").string() + "' '" + (dir / "out.txt").string() + "'";
    ASSERT_EQ(std::system(run.c_str()), 0) << run;

    std::ifstream out(dir / "out.txt");
    std::string line;
    size_t i = 0;
    for (; std::getline(out, line) && i < expected.size(); ++i)
        EXPECT_EQ(line, expected[i]) << "request: " << requests[i].substr(0, 120);
    EXPECT_EQ(i, expected.size()) << "the peer answered " << i << " of " << expected.size() << " requests";
}

}  // namespace
