/*
 * Checks the JSON that the exporter writes for an instance's cells, as one array text and as
 * separate object texts. Tests fill cells through the fixture's helpers, export at a chosen time,
 * and compare either the exact text, where order and number format matter, or the parsed document.
 * The delta tests turn on deltas before their first export, so the exports within one test build
 * on each other and their order counts. There a kept history shows as the difference to the
 * previous export, while a rebuilt one shows as a delta equal to the whole value and a
 * timestamp_ms_delta equal to timestamp_ms.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tallix/tallix.h"
#include "tallix/instance.h"
#include "test_util.h"

using nlohmann::json;
using test::dbl_tag;
using test::int_tag;
using test::str_tag;

namespace {

// The second argument is in microseconds, while the export writes milliseconds: at(1700000000,
// 250000) comes out as 1700000000250.
timeval at(long sec, long usec = 0) {
    timeval tv{};
    tv.tv_sec = sec;
    tv.tv_usec = usec;
    return tv;
}

// Gives each test its own instance and exporter, freed in TearDown, and wraps the C calls so that
// a test body reads as a list of cells and expected output.
class ExporterTest : public ::testing::Test {
protected:
    void SetUp() override {
        inst_ = tallix_new();
        exp_ = tallix_json_exporter_new();
        ASSERT_NE(inst_, nullptr);
        ASSERT_NE(exp_, nullptr);
    }
    void TearDown() override {
        tallix_json_exporter_free(exp_);
        tallix_free(inst_);
    }

    int cube(std::vector<tallix_tag> shared = {}) {
        // EXPECT rather than ASSERT here and in counter(): a fatal assertion returns without a
        // value and does not compile in a function that returns an int.
        int id = tallix_create_cube(inst_, shared.data(), shared.size(), SAMPLING_MODE_COMPREHENSIVE, 1000);
        EXPECT_GE(id, 0);
        return id;
    }
    int counter(const char* name) {
        int id = tallix_register_counter(inst_, name);
        EXPECT_GE(id, 0);
        return id;
    }
    // The tags are passed by value and live only for the call, but string tags still point at the
    // caller's characters. A failed ASSERT leaves this helper only, not the test that called it.
    void add(int cube_id, int metric, std::vector<tallix_tag> tags, int64_t v) {
        ASSERT_EQ(tallix_counter_incrby(inst_, cube_id, metric, tags.data(), tags.size(), v), TX_OK);
    }
    void set(int cube_id, int metric, std::vector<tallix_tag> tags, int64_t v) {
        ASSERT_EQ(tallix_counter_set(inst_, cube_id, metric, tags.data(), tags.size(), v), TX_OK);
    }

    // The whole export as text ("<null>" for null); every text must be valid JSON.
    std::string text(timeval ts) {
        test::c_text out(tallix_json_exporter_export(exp_, inst_, ts));
        if (!out) return "<null>";
        std::string s(out.get());
        EXPECT_TRUE(json::accept(s)) << s;
        return s;
    }
    // A null export becomes a null json. text() has by then recorded a failure for any text that
    // is not valid JSON, so the test is marked even before the parse below throws.
    json parsed(timeval ts) {
        std::string s = text(ts);
        return s == "<null>" ? json() : json::parse(s);
    }
    std::vector<std::string> texts(timeval ts) {
        char** arr = nullptr;
        // Deliberately not zero: if the export hands back no array, it must have set the count to
        // 0 itself for the check below to pass.
        size_t n = 99;
        tallix_json_exporter_export_array(exp_, inst_, ts, &arr, &n);
        std::vector<std::string> out;
        if (arr == nullptr) {
            EXPECT_EQ(n, 0u);
        }
        for (size_t i = 0; i < n; ++i) {
            out.emplace_back(arr[i]);
            EXPECT_TRUE(json::accept(out.back())) << out.back();
            // The text was copied into the vector above, so it can be released here; the array
            // holding the pointers is freed after the loop.
            std::free(arr[i]);
        }
        std::free(arr);
        return out;
    }

    tallix* inst_ = nullptr;
    tallix_json_exporter* exp_ = nullptr;
};

// The object of the export whose "tags" equal `tags`.
json object_with_tags(const json& doc, const json& tags) {
    for (const auto& o : doc)
        if (o["tags"] == tags) return o;
    // The failure is recorded and an empty object returned, so that a lookup of "fields" in the
    // result gives null and the caller's comparison fails as well.
    ADD_FAILURE() << "no object with tags " << tags.dump() << " in " << doc.dump();
    return json::object();
}

}  // namespace

// Compares raw text, since parsing would hide the order of members. The cell's own tags come
// before the cube's shared ones, the name is "-" until one is set, and the array form holds the
// same objects without brackets or commas.
TEST_F(ExporterTest, ObjectLayoutFieldOrderAndArrayForm) {
    int c = cube({str_tag("region", "eu")});
    int bytes = counter("bytes");
    add(c, bytes, {int_tag("port", 443)}, 1500);

    const char* object =
        R"({"name":"-","tags":{"port":443,"region":"eu"},"fields":{"bytes":1500},"timestamp_ms":1700000000250})";
    EXPECT_EQ(text(at(1700000000, 250000)), std::string("[") + object + "]");
    EXPECT_EQ(texts(at(1700000000, 250000)), std::vector<std::string>{object});
}

TEST_F(ExporterTest, ExampleLineWithHyperLogLogBlob) {
    int c = cube({str_tag("region", "eu")});
    int bytes = counter("bytes");
    int users = tallix_register_hll(inst_, "users", 10);
    // The sketch is the second metric registered, after bytes with id 0, which is also why it
    // follows bytes in the expected fields.
    ASSERT_EQ(users, 1);
    add(c, bytes, {int_tag("port", 443)}, 1500);
    tallix_tag port = int_tag("port", 443);
    for (const char* k : {"ann", "bob", "cy"})
        ASSERT_EQ(tallix_hll_add(inst_, c, users, &port, 1, k, std::strlen(k)), TX_OK);
    tallix_tag_list cell{&port, 1};
    char* blob_raw = nullptr;
    size_t blob_size = 0;
    // Fetches the same cell's blob by query, so the export can be compared with it character by
    // character without a blob written into the test.
    tallix_get_serialized_blob(inst_, c, users, &cell, &blob_raw, &blob_size);
    test::c_text blob(blob_raw);
    ASSERT_NE(blob, nullptr);
    const std::string b(blob.get(), blob_size);

    const std::string line = text(at(1700000000, 250000));
    EXPECT_EQ(line, R"([{"name":"-","tags":{"port":443,"region":"eu"},"fields":{"bytes":1500,"users":")" + b +
                        R"("},"timestamp_ms":1700000000250}])");
    // The blob in the text reads back as the cell's estimate.
    const std::string exported = json::parse(line)[0]["fields"]["users"];
    double estimate = 0;
    ASSERT_EQ(tallix_hll_get(inst_, c, users, &cell, &estimate), TX_OK);
    // Exact equality of doubles is intended: both estimates come from the same sketch contents,
    // once directly and once through the exported text.
    EXPECT_EQ(tallix_hll_base64_to_count(exported.c_str()), estimate);

    // Deltas are turned on after an export has already been made. The next one still counts from
    // zero, giving the full 1500 and the full timestamp, because the export above ran with deltas
    // off. The delta field follows all plain fields.
    tallix_json_exporter_enable_delta(exp_);
    EXPECT_EQ(text(at(1700000000, 250000)),
              R"([{"name":"-","tags":{"port":443,"region":"eu"},"fields":{"bytes":1500,"users":")" + b +
                  R"(","bytes_delta":1500},"timestamp_ms":1700000000250,"timestamp_ms_delta":1700000000250}])");
}

TEST_F(ExporterTest, EmptyTagsPartialFieldsAndOrder) {
    int c0 = cube();
    int c1 = cube({int_tag("shard", 7)});
    int a = counter("a");
    int b = counter("b");
    // The calls are out of order on purpose. Objects must come out by cube, c0 before c1, then by
    // the cell's first use; fields follow the order of registration, so {i: 2} gives a before b
    // although b was written first.
    add(c1, b, {str_tag("k", "y")}, 5);
    add(c1, a, {str_tag("k", "x")}, 4);
    add(c0, a, {}, 1);
    add(c0, b, {int_tag("i", 2)}, 2);
    add(c0, a, {int_tag("i", 2)}, 3);

    EXPECT_EQ(text(at(1)),
              "["
              R"({"name":"-","tags":{},"fields":{"a":1},"timestamp_ms":1000},)"
              R"({"name":"-","tags":{"i":2},"fields":{"a":3,"b":2},"timestamp_ms":1000},)"
              R"({"name":"-","tags":{"k":"y","shard":7},"fields":{"b":5},"timestamp_ms":1000},)"
              R"({"name":"-","tags":{"k":"x","shard":7},"fields":{"a":4},"timestamp_ms":1000})"
              "]");
}

TEST_F(ExporterTest, NothingToExportIsNull) {
    EXPECT_EQ(text(at(1)), "<null>");  // no cubes
    EXPECT_TRUE(texts(at(1)).empty());
    int c0 = cube();
    int c1 = cube({int_tag("s", 1)});
    EXPECT_EQ(text(at(1)), "<null>");  // cubes without cells
    int a = counter("a");
    add(c0, a, {int_tag("x", 1)}, 1);
    add(c1, a, {int_tag("x", 1)}, 1);
    // Removes the cells but keeps the cubes and the metric: c0 and a are used again below with
    // their old ids.
    tallix_reset(inst_);
    EXPECT_EQ(text(at(1)), "<null>");  // cubes with metrics but no cells
    EXPECT_TRUE(texts(at(1)).empty());

    // The last cube has metrics but no cells: the others come out unaffected.
    add(c0, a, {int_tag("x", 2)}, 9);
    EXPECT_EQ(text(at(1)), R"([{"name":"-","tags":{"x":2},"fields":{"a":9},"timestamp_ms":1000}])");

    EXPECT_EQ(tallix_json_exporter_export(nullptr, inst_, at(1)), nullptr);
    EXPECT_EQ(tallix_json_exporter_export(exp_, nullptr, at(1)), nullptr);
    // Any pointer that is not null will do; it is never followed. It lets the check below see that
    // the call itself stored null.
    char** arr = reinterpret_cast<char**>(&arr);
    size_t n = 7;
    tallix_json_exporter_export_array(exp_, nullptr, at(1), &arr, &n);
    EXPECT_EQ(arr, nullptr);
    EXPECT_EQ(n, 0u);
    // With nowhere to put the array the call must simply return; there is no result to check.
    tallix_json_exporter_export_array(exp_, inst_, at(1), nullptr, &n);
}

TEST_F(ExporterTest, TagValueFormats) {
    int c = cube({dbl_tag("ratio", 0.5)});
    int a = counter("a");
    // Doubles are written with two decimals, so 2 becomes 2.00 and 0.5 becomes 0.50. JSON has no
    // NaN, so that tag becomes null. An empty string and negative integers are ordinary values.
    add(c, a, {int_tag("i", -3), dbl_tag("d", 2), dbl_tag("n", std::nan("")), str_tag("s", "")}, -7);
    EXPECT_EQ(text(at(0)),
              R"([{"name":"-","tags":{"i":-3,"d":2.00,"n":null,"s":"","ratio":0.50},"fields":{"a":-7},"timestamp_ms":0}])");
}

TEST_F(ExporterTest, KeysAndValuesAreEscaped) {
    int c = cube({str_tag("sh\"ared", "a\\b")});
    int m = counter("we\"ird\n");
    // Written without escaping, this value would close its own string and add an "admin" member to
    // the tags object. Comparing the parsed tags shows that it stays one value.
    const char* evil = R"(x","admin":"1)";
    add(c, m, {str_tag("user", evil)}, 1);
    tallix_json_exporter_set_name(exp_, "my\tname");
    json doc = parsed(at(0));
    ASSERT_EQ(doc.size(), 1u);
    EXPECT_EQ(doc[0]["name"], "my\tname");
    EXPECT_EQ(doc[0]["tags"], (json{{"user", evil}, {"sh\"ared", "a\\b"}}));
    EXPECT_EQ(doc[0]["fields"], (json{{"we\"ird\n", 1}}));
}

TEST_F(ExporterTest, InvalidUtf8IsReplacedAndValidUtf8Kept) {
    // Invalid bytes in every place a caller's text reaches: a cell's tag name
    // and value, a shared tag, a metric name (and its delta field's name), the
    // exporter's name and a global tag. Each invalid byte becomes one U+FFFD.
    const std::string f = "\xef\xbf\xbd";
    // One stray byte, an overlong form, a surrogate, a code point above U+10FFFF and a sequence
    // cut short: 1, 2, 3, 4 and 2 invalid bytes. The literal is split because a hex escape would
    // otherwise swallow the letters b to e as further digits.
    const std::string bad = "a\xff" "b\xc0\xaf" "c\xed\xa0\x80" "d\xf4\x90\x80\x80" "e\xe2\x82";
    const std::string fixed = "a" + f + "b" + f + f + "c" + f + f + f + "d" + f + f + f + f + "e" + f + f;
    const std::string good = "caf\xc3\xa9 \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x98\x80";
    auto s = [](const std::string& a, const std::string& b) { return a + b; };
    // Named strings rather than temporaries: the tags made below hold pointers from c_str(), which
    // must stay valid until the calls that take them are done.
    const std::string shared_key = s("s", bad), shared_value = s(good, bad), tag_key = s("t", bad),
                      metric = s("m", bad), name = s("n", bad), global_key = s("g", bad),
                      global_value = s(bad, good);
    int c = cube({str_tag(shared_key.c_str(), shared_value.c_str())});
    int m = counter(metric.c_str());
    int g = counter(good.c_str());
    const std::vector<tallix_tag> tags = {str_tag(tag_key.c_str(), bad.c_str()), str_tag(good.c_str(), good.c_str())};
    add(c, m, tags, 1);
    add(c, g, tags, 2);
    tallix_json_exporter_set_name(exp_, name.c_str());
    tallix_tag global[] = {str_tag(global_key.c_str(), global_value.c_str())};
    tallix_json_exporter_set_global_tag(exp_, global, 1);
    tallix_json_exporter_enable_delta(exp_);

    // text() and texts() check that every text parses strictly.
    const std::string line = text(at(1));
    // Looks in the raw text, since after parsing an escaped character and one written directly are
    // the same.
    EXPECT_NE(line.find(s(s("\"", good), "\"")), std::string::npos) << line;  // valid UTF-8 as it stands
    const json want_tags = {{s("t", fixed), fixed}, {good, good}, {s("s", fixed), s(good, fixed)},
                            {s("g", fixed), s(fixed, good)}};
    const json want_fields = {{s("m", fixed), 1}, {good, 2}, {s(s("m", fixed), "_delta"), 1}, {s(good, "_delta"), 2}};
    json doc = json::parse(line);
    ASSERT_EQ(doc.size(), 1u);
    EXPECT_EQ(doc[0]["name"], s("n", fixed));
    EXPECT_EQ(doc[0]["tags"], want_tags);
    EXPECT_EQ(doc[0]["fields"], want_fields);
    // The array form takes the same strings, so its tags must be repaired in the same way.
    const std::vector<std::string> objects = texts(at(2));
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(json::parse(objects[0])["tags"], want_tags);
}

TEST_F(ExporterTest, NameAndGlobalTags) {
    int c = cube({int_tag("s", 1)});
    int a = counter("a");
    add(c, a, {int_tag("x", 1)}, 1);
    add(c, a, {int_tag("x", 2)}, 2);
    const std::string plain = text(at(0));

    tallix_json_exporter_set_global_tag(exp_, nullptr, 0);  // an empty list changes nothing
    EXPECT_EQ(text(at(0)), plain);

    tallix_tag first[] = {str_tag("host", "h1")};
    tallix_json_exporter_set_global_tag(exp_, first, 1);
    // Replaces the first list instead of adding to it, so host no longer appears. The tag s is
    // also a shared tag of the cube; both are written, which only the text comparison can show, as
    // a parsed object keeps one value per key.
    tallix_tag second[] = {str_tag("dc", "west"), int_tag("s", 9)};
    tallix_json_exporter_set_global_tag(exp_, second, 2);
    tallix_json_exporter_set_name(exp_, "svc");
    EXPECT_EQ(text(at(0)),
              "["
              R"({"name":"svc","tags":{"x":1,"s":1,"dc":"west","s":9},"fields":{"a":1},"timestamp_ms":0},)"
              R"({"name":"svc","tags":{"x":2,"s":1,"dc":"west","s":9},"fields":{"a":2},"timestamp_ms":0})"
              "]");

    // Invalid global tags are refused and leave the list as it was.
    tallix_tag bad[] = {str_tag(nullptr, "v")};
    tallix_json_exporter_set_global_tag(exp_, bad, 1);
    // A null list with a count above zero is refused, unlike the null list with count 0 above,
    // which is a valid empty list. Either way the list from before stays.
    tallix_json_exporter_set_global_tag(exp_, nullptr, 3);
    EXPECT_NE(text(at(0)).find(R"("dc":"west","s":9})"), std::string::npos);

    // The exporter keeps copies.
    std::string name = "temp";
    tallix_json_exporter_set_name(exp_, name.c_str());
    // Overwrites the string that was passed in. An exporter that had kept the pointer would not go
    // on showing "temp".
    name = "gone";
    EXPECT_EQ(parsed(at(0))[0]["name"], "temp");
}

// The export walks a cube's cells by id. In a top-K cube, members come and
// go (evictions, a merge rebuilding the member set, members admitted after
// the ids ran out under ids that evicted members held): every object must
// still carry exactly the values that a query by its own tags gives, and the
// objects must be exactly the cells the cube lists.
TEST_F(ExporterTest, TopkCubeObjectsCarryTheValuesOfTheirOwnTags) {
    const int hits = counter("hits");
    const int bytes = counter("bytes");
    const tallix_tag shared = str_tag("pool", "edge");
    // K is 4, far below the 40 names used, so that members are pushed out again and again.
    const int topk = tallix_create_cube(inst_, &shared, 1, SAMPLING_MODE_TOPK, 4);
    ASSERT_GE(topk, 0);
    std::vector<std::string> names;
    for (int i = 0; i < 40; ++i) names.push_back(test::numbered("client-", i));
    // The results are not checked, since a refused key is expected here. Bytes always get 100
    // times the weight of hits, so a value that ended up in the wrong cell or metric stands out.
    auto record = [&](tallix* t, int i, int64_t weight) {
        // Keys the cube does not take are refused.
        const tallix_tag tag = str_tag("client", names[size_t(i)].c_str());
        tallix_counter_incrby(t, topk, hits, &tag, 1, weight);
        tallix_counter_incrby(t, topk, bytes, &tag, 1, 100 * weight);
    };
    // Takes the cube's own list of cells as the reference, then compares each exported object with
    // separate queries for its tags. It runs after each stage, so SCOPED_TRACE names the stage in
    // a failure.
    auto check = [&](const char* stage, timeval ts) {
        SCOPED_TRACE(stage);
        tallix_tag_list* cells = nullptr;
        size_t n_cells = 0;
        tallix_get_cells_used_by_cube(inst_, topk, &cells, &n_cells);
        std::vector<std::string> listed;
        for (size_t c = 0; c < n_cells; ++c) {
            ASSERT_EQ(cells[c].n_tag, 1u);
            // Copies the name, because the list that owns the characters is freed right after the
            // loop.
            listed.emplace_back(cells[c].tag[0].value_str);
        }
        tallix_tag_list_arr_free(cells, n_cells);
        EXPECT_GE(listed.size(), 2u);
        // Every member is listed.
        EXPECT_EQ(tallix_get_used_sampling(inst_, topk), int(listed.size()));

        const json doc = parsed(ts);
        std::vector<std::string> exported;
        for (const auto& o : doc) {
            ASSERT_EQ(o["tags"]["pool"], "edge");
            const std::string name = o["tags"]["client"];
            exported.push_back(name);
            const tallix_tag tag = str_tag("client", name.c_str());
            const tallix_tag_list one = {const_cast<tallix_tag*>(&tag), 1};
            for (const auto& [metric, field] : {std::pair{hits, "hits"}, std::pair{bytes, "bytes"}}) {
                int64_t v = 0;
                // The fallback of -1 stands for a missing field. Only positive weights are added,
                // so it cannot be mistaken for a real value. A metric that the query does not find
                // must be missing from the object too.
                if (tallix_counter_get(inst_, topk, metric, &one, &v) == TX_OK)
                    EXPECT_EQ(o["fields"].value(field, int64_t{-1}), v) << name << " " << field;
                else
                    EXPECT_FALSE(o["fields"].contains(field)) << name << " " << field;
            }
        }
        // Compares the vectors as they are, so the order must agree as well as the set of names.
        EXPECT_EQ(exported, listed);
    };

    // Churn among 12 keys: members are evicted and others take new ids.
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 12; ++i) record(inst_, i, 1 + (i * 7 + round) % 5);
    check("after evictions", at(1));

    test::instance_ptr fork(tallix_fork(inst_));
    ASSERT_NE(fork, nullptr);
    // Gives keys 0, 3, 6 and 9 a weight of 9 in the fork only, so the merge brings in counts that
    // the original does not have and can change which keys are members.
    for (int i = 0; i < 12; i += 3) record(fork.get(), i, 9);
    ASSERT_EQ(tallix_merge(inst_, fork.get()), TX_OK);
    check("after a merge", at(2));

    // More admissions than the cube has ids for (it gives out 8 x K in turn
    // between resets): each newcomer outweighs the lightest member, and once
    // the ids have run out it takes one that an evicted member held.
    const tx::cell_manager& cm = *tx::cube_at(*inst_, topk)->cell_manager;
    // The weights rise from 120 for client 12 to 390 for client 39, well above those of the
    // earlier stages, so later newcomers keep pushing out earlier ones.
    for (int i = 12; i < 40; ++i) record(inst_, i, 10 * i);
    // 8 x 4 = 32 ids. Without this check the stage could pass without any id having been used
    // again.
    ASSERT_EQ(cm.next_cell_id, 32) << "the ids are meant to have run out";
    check("after the ids ran out", at(3));
    // The members are the last four newcomers, with their own values only.
    const json doc = parsed(at(4));
    ASSERT_EQ(doc.size(), 4u);
    // Exact totals: client 36 must show 360 hits and 36000 bytes. Anything left over from the
    // evicted member that held the id before would make them larger.
    for (int i = 36; i < 40; ++i) {
        const auto o = std::find_if(doc.begin(), doc.end(),
                                    [&](const json& x) { return x["tags"]["client"] == names[size_t(i)]; });
        ASSERT_NE(o, doc.end()) << names[size_t(i)];
        EXPECT_EQ((*o)["fields"]["hits"], 10 * i);
        EXPECT_EQ((*o)["fields"]["bytes"], 1000 * i);
    }
}

TEST_F(ExporterTest, UnchangedInstanceExportsIdentically) {
    int c = cube({str_tag("r", "eu")});
    int a = counter("a");
    int b = counter("b");
    // 50 increments over 7 cells. Since 2 and 7 share no factor, each cell gets both counters,
    // some cells receiving b first and others a first.
    for (int i = 0; i < 50; ++i) add(c, i % 2 ? a : b, {int_tag("i", i % 7)}, i);
    const std::string first = text(at(100));
    const std::string second = text(at(200));
    auto strip = [](std::string s, const std::string& from, const std::string& to) {
        // Goes on searching behind the inserted text, so the loop ends even if the replacement
        // contains what is searched for.
        for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size()))
            s.replace(p, from.size(), to);
        return s;
    };
    // The raw texts must differ, or the comparison with the timestamps replaced would show
    // nothing.
    EXPECT_NE(first, second);
    EXPECT_EQ(strip(first, "\"timestamp_ms\":100000", "T"), strip(second, "\"timestamp_ms\":200000", "T"));
    EXPECT_EQ(texts(at(5)), texts(at(5)));
}

TEST_F(ExporterTest, TimestampInMilliseconds) {
    int c = cube();
    int a = counter("a");
    add(c, a, {}, 1);
    // Microseconds are cut off, not rounded: 999999 adds 999 ms and 999 adds none. A time before
    // 1970 gives a negative number, so -1 s is -1000.
    const struct {
        long sec, usec;
        long long ms;
    } cases[] = {{1, 999999, 1999}, {0, 0, 0}, {1700000000, 250000, 1700000000250}, {0, 999, 0}, {-1, 0, -1000}};
    for (const auto& k : cases) EXPECT_EQ(parsed(at(k.sec, k.usec))[0]["timestamp_ms"], k.ms) << k.sec;
}

// ---------------------------------------------------------------- delta output

class DeltaTest : public ExporterTest {
protected:
    // The base SetUp must run first, as it creates the exporter and the instance used here. bytes
    // is registered before pkts, which sets the order of fields in the expected texts.
    void SetUp() override {
        ExporterTest::SetUp();
        tallix_json_exporter_enable_delta(exp_);
        c_ = cube({str_tag("r", "eu")});
        bytes_ = counter("bytes");
        pkts_ = counter("pkts");
    }
    // "fields" of the cell tagged port = p (with the cube's shared tag).
    json fields_of(const json& doc, long long port) {
        return object_with_tags(doc, json{{"port", port}, {"r", "eu"}})["fields"];
    }
    int c_ = -1, bytes_ = -1, pkts_ = -1;
};

TEST_F(DeltaTest, FirstAndLaterExports) {
    add(c_, bytes_, {int_tag("port", 443)}, 1500);
    EXPECT_EQ(text(at(1700000000, 250000)),
              R"([{"name":"-","tags":{"port":443,"r":"eu"},"fields":{"bytes":1500,"bytes_delta":1500},)"
              R"("timestamp_ms":1700000000250,"timestamp_ms_delta":1700000000250}])");

    // Raises a known cell from 1500 to 1800, for a delta of 300. The new cell below has no
    // previous value, so its delta is its whole value of 5.
    add(c_, bytes_, {int_tag("port", 443)}, 300);
    add(c_, bytes_, {int_tag("port", 80)}, 5);  // a cell seen for the first time
    json doc = parsed(at(1700000010, 250000));
    ASSERT_EQ(doc.size(), 2u);
    EXPECT_EQ(fields_of(doc, 443), (json{{"bytes", 1800}, {"bytes_delta", 300}}));
    EXPECT_EQ(fields_of(doc, 80), (json{{"bytes", 5}, {"bytes_delta", 5}}));
    // The time delta belongs to the export and not to the cell: the new cell reports the 10 s
    // since the last export too.
    for (const auto& o : doc) EXPECT_EQ(o["timestamp_ms_delta"], 10000);

    // Unchanged: zero deltas.
    doc = parsed(at(1700000011, 250000));
    EXPECT_EQ(fields_of(doc, 443)["bytes_delta"], 0);
    EXPECT_EQ(doc[0]["timestamp_ms_delta"], 1000);
}

TEST_F(DeltaTest, EachCounterAgainstItsOwnPreviousValue) {
    add(c_, bytes_, {int_tag("port", 1)}, 100);
    add(c_, pkts_, {int_tag("port", 1)}, 10);
    (void)text(at(1));
    add(c_, bytes_, {int_tag("port", 1)}, 50);
    add(c_, pkts_, {int_tag("port", 1)}, 1);
    EXPECT_EQ(fields_of(parsed(at(2)), 1), (json{{"bytes", 150}, {"pkts", 11}, {"bytes_delta", 50}, {"pkts_delta", 1}}));
    set(c_, bytes_, {int_tag("port", 1)}, 20);  // lowered: negative delta
    add(c_, pkts_, {int_tag("port", 1)}, 4);
    // bytes goes from 150 to 20, a delta of -130, while pkts goes from 11 to 15. A mix-up of the
    // two previous values would give other numbers in both fields.
    EXPECT_EQ(fields_of(parsed(at(3)), 1), (json{{"bytes", 20}, {"pkts", 15}, {"bytes_delta", -130}, {"pkts_delta", 4}}));
}

TEST_F(DeltaTest, DeltasWrapInSixtyFourBits) {
    set(c_, bytes_, {int_tag("port", 1)}, INT64_MIN);
    (void)text(at(1));
    set(c_, bytes_, {int_tag("port", 1)}, INT64_MAX);
    // The true difference is 2^64 - 1, which does not fit in a signed 64-bit number; taken modulo
    // 2^64 it is -1.
    EXPECT_EQ(fields_of(parsed(at(2)), 1)["bytes_delta"], -1);
}

TEST_F(DeltaTest, ExportWithoutObjectsKeepsTimestamp) {
    add(c_, bytes_, {int_tag("port", 1)}, 1);
    EXPECT_EQ(parsed(at(10))[0]["timestamp_ms_delta"], 10000);
    tallix_tag shared = str_tag("r", "us");
    // Only its creation matters. It gets no cells, so the export still has a single object and [0]
    // remains the cell with port 1.
    int other = tallix_create_cube(inst_, &shared, 1, SAMPLING_MODE_COMPREHENSIVE, 10);
    ASSERT_GE(other, 0);
    // The new cube rebuilds the history; the export after it counts from 0 again.
    EXPECT_EQ(parsed(at(20))[0]["timestamp_ms_delta"], 20000);

    tallix_reset(inst_);
    EXPECT_EQ(text(at(30)), "<null>");  // rebuilt, but no objects: ts stays 0
    EXPECT_EQ(text(at(35)), "<null>");  // not rebuilt, no objects: ts still 0
    add(c_, bytes_, {int_tag("port", 1)}, 7);
    // The exports at 30 s and 35 s gave no objects and so did not move the base time: the delta is
    // 40 s - 0, not 40 s - 35 s.
    json doc = parsed(at(40));
    EXPECT_EQ(doc[0]["timestamp_ms_delta"], 40000);
    EXPECT_EQ(fields_of(doc, 1)["bytes_delta"], 7);

    // The export at 40 s had an object and became the base, so this one reports 45 - 40 = 5 s.
    EXPECT_EQ(parsed(at(45))[0]["timestamp_ms_delta"], 5000);
    tallix_reset(inst_);
    add(c_, bytes_, {int_tag("port", 1)}, 3);
    doc = parsed(at(50));
    EXPECT_EQ(doc[0]["timestamp_ms_delta"], 50000);  // rebuilt after the reset
    EXPECT_EQ(fields_of(doc, 1)["bytes_delta"], 3);
}

TEST_F(DeltaTest, RebuildTriggers) {
    add(c_, bytes_, {int_tag("port", 1)}, 100);
    // One change made between two exports, and whether it must throw the history away. Steps run
    // in order on the same exporter, so a case such as "same name again" depends on the step
    // before it.
    struct step {
        const char* what;
        std::function<void()> change;
        bool rebuilds;
    };
    tallix_tag g1[] = {str_tag("host", "a")};
    // A separate array with equal contents, so the case passes only if the tags are compared by
    // value and not by the address of the list.
    tallix_tag g1_again[] = {str_tag("host", "a")};
    tallix_tag g2[] = {str_tag("host", "b")};
    // NaN is not equal to itself under ==. The step "NaN tag kept" makes sure that an unchanged
    // NaN tag is not taken for a new one at each export.
    tallix_tag gnan[] = {dbl_tag("ratio", std::nan(""))};
    const std::vector<step> steps = {
        {"nothing", [] {}, false},
        {"name set", [this] { tallix_json_exporter_set_name(exp_, "svc"); }, true},
        {"same name again", [this] { tallix_json_exporter_set_name(exp_, "svc"); }, false},
        {"global tags set", [&] { tallix_json_exporter_set_global_tag(exp_, g1, 1); }, true},
        {"equal global tags", [&] { tallix_json_exporter_set_global_tag(exp_, g1_again, 1); }, false},
        {"other global tags", [&] { tallix_json_exporter_set_global_tag(exp_, g2, 1); }, true},
        {"NaN global tag", [&] { tallix_json_exporter_set_global_tag(exp_, gnan, 1); }, true},
        {"NaN tag kept", [] {}, false},
        {"cube created",
         [this] {
             // The cube never gets a cell, so each export still has exactly one object. It takes
             // id 1, as c_ is cube 0, and the next step destroys it by that id.
             tallix_tag s = int_tag("z", 1);
             EXPECT_GE(tallix_create_cube(inst_, &s, 1, SAMPLING_MODE_COMPREHENSIVE, 10), 0);
         },
         true},
        {"cube destroyed", [this] { EXPECT_EQ(tallix_destroy_cube(inst_, 1), TX_OK); }, true},
        {"nothing again", [] {}, false},
    };
    // Delivers the value 100 at 1 s, the base against which the first step is measured.
    json doc = parsed(at(1));
    int64_t sec = 1;
    for (const auto& s : steps) {
        // Adding 1 in each step keeps the two outcomes apart. "nothing" leaves 101 at 2 s with
        // delta 1 and 1000 ms; "name set" leaves 102 at 3 s, where the rebuild gives delta 102 and
        // 3000 ms.
        add(c_, bytes_, {int_tag("port", 1)}, 1);
        s.change();
        ++sec;
        doc = parsed(at(sec));
        ASSERT_EQ(doc.size(), 1u) << s.what;
        int64_t value = doc[0]["fields"]["bytes"];
        EXPECT_EQ(doc[0]["fields"]["bytes_delta"], s.rebuilds ? value : 1) << s.what;
        EXPECT_EQ(doc[0]["timestamp_ms_delta"], s.rebuilds ? sec * 1000 : 1000) << s.what;
    }
}

TEST_F(DeltaTest, CreatedOrDestroyedCubeRebuildsWithoutGlobalTags) {
    add(c_, bytes_, {int_tag("port", 1)}, 100);
    tallix_tag s = int_tag("z", 1);
    int extra = tallix_create_cube(inst_, &s, 1, SAMPLING_MODE_COMPREHENSIVE, 10);
    ASSERT_GE(extra, 0);
    (void)text(at(1));
    EXPECT_EQ(tallix_destroy_cube(inst_, extra), TX_OK);
    // The count stays at 100 for the whole test, so a delta of 100 means rebuilt and 0 means kept.
    // The last export, with no change before it, is the one that must give 0.
    EXPECT_EQ(fields_of(parsed(at(2)), 1)["bytes_delta"], 100);
    EXPECT_GE(tallix_create_cube(inst_, &s, 1, SAMPLING_MODE_COMPREHENSIVE, 10), 0);  // same slot, new version
    EXPECT_EQ(fields_of(parsed(at(3)), 1)["bytes_delta"], 100);
    EXPECT_EQ(fields_of(parsed(at(4)), 1)["bytes_delta"], 0);
}

TEST_F(DeltaTest, OtherCubesWithTheSameVersionsRebuild) {
    // Cube 0 is c_. Bring the slots to cubes {0, 1} with versions {0, 1}.
    auto create = [this](long long z) {
        tallix_tag s = int_tag("z", z);
        return tallix_create_cube(inst_, &s, 1, SAMPLING_MODE_COMPREHENSIVE, 10);
    };
    // Slot 1 is filled twice, by create(1) and create(2), to bring it to version 1. Slot 2 is
    // filled once by create(3) and emptied, so that the next cube placed there will have version
    // 1.
    ASSERT_EQ(create(1), 1);
    ASSERT_EQ(tallix_destroy_cube(inst_, 1), TX_OK);
    ASSERT_EQ(create(2), 1);
    ASSERT_EQ(create(3), 2);
    ASSERT_EQ(tallix_destroy_cube(inst_, 2), TX_OK);
    add(c_, bytes_, {int_tag("port", 1)}, 5);
    (void)text(at(1));
    // Now cubes {0, 2}, again with versions {0, 1}: other cubes all the same.
    ASSERT_EQ(tallix_destroy_cube(inst_, 1), TX_OK);
    // Takes the free slot 1 so that the following cube has to go to slot 2; it is then destroyed
    // again, leaving cubes 0 and 2.
    ASSERT_EQ(create(4), 1);
    ASSERT_EQ(create(5), 2);
    ASSERT_EQ(tallix_destroy_cube(inst_, 1), TX_OK);
    ASSERT_EQ(tallix_get_cube_version(inst_, 2), 1);
    json doc = parsed(at(2));
    EXPECT_EQ(doc[0]["timestamp_ms_delta"], 2000);
    // The counter did not change, so a history wrongly kept would give a delta of 0 here and a
    // time delta of 1000.
    EXPECT_EQ(fields_of(doc, 1)["bytes_delta"], 5);
}

TEST_F(DeltaTest, EqualTagsTextsInDifferentCubesKeepTheirOwnValues) {
    // A cell tagged a = 1 in a cube without shared tags, and a cell without
    // tags in a cube whose only shared tag is a = 1: the same tags text.
    int plain = cube();
    tallix_tag a1 = int_tag("a", 1);
    int shared = tallix_create_cube(inst_, &a1, 1, SAMPLING_MODE_COMPREHENSIVE, 10);
    ASSERT_GE(shared, 0);
    add(plain, bytes_, {int_tag("a", 1)}, 10);
    add(shared, bytes_, {}, 1000);
    json doc = parsed(at(1));
    ASSERT_EQ(doc.size(), 2u);
    // Confirms the premise: the tags cannot tell the two cells apart. A history looked up by tags
    // text alone would subtract one cell's value from the other's.
    EXPECT_EQ(doc[0]["tags"], doc[1]["tags"]);
    EXPECT_EQ(doc[0]["fields"], (json{{"bytes", 10}, {"bytes_delta", 10}}));
    EXPECT_EQ(doc[1]["fields"], (json{{"bytes", 1000}, {"bytes_delta", 1000}}));
    add(plain, bytes_, {int_tag("a", 1)}, 1);
    add(shared, bytes_, {}, 2);
    doc = parsed(at(2));
    EXPECT_EQ(doc[0]["fields"], (json{{"bytes", 11}, {"bytes_delta", 1}}));
    EXPECT_EQ(doc[1]["fields"], (json{{"bytes", 1002}, {"bytes_delta", 2}}));
}

TEST_F(DeltaTest, CellsWhoseTagsAreWrittenAlikeKeepTheirOwnValues) {
    // Distinct cells of one cube whose tags the export writes alike: doubles
    // equal to two decimals, and NaNs (two payloads and a sign) and the
    // infinities, all written as null.
    const double inf = std::numeric_limits<double>::infinity();
    const double nans[] = {std::nan(""), std::nan("7"), std::copysign(std::nan(""), -1.0)};
    // Guards the setup: if the library gave the same bits for these NaNs, they would not be
    // distinct cells and the test would lose its point.
    ASSERT_NE(std::bit_cast<uint64_t>(nans[0]), std::bit_cast<uint64_t>(nans[1]));
    ASSERT_NE(std::bit_cast<uint64_t>(nans[0]), std::bit_cast<uint64_t>(nans[2]));
    // The first two are both written as 1.00 and the other five as null, which makes seven cells
    // but only two different tags texts.
    const double values[] = {1.001, 1.004, nans[0], nans[1], nans[2], inf, -inf};
    constexpr size_t n = std::size(values);
    auto cell = [&](size_t k) { return std::vector<tallix_tag>{dbl_tag("x", values[k])}; };
    std::vector<int64_t> total(n, 0);
    // Each export: the increments since the previous one, then the deltas.
    const std::vector<std::vector<int64_t>> steps = {
        {10, 20, 30, 40, 50, 60, 70}, {1, 0, 0, 5, 0, 0, 3}, {0, 0, 0, 0, 0, 0, 0}, {0, 7, 2, 0, 9, 4, 0}};
    for (size_t e = 0; e < steps.size(); ++e) {
        for (size_t k = 0; k < n; ++k) {
            // A zero step leaves the cell untouched instead of adding 0. The first step has no
            // zeros, so it creates all seven cells in the order of values, which the index k into
            // the document relies on.
            if (steps[e][k] != 0) add(c_, bytes_, cell(k), steps[e][k]);
            total[k] += steps[e][k];
        }
        const json doc = parsed(at(long(e) + 1));
        ASSERT_EQ(doc.size(), n);
        for (size_t k = 0; k < n; ++k) {  // the cells in creation order
            // Cells 0 and 1 must match the tags of cell 0, and cells 2 to 6 those of cell 2.
            EXPECT_EQ(doc[k]["tags"], doc[k < 2 ? 0 : 2]["tags"]) << k;
            EXPECT_EQ(doc[k]["fields"], (json{{"bytes", total[k]}, {"bytes_delta", steps[e][k]}}))
                << "export " << e << ", cell " << k;
        }
    }
    // Lowered in one of them only: a negative delta there alone.
    set(c_, bytes_, cell(3), 1);
    // Cell 3 had reached 40 + 5 = 45, so setting it to 1 gives a delta of 1 - 45 = -44. The six
    // cells written like it or beside it must stay at 0.
    const json doc = parsed(at(9));
    for (size_t k = 0; k < n; ++k)
        EXPECT_EQ(doc[k]["fields"]["bytes_delta"], k == 3 ? 1 - total[3] : 0) << k;
}

TEST_F(DeltaTest, OnlyCountersGetDeltas) {
    int users = tallix_register_hll(inst_, "users", 8);
    int lat = tallix_register_hist(inst_, "lat", 1, 1000, 2);
    ASSERT_GE(users, 0);
    ASSERT_GE(lat, 0);
    tallix_tag port = int_tag("port", 1);
    // The cell starts with a sketch and a histogram but no counter, so that the first export shows
    // what happens when there is nothing to take a delta of.
    ASSERT_EQ(tallix_hll_add(inst_, c_, users, &port, 1, "k", 1), TX_OK);
    for (int64_t v : {10, 10, 20}) ASSERT_EQ(tallix_hist_record(inst_, c_, lat, &port, 1, v), TX_OK);
    json doc = parsed(at(1));
    ASSERT_EQ(doc.size(), 1u);
    json f = fields_of(doc, 1);
    ASSERT_EQ(f.size(), 2u) << f.dump();  // a cell without counters gets no delta field
    EXPECT_TRUE(f["users"].is_string());
    const std::string lat_blob = f["lat"];
    // Decodes the exported text to show that it is a usable histogram holding the three recorded
    // values. The decoded copy belongs to the caller and is freed below.
    hdr_histogram* h = tallix_histogram_base64_decode(lat_blob.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(tallix_histogram_value_total_count(h), 3);
    tallix_histogram_free(h);
    // The time delta is written even though no field of the object has a delta.
    EXPECT_EQ(doc[0]["timestamp_ms_delta"], 1000);

    add(c_, bytes_, {int_tag("port", 1)}, 5);
    ASSERT_EQ(tallix_hist_record(inst_, c_, lat, &port, 1, 30), TX_OK);
    const std::string line = text(at(2));
    doc = json::parse(line);
    const std::string users_blob = doc[0]["fields"]["users"];
    const std::string lat_now = doc[0]["fields"]["lat"];
    // Checked as text for the order: bytes was registered first and leads although it was written
    // last, and its delta follows the blobs. The sketch and the histogram get no delta field.
    EXPECT_NE(line.find(R"("fields":{"bytes":5,"users":")" + users_blob + R"(","lat":")" + lat_now +
                        R"(","bytes_delta":5})"),
              std::string::npos)
        << line;
    EXPECT_EQ(users_blob, f["users"]);
    EXPECT_NE(lat_now, lat_blob);  // histograms are exported whole every time
}

TEST_F(DeltaTest, ExportArrayKeepsHistoryToo) {
    add(c_, bytes_, {int_tag("port", 1)}, 4);
    EXPECT_EQ(texts(at(1)).size(), 1u);
    add(c_, bytes_, {int_tag("port", 1)}, 6);
    // The total is 10 now; the delta of 6 and the 2000 ms show that the first array export at 1 s
    // was recorded as the base.
    std::vector<std::string> out = texts(at(3));
    ASSERT_EQ(out.size(), 1u);
    json o = json::parse(out[0]);
    EXPECT_EQ(o["fields"]["bytes_delta"], 6);
    EXPECT_EQ(o["timestamp_ms_delta"], 2000);
}

// Calls with a null exporter, instance or record array do nothing, and leave
// an exporter's name, global tags and delta history as they were.
TEST_F(DeltaTest, NullHandlesAndArgumentsAreIgnored) {
    tallix_json_exporter_set_name(exp_, "svc");
    tallix_tag host = str_tag("host", "h1");
    tallix_json_exporter_set_global_tag(exp_, &host, 1);
    add(c_, bytes_, {int_tag("port", 1)}, 4);
    EXPECT_EQ(text(at(1)), R"([{"name":"svc","tags":{"port":1,"r":"eu","host":"h1"},)"
                           R"("fields":{"bytes":4,"bytes_delta":4},"timestamp_ms":1000,"timestamp_ms_delta":1000}])");

    tallix_json_exporter_set_name(nullptr, "x");
    tallix_json_exporter_set_global_tag(nullptr, &host, 1);
    tallix_json_exporter_enable_delta(nullptr);
    tallix_json_exporter_update_history(nullptr, inst_);
    tallix_json_exporter_update_history(exp_, nullptr);
    // The counts of 3 and 2 come with null arrays, so a call that trusted the count would read
    // through a null pointer.
    tallix_json_exporter_write_global_tags(nullptr, nullptr, 3);
    tallix_json_exporter_write_global_tags(exp_, nullptr, 3);
    tallix_json_exporter_write_delta(nullptr, nullptr, 3);
    tallix_json_exporter_write_delta(exp_, nullptr, 2);
    tallix_json_exporter_free(nullptr);
    EXPECT_EQ(tallix_json_exporter_export(nullptr, inst_, at(2)), nullptr);
    EXPECT_EQ(tallix_json_exporter_export(exp_, nullptr, at(2)), nullptr);
    // A stray non-null pointer that is never followed; the call must overwrite it with null and
    // the count with 0, even without an exporter.
    char** arr = reinterpret_cast<char**>(&host);
    size_t n = 9;
    tallix_json_exporter_export_array(nullptr, inst_, at(2), &arr, &n);
    EXPECT_EQ(arr, nullptr);
    EXPECT_EQ(n, 0u);
    tallix_json_exporter_enable_delta(exp_);  // once on, stays on with its history

    // The deltas run from the export at 1 s: nothing above touched the history.
    add(c_, bytes_, {int_tag("port", 1)}, 6);
    // 10 - 4 = 6 and 3000 - 1000 = 2000 show that the base is still the export at 1 s. The name
    // and the host tag must have survived the ignored calls as well.
    EXPECT_EQ(text(at(3)), R"([{"name":"svc","tags":{"port":1,"r":"eu","host":"h1"},)"
                           R"("fields":{"bytes":10,"bytes_delta":6},"timestamp_ms":3000,"timestamp_ms_delta":2000}])");
}
