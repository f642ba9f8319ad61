/*
 * Compares the text the JSON writer produces with expected strings, and parses part of it back
 * with nlohmann::json as a second judge. Most tests append items to a json_writer and pass it to
 * finish, which moves the buffer into a c_text that frees it. Fields and maps leave a comma behind
 * them; releasing the text drops the last one, while text() and json_writer_unwrap still show it.
 * The UTF-8 tests rest on reference_written, a separate implementation of the escaping and
 * replacement rule, which is first checked against a hand-written table and then used to judge
 * random strings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "utils/very_fast_json_writer.h"

using tx::json_writer;

namespace {

// Owns the buffer that release hands over and returns it with std::free, so p is valid only as
// long as this object. str() makes a copy, and its "<null>" keeps a missing buffer apart from an
// empty text.
struct c_text {
    char* p = nullptr;
    size_t len = 0;
    ~c_text() { std::free(p); }
    std::string str() const { return p ? std::string(p, len) : std::string("<null>"); }
};

// Ends the writing: release gives up the buffer without the comma after the last item and stores
// the length, which leaves out the terminating NUL.
c_text finish(json_writer& w) {
    c_text t;
    t.p = w.release(&t.len);
    return t;
}

std::string field_text(double v) {
    json_writer w;
    w.double_field("v", v);
    return finish(w).str();
}

}  // namespace

TEST(JsonWriter, FieldsWithoutBracesAndNestedObjects) {
    {
        json_writer w;
        w.longlong_field("a", 1);
        w.str_field("b", "x", 1);
        c_text t = finish(w);
        EXPECT_EQ(t.str(), R"("a":1,"b":"x")");
        // 5 bytes for "a":1, one comma and 7 bytes for "b":"x"; the NUL checked next lies just
        // behind them.
        EXPECT_EQ(t.len, 13u);
        EXPECT_EQ(t.p[t.len], '\0');
    }
    {
        json_writer w;
        json_writer inner;
        w.start_map();
        w.str_field("name", "-", 1);
        // The inner writer is still empty, yet the key must appear with {} as its value instead of
        // being left out.
        w.object_item("tags", inner);
        w.longlong_field("timestamp_ms", 5);
        w.end_map();
        EXPECT_EQ(finish(w).str(), R"({"name":"-","tags":{},"timestamp_ms":5})");
    }
    {
        // Nested maps, one of them empty: the trailing comma follows every closed map.
        json_writer w;
        // The inner writer holds bare fields with a comma after the last one. object_item adds the
        // braces, and that comma must not show up before the closing one.
        json_writer inner;
        inner.longlong_field("x", -3);
        inner.str_field("y", "z", 1);
        w.start_map();
        w.object_item("o", inner);
        // A map without a key inside another map is not valid JSON, so this text is only compared
        // and never parsed.
        w.start_map();
        w.end_map();
        w.end_map();
        EXPECT_EQ(finish(w).str(), R"({"o":{"x":-3,"y":"z"},{}})");
    }
}

// After a field, closing a map can take the place of the trailing comma. An empty map has no such
// comma, and treating its last byte the same way would eat the opening brace.
TEST(JsonWriter, EmptyMapIsAWholeObject) {
    json_writer w;
    w.start_map();
    w.end_map();
    EXPECT_EQ(finish(w).str(), "{}");

    // The closed empty map must also leave a comma of its own, or the next field would run into
    // it.
    json_writer v;
    v.start_map();
    v.end_map();
    v.longlong_field("a", 1);
    EXPECT_EQ(finish(v).str(), R"({},"a":1)");
}

TEST(JsonWriter, NothingWrittenFinishesAsNull) {
    json_writer w;
    EXPECT_EQ(tx::json_writer_unwrap(w), nullptr);
    c_text t = finish(w);
    EXPECT_EQ(t.p, nullptr);
    EXPECT_EQ(t.len, 0u);
}

TEST(JsonWriter, UnwrapKeepsTrailingCommaAndWriterUsable) {
    json_writer w;
    w.longlong_field("a", 1);
    // The caller owns this text. It is freed here by the unique_ptr and the writer's buffer by
    // finish, so the two must be separate allocations.
    std::unique_ptr<char, tx::c_free_deleter> text(tx::json_writer_unwrap(w));
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text.get(), R"("a":1,)");
    w.longlong_field("b", 2);
    EXPECT_EQ(finish(w).str(), R"("a":1,"b":2)");
}

TEST(JsonWriter, IntegersAsLld) {
    for (long long v : {0LL, 1LL, -3LL, 1700000000250LL, std::numeric_limits<long long>::max(),
                        std::numeric_limits<long long>::min()}) {
        json_writer w;
        w.longlong_field("v", v);
        EXPECT_EQ(finish(w).str(), "\"v\":" + std::to_string(v));
    }
    json_writer w;
    // The smallest value has no positive counterpart in long long, so it breaks code that negates
    // before printing digits. The literal pins the text without relying on std::to_string.
    w.longlong_field("v", std::numeric_limits<long long>::min());
    EXPECT_EQ(finish(w).str(), R"("v":-9223372036854775808)");
}

// 0.125 and 0.375 are exact in binary and lie halfway between two results, so they show ties going
// to the even digit: 0.12 and 0.38. -0.004 rounds to zero but keeps its sign. Near 1e15 doubles
// are 0.125 apart, so the .25 is still exact.
TEST(JsonWriter, DoublesWithTwoDecimals) {
    const struct {
        double v;
        const char* text;
    } cases[] = {
        {2, "2.00"},     {3.14159, "3.14"}, {-0.004, "-0.00"}, {0.5, "0.50"},
        {-0.0, "-0.00"}, {0.125, "0.12"},   {0.375, "0.38"},   {1e15 + 0.25, "1000000000000000.25"},
    };
    for (const auto& c : cases) EXPECT_EQ(field_text(c.v), std::string("\"v\":") + c.text) << c.v;

    // The same digits as "%.2f", also for numbers too long for the room first
    // asked for, which are written whole.
    for (double v : {1.005, 2.675, 1e27, -1e27, 9.999999999999999e27, 1e28, -1e28, 1e100,
                     -std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min()}) {
        // The longest text is that of the negative maximum: 4 bytes for the key and colon, a sign,
        // 309 digits, the point and 2 decimals, 317 in all, which fits with its NUL.
        char want[400];
        std::snprintf(want, sizeof want, "\"v\":%.2f", v);
        EXPECT_EQ(field_text(v), want) << v;
    }
}

// JSON has no notation for NaN or infinity. Writing null keeps the key in place and the text
// parseable, and the field after it shows that the comma is still right.
TEST(JsonWriter, NonFiniteDoublesAreNull) {
    for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()}) {
        json_writer w;
        w.start_map();
        w.double_field("v", v);
        w.longlong_field("n", 1);
        w.end_map();
        std::string text = finish(w).str();
        EXPECT_EQ(text, R"({"v":null,"n":1})");
        EXPECT_TRUE(nlohmann::json::parse(text)["v"].is_null());
    }
}

TEST(JsonWriter, StringsEscapedOnlyWhereJsonRequires) {
    const struct {
        std::string raw;
        std::string written;
    } cases[] = {
        {"plain ASCII / Base64+=", "plain ASCII / Base64+="},
        {"q\"uote", R"(q\"uote)"},
        {"back\\slash", R"(back\\slash)"},
        {"\b\f\n\r\t", R"(\b\f\n\r\t)"},
        {std::string("nul\0one\x01\x1f", 9), R"(nul\u0000one\u0001\u001f)"},
        {"\x7f caf\xc3\xa9 \xff", "\x7f caf\xc3\xa9 \xef\xbf\xbd"},  // UTF-8 kept, an invalid byte replaced
        {"", ""},
    };
    for (const auto& c : cases) {
        json_writer w;
        // The same bytes serve as key and as value, so both must come out escaped alike. The case
        // with the NUL is built with an explicit length of 9, since a plain C string would end
        // after "nul".
        w.str_field(c.raw, c.raw.data(), c.raw.size());
        EXPECT_EQ(finish(w).str(), "\"" + c.written + "\":\"" + c.written + "\"");
    }
    // A value holding a quote cannot inject a field.
    const std::string evil = R"(x","admin":"1)";
    json_writer w;
    w.start_map();
    w.str_field("user", evil.data(), evil.size());
    w.end_map();
    auto doc = nlohmann::json::parse(finish(w).str());
    EXPECT_EQ(doc.size(), 1u);
    EXPECT_EQ(doc["user"], evil);
}

TEST(JsonWriter, GrowsInSteps) {
    json_writer w;
    EXPECT_EQ(w.capacity(), 4096u);
    std::string expect;
    const std::string value(100, 'v');
    for (int i = 0; i < 200; ++i) {
        w.str_field("k", value.data(), value.size());
        expect += "\"k\":\"" + value + "\",";
        EXPECT_EQ(w.capacity() % 4096, 0u);
        // Size stays strictly below capacity because the NUL needs a byte too, even after the last
        // item written.
        EXPECT_LT(w.size(), w.capacity());
        EXPECT_EQ(w.c_str()[w.size()], '\0');
    }
    // Each field takes 107 bytes, so 200 of them make 21400. Dividing by 4096 gives 5, and one
    // more step gives 6 * 4096 = 24576. The added step also leaves room for the NUL when the size
    // is an exact multiple.
    EXPECT_EQ(w.capacity(), (expect.size() / 4096 + 1) * 4096);
    EXPECT_EQ(std::string(w.text()), expect);

    // A single string far longer than one step, with escapes that widen it.
    json_writer big;
    const std::string controls(10000, '\x01');
    big.str_item(controls.data(), controls.size());
    EXPECT_EQ(big.size(), 60002u);
    EXPECT_EQ(big.capacity(), 61440u);
    EXPECT_EQ(big.c_str()[big.size()], '\0');
    EXPECT_EQ(nlohmann::json::parse(std::string(big.text())).get<std::string>(), controls);
}

// After clear the writer must act as if new: nothing to unwrap, and no trace of "a" or its comma
// in front of the next field.
TEST(JsonWriter, ClearedWriterReusesItsBuffer) {
    json_writer w;
    w.longlong_field("a", 1);
    w.clear();
    EXPECT_TRUE(w.empty());
    EXPECT_EQ(tx::json_writer_unwrap(w), nullptr);
    w.longlong_field("b", 2);
    EXPECT_EQ(finish(w).str(), R"("b":2)");
}

namespace {

const std::string kFffd = "\xef\xbf\xbd";

// n counts the invalid bytes, not the broken sequences, since each such byte gets its own U+FFFD.
std::string fffd(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += kFffd;
    return s;
}

// The string as written between the quotes, by an independent rule: decode
// each sequence to its code point and keep it only when it is in the range of
// its length, not a surrogate and at most U+10FFFF; otherwise one U+FFFD for
// its first byte, and go on with the next byte. JSON escapes as the writer
// makes them.
std::string reference_written(const std::string& raw) {
    std::string out;
    const auto* s = reinterpret_cast<const unsigned char*>(raw.data());
    const size_t len = raw.size();
    for (size_t i = 0; i < len;) {
        const unsigned b = s[i];
        if (b < 0x80) {
            static const char* kShort[] = {"\\b", "\\t", "\\n", nullptr, "\\f", "\\r"};
            char u[8];
            if (b == '"') {
                out += "\\\"";
            } else if (b == '\\') {
                out += "\\\\";
            } else if (b >= 8 && b <= 13 && kShort[b - 8] != nullptr) {
                out += kShort[b - 8];
            } else if (b < 0x20) {
                std::snprintf(u, sizeof u, "\\u%04x", b);
                out += u;
            } else {
                out += char(b);
            }
            ++i;
            continue;
        }
        size_t n = 0;
        uint32_t cp = 0;
        // A continuation byte (0x80 to 0xBF) or a byte from 0xF8 up matches none of the three
        // patterns, so n stays 0 and the byte is rejected.
        if ((b & 0xE0) == 0xC0) n = 2, cp = b & 0x1F;
        else if ((b & 0xF0) == 0xE0) n = 3, cp = b & 0x0F;
        else if ((b & 0xF8) == 0xF0) n = 4, cp = b & 0x07;
        // The length test must come before the loop, which would otherwise read past the end of a
        // sequence cut off by the end of the string.
        bool ok = n != 0 && i + n <= len;
        for (size_t k = 1; ok && k < n; ++k) {
            ok = (s[i + k] & 0xC0) == 0x80;
            // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
            cp = cp << 6 | (s[i + k] & 0x3F);
        }
        // Smallest code point that needs a sequence of n bytes. E0 9F BF decodes to 0x7FF, below
        // 0x800, and is refused as overlong.
        static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        ok = ok && cp >= kMin[n] && !(cp >= 0xD800 && cp <= 0xDFFF) && cp <= 0x10FFFF;
        if (ok) {
            out.append(raw, i, n);
            i += n;
        } else {
            out += kFffd;
            // Advancing by one byte makes the rest of a bad sequence be judged on its own: ED A0
            // 80, a surrogate, yields three U+FFFD.
            ++i;
        }
    }
    return out;
}

// Reads the text in place; a lone string item has no trailing comma that would have to be released
// away.
std::string written_item(const std::string& raw) {
    json_writer w;
    w.str_item(raw.data(), raw.size());
    return std::string(w.text());
}

}  // namespace

TEST(JsonWriter, ValidUtf8KeptInvalidBytesReplacedOneByOne) {
    const struct {
        const char* what;
        std::string raw;
        std::string written;
    } cases[] = {
        {"2-byte", "\xc3\xa9", "\xc3\xa9"},
        {"3-byte", "\xe2\x82\xac", "\xe2\x82\xac"},
        {"4-byte", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
        {"U+0080, U+07FF", "\xc2\x80\xdf\xbf", "\xc2\x80\xdf\xbf"},
        {"U+0800, U+D7FF", "\xe0\xa0\x80\xed\x9f\xbf", "\xe0\xa0\x80\xed\x9f\xbf"},
        {"U+E000, U+FFFF", "\xee\x80\x80\xef\xbf\xbf", "\xee\x80\x80\xef\xbf\xbf"},
        {"U+10000, U+10FFFF", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", "\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"},
        {"continuation bytes alone", "\x80\xbf", fffd(2)},
        {"lead bytes C0, C1 (overlong 2-byte)", "\xc0\xaf\xc1\xbf", fffd(4)},
        {"overlong 3-byte", "\xe0\x80\xaf", fffd(3)},
        {"overlong 3-byte U+07FF", "\xe0\x9f\xbf", fffd(3)},
        {"overlong 4-byte", "\xf0\x8f\xbf\xbf", fffd(4)},
        {"surrogate U+D800", "\xed\xa0\x80", fffd(3)},
        {"surrogate U+DFFF", "\xed\xbf\xbf", fffd(3)},
        {"surrogate pair", "\xed\xa0\xbd\xed\xb8\x80", fffd(6)},
        {"above U+10FFFF", "\xf4\x90\x80\x80", fffd(4)},
        {"lead bytes F5 to FF", "\xf5\x80\x80\x80\xf8\xfe\xff", fffd(7)},
        {"2-byte cut short by ASCII", "\xc3" "A", kFffd + "A"},
        {"3-byte cut short by ASCII", "\xe2\x82" "A", fffd(2) + "A"},
        {"4-byte cut short by a lead byte", "\xf0\x9f\x98\xc3\xa9", fffd(3) + "\xc3\xa9"},
        {"3-byte cut short by a quote", "\xe2\x82\"", fffd(2) + "\\\""},
        {"invalid byte before a control byte", "\xff\x01", kFffd + "\\u0001"},
    };
    // Every case at each offset in two 8-byte blocks, with text after it or
    // at the string's end.
    for (const auto& c : cases) {
        // Checks the reference itself against the table, so that the random test below can rely on
        // it.
        ASSERT_EQ(reference_written(c.raw), c.written) << c.what;
        for (size_t offset = 0; offset <= 16; ++offset) {
            for (const std::string tail : {"", "0123456789"}) {
                const std::string pad(offset, 'p');
                const std::string raw = pad + c.raw + tail;
                const std::string written = written_item(raw);
                EXPECT_EQ(written, "\"" + pad + c.written + tail + "\"") << c.what << " at " << offset;
                nlohmann::json parsed;
                ASSERT_NO_THROW(parsed = nlohmann::json::parse(written)) << c.what << " at " << offset;
                // Only text that was kept whole can come back equal; a replaced byte is lost for
                // good.
                if (c.written == c.raw) {
                    EXPECT_EQ(parsed.get<std::string>(), raw) << c.what;
                }
            }
        }
    }
    // A key goes the same way.
    json_writer w;
    w.start_map();
    w.longlong_field("k\xff", 1);
    w.end_map();
    EXPECT_EQ(finish(w).str(), "{\"k" + kFffd + "\":1}");
}

TEST(JsonWriter, RandomBytesComeOutAsTheReferenceWritesThem) {
    // Strings biased towards the bytes where UTF-8 is decided, of every
    // length up to four blocks: the writer agrees with the reference and its
    // text always parses.
    const unsigned char kBytes[] = {'a', '"', '\\', 0x01, 0x1f, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf,
                                    0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
    // The fixed seed gives the same strings on each run, so a failure can be repeated.
    std::mt19937 rng(11);
    for (int round = 0; round < 20000; ++round) {
        const size_t len = rng() % 33;
        std::string raw(len, '\0');
        // About a quarter of the bytes are plain 'x', which leaves some stretches without anything
        // to escape or replace between the difficult bytes.
        for (char& ch : raw) ch = static_cast<char>(rng() % 4 == 0 ? 'x' : kBytes[rng() % sizeof kBytes]);
        const std::string written = written_item(raw);
        std::string want(1, '"');
        want += reference_written(raw);
        want += '"';
        ASSERT_EQ(written, want) << ::testing::PrintToString(raw);
        ASSERT_TRUE(nlohmann::json::accept(written)) << ::testing::PrintToString(raw);
    }
}
