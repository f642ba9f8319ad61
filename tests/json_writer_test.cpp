#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "utils/very_fast_json_writer.h"

using tx::json_writer;

namespace {

struct c_text {
    char* p = nullptr;
    size_t len = 0;
    ~c_text() { std::free(p); }
    std::string str() const { return p ? std::string(p, len) : std::string("<null>"); }
};

c_text finish(json_writer& w) {
    c_text t;
    tx::json_writer_finish(std::move(w), &t.p, &t.len);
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
        tx::json_writer_longlong_field(w, "a", 1);
        tx::json_writer_str_field(w, "b", "x", 1);
        c_text t = finish(w);
        EXPECT_EQ(t.str(), R"("a":1,"b":"x")");
        EXPECT_EQ(t.len, 13u);
        EXPECT_EQ(t.p[t.len], '\0');
    }
    {
        json_writer w;
        json_writer inner;
        tx::json_writer_start_map(w);
        tx::json_writer_str_field(w, "name", "-", 1);
        tx::json_writer_object_item(w, "tags", inner);
        tx::json_writer_longlong_field(w, "timestamp_ms", 5);
        tx::json_writer_end_map(w);
        EXPECT_EQ(finish(w).str(), R"({"name":"-","tags":{},"timestamp_ms":5})");
    }
    {
        // Nested maps, one of them empty: the trailing comma follows every closed map.
        json_writer w;
        json_writer inner;
        inner.longlong_field("x", -3);
        inner.str_field("y", "z", 1);
        w.start_map();
        w.object_item("o", inner);
        w.start_map();
        w.end_map();
        w.end_map();
        EXPECT_EQ(finish(w).str(), R"({"o":{"x":-3,"y":"z"},{}})");
    }
}

TEST(JsonWriter, EmptyMapIsAWholeObject) {
    json_writer w;
    w.start_map();
    w.end_map();
    EXPECT_EQ(finish(w).str(), "{}");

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
    w.longlong_field("v", std::numeric_limits<long long>::min());
    EXPECT_EQ(finish(w).str(), R"("v":-9223372036854775808)");
}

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
        char want[400];
        std::snprintf(want, sizeof want, "\"v\":%.2f", v);
        EXPECT_EQ(field_text(v), want) << v;
    }
}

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
        {"\x7f caf\xc3\xa9 \xff", "\x7f caf\xc3\xa9 \xff"},  // every other byte as it stands
        {"", ""},
    };
    for (const auto& c : cases) {
        json_writer w;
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
        EXPECT_LT(w.size(), w.capacity());
        EXPECT_EQ(w.c_str()[w.size()], '\0');
    }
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

TEST(JsonWriter, ClearedWriterReusesItsBuffer) {
    json_writer w;
    w.longlong_field("a", 1);
    w.clear();
    EXPECT_TRUE(w.empty());
    EXPECT_EQ(tx::json_writer_unwrap(w), nullptr);
    w.longlong_field("b", 2);
    EXPECT_EQ(finish(w).str(), R"("b":2)");
}
