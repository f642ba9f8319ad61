// Every control byte (0x00 to 0x1F) in every position of the writer's
// eight-byte scan and of the byte loop after it, through each kind of key and
// value the writer writes and through a whole export (tag names and values,
// metric names, the exporter's name, global tags). The expected text comes
// from the escaping rule written out below, not from the writer; every text
// must parse as JSON and give the original bytes back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "tallix/tallix.h"
#include "test_util.h"
#include "utils/very_fast_json_writer.h"

using nlohmann::json;
using test::str_tag;
using tx::json_writer;

namespace {

// The rule: the short escapes for quote, backslash, backspace, form feed,
// line feed, carriage return and tab; \u00xx (lower-case hex) for every other
// byte below 0x20; every other byte as it stands.
std::string escaped(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: {
                const auto u = static_cast<unsigned char>(c);
                if (u < 0x20) {
                    out += "\\u00";
                    out += kHex[u >> 4];
                    out += kHex[u & 0xF];
                } else {
                    out += c;
                }
            }
        }
    }
    return out;
}
std::string in_quotes(std::string_view s) {
    std::string out(1, '"');
    out += escaped(s);
    out += '"';
    return out;
}

// Whole characters of one to four bytes, filling text around a control byte.
constexpr std::string_view kAscii[] = {"a", "b", "c", "d", "e", "f", "g"};
constexpr std::string_view kUtf8[] = {"\xc3\xa9", "k", "\xe2\x82\xac", "\xf0\x9d\x84\x9e", "z"};

// Exactly n bytes of whole characters from the list (ASCII letters make up
// what a longer character would overrun), starting at character `first`.
template <size_t N>
std::string filler(const std::string_view (&chars)[N], size_t n, size_t first) {
    std::string s;
    for (size_t i = first; s.size() < n; ++i) {
        const std::string_view c = chars[i % N];
        if (s.size() + c.size() <= n) s += c;
        else s += 'x';
    }
    return s;
}

// A string of `len` bytes holding the byte b at `pos`, the rest whole
// characters of the list.
template <size_t N>
std::string with_byte_at(const std::string_view (&chars)[N], size_t len, size_t pos, char b) {
    return filler(chars, pos, 0) + b + filler(chars, len - pos - 1, pos);
}

// Lengths from one byte to four blocks and a tail: the byte falls in every
// position of a whole block, of the blocks after it and of the tail.
constexpr size_t kMaxLength = 35;

std::string finished(json_writer& w) {
    size_t len = 0;
    char* p = w.release(&len);
    std::string s = p == nullptr ? std::string("<null>") : std::string(p, len);
    std::free(p);
    return s;
}

// One string through every kind of item the writer writes: the text must be
// the rule's, and parsed as the inside of an object it must give s back.
void check_through_writer(const std::string& s) {
    const std::string q = in_quotes(s);
    json_writer inner;
    inner.str_field("k", s.data(), s.size());
    const struct {
        const char* what;
        std::function<void(json_writer&)> write;
        std::string text;
        json value;
    } items[] = {
        {"string field", [&](json_writer& w) { w.str_field(s, s.data(), s.size()); }, q + ":" + q, s},
        {"integer field", [&](json_writer& w) { w.longlong_field(s, -7); }, q + ":-7", -7},
        {"double field", [&](json_writer& w) { w.double_field(s, 0.5); }, q + ":0.50", 0.5},
        {"null field", [&](json_writer& w) { w.null_field(s); }, q + ":null", nullptr},
        {"object item", [&](json_writer& w) { w.object_item(s, inner); }, q + ":{\"k\":" + q + "}", json{{"k", s}}},
    };
    for (const auto& item : items) {
        json_writer w;
        item.write(w);
        const std::string text = finished(w);
        ASSERT_EQ(text, item.text) << item.what;
        const json doc = json::parse("{" + text + "}", nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << item.what << ": " << text;
        ASSERT_EQ(doc.size(), 1u) << item.what << ": " << text;
        ASSERT_EQ(doc.begin().key(), s) << item.what;
        ASSERT_EQ(doc.begin().value(), item.value) << item.what;
    }
}

TEST(JsonEscape, EveryControlByteInEveryPositionThroughTheWriter) {
    for (int b = 0; b < 0x20; ++b) {
        for (size_t len = 1; len <= kMaxLength; ++len) {
            for (size_t pos = 0; pos < len; ++pos) {
                SCOPED_TRACE("byte " + std::to_string(b) + " at " + std::to_string(pos) + " of " + std::to_string(len));
                ASSERT_NO_FATAL_FAILURE(check_through_writer(with_byte_at(kAscii, len, pos, char(b))));
                ASSERT_NO_FATAL_FAILURE(check_through_writer(with_byte_at(kUtf8, len, pos, char(b))));
            }
        }
    }
}

// The string item alone, from every alignment of its first byte in memory,
// with the other escaped bytes beside the control byte and after it.
TEST(JsonEscape, StringItemsFromEveryAlignment) {
    std::vector<std::string> cases;
    for (int b = 0; b < 0x20; ++b) {
        for (size_t len : {8u, 13u, 16u, 23u}) {
            for (size_t pos = 0; pos < len; ++pos) {
                std::string s = with_byte_at(kAscii, len, pos, char(b));
                cases.push_back(s);
                s[(pos + 5) % len] = "\"\\\x1f\x10"[pos % 4];  // a second byte to escape
                cases.push_back(s);
            }
        }
    }
    std::string all;  // every control byte in a row, then the same rotated by each position
    for (int b = 0; b < 0x20; ++b) all += char(b);
    for (size_t r = 0; r < 8; ++r) cases.push_back(all.substr(r) + all.substr(0, r));

    alignas(8) char buffer[64 + 8];
    for (const std::string& s : cases) {
        for (size_t offset = 0; offset < 8; ++offset) {
            char* at = buffer + offset;
            s.copy(at, s.size());
            json_writer w;
            w.str_item(at, s.size());
            const std::string text(w.text());
            ASSERT_EQ(text, in_quotes(s)) << "offset " << offset;
            ASSERT_EQ(json::parse(text).get<std::string>(), s) << "offset " << offset;
        }
    }
}

// What a whole export makes of control bytes in the names and values it
// writes. NUL cannot reach it (the names and values are C strings).
class ExportEscape : public ::testing::Test {
protected:
    std::string export_text(const tallix* t, const tallix_json_exporter* e) {
        timeval ts{};
        test::c_text out(tallix_json_exporter_export(e, t, ts));
        EXPECT_NE(out, nullptr);
        return out ? std::string(out.get()) : std::string();
    }
};

TEST_F(ExportEscape, TagNamesTagValuesAndMetricNames) {
    for (int b = 1; b < 0x20; ++b) {
        SCOPED_TRACE("byte " + std::to_string(b));
        // One cell per string: its tag's name and value and its metric's name
        // are that string; strings of one block and a tail, and of two blocks.
        std::vector<std::string> strings;
        for (size_t len : {13u, 16u})
            for (size_t pos = 0; pos < len; ++pos) strings.push_back(with_byte_at(kUtf8, len, pos, char(b)));

        test::instance_ptr t = test::make_instance();
        ASSERT_NE(t, nullptr);
        const int cube = tallix_create_cube(t.get(), nullptr, 0, SAMPLING_MODE_COMPREHENSIVE, 1000);
        ASSERT_GE(cube, 0);
        for (size_t i = 0; i < strings.size(); ++i) {
            const char* s = strings[i].c_str();
            const int m = tallix_register_counter(t.get(), s);
            ASSERT_GE(m, 0);
            tallix_tag tag = str_tag(s, s);
            ASSERT_EQ(tallix_counter_incrby(t.get(), cube, m, &tag, 1, int64_t(i) + 1), TX_OK);
        }
        tallix_json_exporter* e = tallix_json_exporter_new();
        ASSERT_NE(e, nullptr);
        const std::string text = export_text(t.get(), e);
        tallix_json_exporter_free(e);

        for (size_t i = 0; i < strings.size(); ++i) {
            const std::string q = in_quotes(strings[i]);
            const std::string object = "{\"name\":\"-\",\"tags\":{" + q + ":" + q + "},\"fields\":{" + q + ":" +
                                       std::to_string(i + 1) + "},\"timestamp_ms\":0}";
            EXPECT_NE(text.find(object), std::string::npos) << object << "\nin " << text;
        }
        const json doc = json::parse(text, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << text;
        ASSERT_EQ(doc.size(), strings.size());
        for (const json& o : doc) {
            ASSERT_EQ(o["tags"].size(), 1u);
            const std::string& s = o["tags"].begin().key();
            EXPECT_EQ(o["tags"][s], s);
            EXPECT_EQ(o["fields"].size(), 1u);
            EXPECT_TRUE(o["fields"].contains(s));
        }
    }
}

TEST_F(ExportEscape, ExporterNameAndGlobalTags) {
    test::instance_ptr t = test::make_instance();
    ASSERT_NE(t, nullptr);
    const int cube = tallix_create_cube(t.get(), nullptr, 0, SAMPLING_MODE_COMPREHENSIVE, 10);
    const int m = tallix_register_counter(t.get(), "n");
    tallix_tag cell = str_tag("c", "v");
    ASSERT_EQ(tallix_counter_incrby(t.get(), cube, m, &cell, 1, 1), TX_OK);
    for (int b = 1; b < 0x20; ++b) {
        for (size_t pos = 0; pos < 13; ++pos) {
            const std::string s = with_byte_at(kAscii, 13, pos, char(b));
            SCOPED_TRACE("byte " + std::to_string(b) + " at " + std::to_string(pos));
            tallix_json_exporter* e = tallix_json_exporter_new();
            ASSERT_NE(e, nullptr);
            tallix_json_exporter_set_name(e, s.c_str());
            tallix_tag global = str_tag(s.c_str(), s.c_str());
            tallix_json_exporter_set_global_tag(e, &global, 1);
            const std::string text = export_text(t.get(), e);
            tallix_json_exporter_free(e);
            const std::string q = in_quotes(s);
            EXPECT_NE(text.find("{\"name\":" + q + ",\"tags\":{\"c\":\"v\"," + q + ":" + q + "}"), std::string::npos)
                << text;
            const json doc = json::parse(text, nullptr, false);
            ASSERT_FALSE(doc.is_discarded()) << text;
            ASSERT_EQ(doc.size(), 1u);
            EXPECT_EQ(doc[0]["name"], s);
            EXPECT_EQ(doc[0]["tags"], (json{{"c", "v"}, {s, s}}));
        }
    }
}

}  // namespace
