// The C++ interface: tags, results, owning handles and every family of calls,
// checked against what the library itself reports.
#include <tallix/tallix.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// Declared by hand, as that file has no header. Linking it in puts two translation units with the
// C++ header into one program, so a non-inline function defined in the header would fail the link.
int hpp_alone_cells();  // tests/cpp/hpp_alone.cpp

namespace {

using namespace tallix4;
using namespace std::string_literals;
using json = nlohmann::json;

// Pins each enumerator to the number of its C code, so renumbering either side stops the build.
static_assert(static_cast<int>(errc::ok) == TX_OK && static_cast<int>(errc::failed) == TX_ERR_FAILED &&
              static_cast<int>(errc::null_handle) == TX_ERR_NULL_HANDLE &&
              static_cast<int>(errc::invalid_cube_id) == TX_ERR_INVALID_CUBE_ID &&
              static_cast<int>(errc::invalid_metric_id) == TX_ERR_INVALID_METRIC_ID &&
              static_cast<int>(errc::invalid_tag) == TX_ERR_INVALID_TAG &&
              static_cast<int>(errc::invalid_param) == TX_ERR_INVALID_PARAM &&
              static_cast<int>(errc::invalid_key) == TX_ERR_INVALID_KEY &&
              static_cast<int>(errc::busy) == TX_ERR_BUSY);
// Handles are move-only because a copy would be a second owner of the same C object. The nothrow
// move lets a vector of instances grow without a move that could fail halfway.
static_assert(!std::is_copy_constructible_v<instance> && std::is_nothrow_move_constructible_v<instance>);
static_assert(!std::is_copy_constructible_v<exporter> && std::is_nothrow_move_constructible_v<exporter>);
static_assert(!std::is_copy_constructible_v<histogram_blob>);
// Typed metric ids select the operation: a histogram id does not count.
static_assert(!std::is_invocable_v<decltype(&instance::incr), instance&, cube, histogram, tags_view, std::int64_t>);

// These three helpers build the expected tags. Integers and doubles have separate ones because 1
// and 1.0 name different cells.
owned_tag s(std::string k, std::string v) { return {std::move(k), std::move(v)}; }
owned_tag i(std::string k, std::int64_t v) { return {std::move(k), v}; }
owned_tag d(std::string k, double v) { return {std::move(k), v}; }

// A fresh instance with one comprehensive cube and one metric of each type.
struct Service : ::testing::Test {
    // Must stay the first member: the cube and metrics below are created through it, in
    // declaration order, which also fixes the order in which metric lists report them.
    instance inst = instance::create().value();
    cube web = inst.create_cube({{"service", "web"}}).value();
    counter requests = inst.register_counter("requests").value();
    hll users = inst.register_hll("users", 12).value();
    histogram latency = inst.register_histogram("latency_us", 1, 1000, 3).value();
};

// The function records once into a cell with nine tags and once into the cell without tags, then
// sums both counts: 1 + 1. It returns -1 if a recording is refused.
TEST(CppApi, HeaderCompilesAloneWithStrictWarnings) { EXPECT_EQ(hpp_alone_cells(), 2); }

TEST(CppApi, ResultsCarryTheValueOrTheLibraryCode) {
    const result<std::string> good("text"s);
    EXPECT_TRUE(good.ok());
    EXPECT_EQ(good.value(), "text");
    EXPECT_EQ(good->size(), 4u);

    const result<std::string> bad(errc::invalid_tag);
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.error(), errc::invalid_tag);
    EXPECT_EQ(bad.value_or("fallback"), "fallback");
    EXPECT_EQ(*bad, "");  // the unchecked read: a value-initialised T

    // value() never passes an error off as a value: every form throws the code.
    const auto code_thrown = [](auto&& read) -> std::optional<errc> {
        // The value read is dropped: only the thrown code counts, and nullopt means that nothing
        // was thrown.
        try {
            (void)read();
        } catch (const tallix4::error& e) {
            // The exception's text must be the same as what message() gives for its code.
            EXPECT_STREQ(e.what(), message(e.code()).data());
            return e.code();
        }
        return std::nullopt;
    };
    result<std::int64_t> count(errc::null_handle);
    // The next three reads take value() on a const result, a non-const one and a temporary, since
    // each may pick its own overload.
    EXPECT_EQ(code_thrown([&] { return bad.value(); }), errc::invalid_tag);
    EXPECT_EQ(code_thrown([&] { return count.value(); }), errc::null_handle);
    EXPECT_EQ(code_thrown([] { return result<std::vector<int>>(errc::failed).value(); }), errc::failed);
    EXPECT_EQ(count.value_or(-1), -1);
    static_assert(noexcept(count.value_or(-1)));
    // The result of a failed call, read with value(), throws the call's code.
    const instance none;
    // The error made inside cubes() has to survive the trip through the result into the exception.
    EXPECT_EQ(code_thrown([&] { return none.cubes().value(); }), errc::null_handle);
    EXPECT_EQ(code_thrown([&] { return instance::create().value().get() != nullptr; }), std::nullopt);

    // A temporary result hands its value out by value.
    std::vector<int> seen;
    // The temporary result may be gone before the loop body runs. A reference into it would
    // dangle, whereas a vector returned by value is kept alive by the range-for itself.
    for (int x : result<std::vector<int>>(std::vector<int>{1, 2, 3}).value()) seen.push_back(x);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));

    EXPECT_TRUE(status().ok());
    EXPECT_EQ(status(errc::failed).error(), errc::failed);
    // value() of a status yields nothing, so the lambda returns a dummy 0 to give code_thrown
    // something to read.
    EXPECT_EQ(code_thrown([] { status().value(); return 0; }), std::nullopt);
    EXPECT_EQ(code_thrown([] { status(errc::invalid_key).value(); return 0; }), errc::invalid_key);
    EXPECT_EQ(message(errc::invalid_key), "invalid key");
}

TEST_F(Service, TagsFromLiteralsStringsAndViewsNameTheSameCell) {
    const std::string path = "/login";
    const std::string buffer = "endpoint=/login;status";  // views into it are not zero-terminated
    // The view covers the eight bytes of endpoint and is followed by an equals sign, not a zero.
    // Code reading on to a terminator would take the rest of the buffer into the key and name
    // another cell.
    const std::string_view key_view = std::string_view(buffer).substr(0, 8);
    const std::string_view path_view = std::string_view(buffer).substr(9, 6);

    ASSERT_TRUE(inst.incr(web, requests, {{"endpoint", "/login"}, {"status", 200}}));
    // The status is an int, a long and a 16-bit unsigned in turn; all three must become the same
    // integer tag.
    ASSERT_TRUE(inst.incr(web, requests, {{"endpoint", path}, {"status", 200L}}));
    ASSERT_TRUE(inst.incr(web, requests, {{key_view, path_view}, {"status", std::uint16_t{200}}}, 5));
    const std::vector<tag> kept{{"endpoint", path}, {"status", 200}};
    ASSERT_TRUE(inst.incr(web, requests, kept));

    const cell expected{s("endpoint", "/login"), i("status", 200)};
    EXPECT_THAT(inst.cells(web).value(), ::testing::ElementsAre(expected));
    // One cell received all four calls: 1 + 1 + 5 + 1 = 8.
    EXPECT_EQ(inst.get(web, requests, expected).value(), 8);
    EXPECT_EQ(inst.get(web, requests, kept).value(), 8);
}

TEST_F(Service, TagValuesKeepTheirTypes) {
    // Narrower types are widened: the float 0.5f is exactly 0.5 as a double, and true becomes the
    // integer 1.
    ASSERT_TRUE(inst.incr(web, requests, {{"ratio", 0.5}, {"half", 0.5f}, {"neg", -3}, {"max", INT64_MAX}, {"on", true}}));
    ASSERT_TRUE(inst.incr(web, requests, {{"ratio", 1}}));  // an integer 1 is another cell than 1.0
    ASSERT_TRUE(inst.incr(web, requests, {{"ratio", 1.0}}));
    // ElementsAre also checks order: cells come back in the order they were first recorded, and
    // tags in the order given.
    EXPECT_THAT(inst.cells(web).value(),
                ::testing::ElementsAre(cell{d("ratio", 0.5), d("half", 0.5), i("neg", -3), i("max", INT64_MAX), i("on", 1)},
                                       cell{i("ratio", 1)}, cell{d("ratio", 1.0)}));
}

// Tags that a C string cannot carry, or a value a long long cannot hold,
// would otherwise name some other cell: they are refused and record nothing.
TEST_F(Service, MalformedTagsAreRefusedEverywhere) {
    // The s suffix keeps all three bytes; a plain literal turned into a string would stop at the
    // zero and leave just a.
    const std::string zero_value = "a\0b"s;
    const std::string zero_key = "end\0point"s;
    const std::string_view zero_view(zero_value);
    // A typed null pointer selects the C string constructor of the tag, the path a caller's unset
    // char pointer would take.
    const char* null_text = nullptr;
    // The last case has a good tag before the bad one, so a check that looked at the first tag
    // alone would not pass.
    const std::vector<std::pair<const char*, std::vector<tag>>> cases = {
        {"zero byte in a string value", {{"endpoint", zero_value}}},
        {"zero byte in a key", {{zero_key, "/"}}},
        {"zero byte in a view", {{"endpoint", zero_view}}},
        {"null key", {{null_text, 1}}},
        {"null value", {{"endpoint", null_text}}},
        {"unsigned beyond long long", {{"id", std::numeric_limits<std::uint64_t>::max()}}},
        {"second tag bad", {{"endpoint", "/"}, {"endpoint", zero_value}}},
    };
    for (const auto& [what, tags] : cases) {
        SCOPED_TRACE(what);
        // Recording, reading and cube calls are each tried, because a check missing in one of them
        // would let a shortened tag through there.
        EXPECT_EQ(inst.incr(web, requests, tags).error(), errc::invalid_tag);
        EXPECT_EQ(inst.set(web, requests, tags, 1).error(), errc::invalid_tag);
        EXPECT_EQ(inst.add(web, users, tags, "u1").error(), errc::invalid_tag);
        EXPECT_EQ(inst.record(web, latency, tags, 1).error(), errc::invalid_tag);
        EXPECT_EQ(inst.get(web, requests, tags).error(), errc::invalid_tag);
        EXPECT_EQ(inst.create_cube(tags).error(), errc::invalid_tag);
        EXPECT_EQ(inst.find_cube(tags).error(), errc::invalid_tag);
    }
    // The refused calls must leave nothing behind: no cell, no metric marked as used, and no cube
    // besides the fixture's own.
    EXPECT_TRUE(inst.cells(web).value().empty());
    EXPECT_TRUE(inst.metrics_used_by(web).value().empty());
    EXPECT_EQ(inst.cubes().value().size(), 1u);
    // The refused value and its prefix stay apart: "a" is a cell of its own.
    ASSERT_TRUE(inst.incr(web, requests, {{"endpoint", "a"}}));
    // Had the value been cut at its zero byte, this lookup would find the cell a just recorded and
    // succeed.
    EXPECT_EQ(inst.get(web, requests, {{"endpoint", zero_value}}).error(), errc::invalid_tag);
}

// Past the stack buffers the tag array and the copied views go to the heap.
TEST_F(Service, ManyTagsAndLongViewsRoundTrip) {
    // Each pair is a number of tags and a value length. The shapes include no tags at all, empty
    // values, 16 and 17 tags on either side of the stack array, and values too long for the stack
    // buffer.
    const std::vector<std::pair<std::size_t, std::size_t>> shapes = {
        {0, 0}, {1, 0}, {1, 511}, {16, 20}, {17, 1}, {3, 600}, {40, 100}, {2, 5000}};
    // Long enough that substr never shortens a value: the longest slice starts at 1 and takes 5001
    // bytes.
    const std::string source(6000, 'x');
    for (const auto& [n_tags, length] : shapes) {
        SCOPED_TRACE(std::to_string(n_tags) + " tags of " + std::to_string(length) + " bytes");
        // Clears the cell of the previous shape, so the list below holds exactly one.
        inst.reset();
        std::vector<std::string> keys;
        // All keys are stored before any view is taken. Growing the vector moves its strings, and
        // a short string keeps its characters inside itself, so an earlier view would point at
        // freed memory.
        for (std::size_t k = 0; k < n_tags; ++k) keys.push_back(std::to_string(k) + "k");
        std::vector<tag> tags;
        cell expected;
        for (std::size_t k = 0; k < n_tags; ++k) {
            // Views of different lengths, none zero-terminated.
            const std::string_view value = std::string_view(source).substr(k, length + k % 3);
            tags.emplace_back(std::string_view(keys[k]), value);
            expected.push_back(s(keys[k], std::string(value)));
        }
        ASSERT_TRUE(inst.incr(web, requests, tags, 3));
        // The listed tags own their text, so this compares the full bytes and not the borrowed
        // views.
        EXPECT_THAT(inst.cells(web).value(), ::testing::ElementsAre(expected));
        EXPECT_EQ(inst.get(web, requests, expected).value(), 3);
    }
}

TEST(CppApi, EmptyHandlesAnswerNullHandle) {
    instance moved = instance::create().value();
    // Stays alive through the test as a valid source for merge and calibrate, so that null_handle
    // there can only come from the empty target.
    const instance taken = std::move(moved);
    ASSERT_TRUE(taken);
    instance none;
    for (instance* inst : {&moved, &none}) {  // moved from, and default
        EXPECT_FALSE(*inst);
        // Zero is a well-formed id, and the handle is checked before any id is looked up.
        const cube c{0};
        const counter m{0};
        EXPECT_EQ(inst->fork().error(), errc::null_handle);
        EXPECT_EQ(inst->set_random_seed(1).error(), errc::null_handle);
        EXPECT_EQ(inst->use_process_random().error(), errc::null_handle);
        EXPECT_EQ(inst->merge(taken).error(), errc::null_handle);
        EXPECT_EQ(inst->calibrate(taken).error(), errc::null_handle);
        EXPECT_EQ(inst->create_cube({}).error(), errc::null_handle);
        EXPECT_EQ(inst->create_top_k_cube({}, 2, m).error(), errc::null_handle);
        EXPECT_EQ(inst->find_cube({}).error(), errc::null_handle);
        EXPECT_EQ(inst->destroy_cube(c).error(), errc::null_handle);
        EXPECT_EQ(inst->cube_version(c).error(), errc::null_handle);
        EXPECT_EQ(inst->cubes().error(), errc::null_handle);
        EXPECT_EQ(inst->shared_tags(c).error(), errc::null_handle);
        EXPECT_EQ(inst->cell_count(c).error(), errc::null_handle);
        EXPECT_EQ(inst->register_counter("a").error(), errc::null_handle);
        EXPECT_EQ(inst->register_hll("b", 10).error(), errc::null_handle);
        EXPECT_EQ(inst->register_histogram("c", 1, 10, 2).error(), errc::null_handle);
        EXPECT_EQ(inst->metrics().error(), errc::null_handle);
        EXPECT_EQ(inst->metrics_used_by(c).error(), errc::null_handle);
        EXPECT_EQ(inst->metric_name(m).error(), errc::null_handle);
        EXPECT_EQ(inst->metric_type(m).error(), errc::null_handle);
        EXPECT_EQ(inst->incr(c, m, {}).error(), errc::null_handle);
        EXPECT_EQ(inst->get(c, m, {}).error(), errc::null_handle);
        EXPECT_EQ(inst->blob(c, m, {}).error(), errc::null_handle);
        EXPECT_EQ(inst->cells(c).error(), errc::null_handle);
        EXPECT_EQ(inst->cells(c, m).error(), errc::null_handle);
        // reset returns nothing and version has no error to give, so on an empty handle the one
        // does nothing and the other says 0.
        inst->reset();
        EXPECT_EQ(inst->version(), 0u);
    }
    exporter ex = exporter::create().value();
    EXPECT_EQ(ex.json(none, timeval{}).value(), "");  // an empty instance exports nothing
    EXPECT_TRUE(ex.json_objects(none, timeval{}).value().empty());
    exporter no_exporter;
    // An exporter without a handle is an error, unlike a live exporter given an empty instance,
    // which succeeds with no output.
    EXPECT_EQ(no_exporter.set_name("x").error(), errc::null_handle);
    EXPECT_EQ(no_exporter.enable_delta().error(), errc::null_handle);
    EXPECT_EQ(no_exporter.json(taken, timeval{}).error(), errc::null_handle);
}

TEST(CppApi, HandlesAdoptAndReleaseTheCInstance) {
    // The constructor takes ownership of the raw pointer, so nothing else here may free it.
    instance inst(tallix_new());
    ASSERT_TRUE(inst.register_counter("hits"));
    // After release the wrapper is empty and the caller owns the pointer; the C call below still
    // works because nothing was freed.
    tallix* raw = inst.release();
    EXPECT_FALSE(inst);
    EXPECT_STREQ(tallix_get_metric_name(raw, 0), "hits");
    instance again(raw);  // released again by its destructor
    EXPECT_EQ(again.metric_name(metric{0}).value(), "hits");

    // Move assignment releases what the target held.
    instance other = instance::create().value();
    other = std::move(again);
    // The pointer has moved on from again, which is now empty, so the instance is freed once, by
    // other.
    EXPECT_EQ(other.get(), raw);
}

TEST(CppApi, CubeRegistry) {
    instance inst = instance::create().value();
    const cube a = inst.create_cube({{"service", "web"}, {"shard", 3}, {"weight", 0.5}}).value();
    const cube b = inst.create_cube({}).value();
    // The whole tag list identifies a cube. Creating it a second time is refused with invalid_key,
    // and the list without tags is a key like the rest.
    EXPECT_EQ(inst.create_cube({{"service", "web"}, {"shard", 3}, {"weight", 0.5}}).error(), errc::invalid_key);
    EXPECT_EQ(inst.create_cube({}).error(), errc::invalid_key);
    // A top-k cube needs room for at least one cell, so a limit of 0 is refused.
    EXPECT_EQ(inst.create_cube({{"k", "v"}}, sampling::top_k, 0).error(), errc::invalid_param);

    EXPECT_EQ(inst.find_cube({{"service", "web"}, {"shard", 3}, {"weight", 0.5}}).value(), a);
    EXPECT_EQ(inst.find_cube({}).value(), b);
    // A lookup does not match on part of the tags: service alone is not the cube that also has
    // shard and weight.
    EXPECT_EQ(inst.find_cube({{"service", "web"}}).error(), errc::invalid_key);
    EXPECT_EQ(inst.cubes().value(), (std::vector<cube>{a, b}));
    EXPECT_EQ(inst.shared_tags(a).value(), (cell{s("service", "web"), i("shard", 3), d("weight", 0.5)}));
    EXPECT_TRUE(inst.shared_tags(b).value().empty());
    EXPECT_EQ(inst.cell_count(a).value(), 0u);

    ASSERT_TRUE(inst.destroy_cube(a));
    // A destroyed id is refused like an unknown one, yet its version can still be read and has
    // gone up to 1.
    EXPECT_EQ(inst.destroy_cube(a).error(), errc::invalid_cube_id);
    EXPECT_EQ(inst.cube_version(a).value(), 1u);
    EXPECT_EQ(inst.cubes().value(), (std::vector<cube>{b}));
    // Three kinds of bad id: a destroyed cube, a default-constructed one and a number that was
    // never given out.
    for (const cube bad : {a, cube{}, cube{57}}) {
        SCOPED_TRACE(bad.id);
        EXPECT_EQ(inst.cell_count(bad).error(), errc::invalid_cube_id);
        EXPECT_EQ(inst.shared_tags(bad).error(), errc::invalid_cube_id);
        EXPECT_EQ(inst.cells(bad).error(), errc::invalid_cube_id);
        EXPECT_EQ(inst.metrics_used_by(bad).error(), errc::invalid_cube_id);
    }
    const cube again = inst.create_cube({{"service", "api"}}).value();
    EXPECT_EQ(again, a);  // the lowest free slot, version kept
    // As ids are reused, the version is what tells the new cube from a cube that held the slot
    // before the destroy.
    EXPECT_EQ(inst.cube_version(again).value(), 1u);
}

TEST(CppApi, MetricRegistry) {
    instance inst = instance::create().value();
    const counter c = inst.register_counter("requests").value();
    const hll h = inst.register_hll("users", 14).value();
    const histogram g = inst.register_histogram("latency", 1, 1000000, 3).value();
    EXPECT_EQ(c.id, 0);
    EXPECT_EQ(h.id, 1);
    EXPECT_EQ(g.id, 2);
    // Typed ids convert to the plain metric, which is what the registry lists, in order of
    // registration.
    EXPECT_EQ(inst.metrics().value(), (std::vector<metric>{c, h, g}));
    EXPECT_EQ(inst.metric_name(h).value(), "users");
    EXPECT_EQ(inst.metric_type(c).value(), metric_kind::counter);
    EXPECT_EQ(inst.metric_type(h).value(), metric_kind::hll);
    EXPECT_EQ(inst.metric_type(g).value(), metric_kind::histogram);
    // Ids 0 to 2 exist, so 3 is the first past the end; a negative id must be caught as well.
    EXPECT_EQ(inst.metric_name(metric{3}).error(), errc::invalid_metric_id);
    EXPECT_EQ(inst.metric_type(metric{-1}).error(), errc::invalid_metric_id);

    // The calls are stored and run in the loop below, after the three valid registrations, because
    // the first case needs the name requests to be taken.
    struct refused {
        const char* what;
        std::function<errc()> call;
        errc code;
    };
    const std::string zero_name = "bad\0name"s;
    const std::vector<refused> cases = {
        {"same name, other type", [&] { return inst.register_hll("requests", 10).error(); }, errc::invalid_key},
        {"name with a zero byte", [&] { return inst.register_counter(zero_name).error(); }, errc::invalid_param},
        {"null name", [&] { return inst.register_counter(static_cast<const char*>(nullptr)).error(); }, errc::invalid_param},
        // 260 would reach the C call as precision 4 if it were narrowed.
        {"precision 260", [&] { return inst.register_hll("p260", 260).error(); }, errc::invalid_param},
        {"precision -1", [&] { return inst.register_hll("pneg", -1).error(); }, errc::invalid_param},
        {"precision 3", [&] { return inst.register_hll("p3", 3).error(); }, errc::invalid_param},
        {"lowest 0", [&] { return inst.register_histogram("h0", 0, 10, 3).error(); }, errc::invalid_param},
        {"6 figures", [&] { return inst.register_histogram("h6", 1, 10, 6).error(); }, errc::invalid_param},
    };
    for (const refused& r : cases) EXPECT_EQ(r.call(), r.code) << r.what;
    // None of the refused registrations may leave a metric behind.
    EXPECT_EQ(inst.metrics().value().size(), 3u);
}

TEST_F(Service, RecordingAndQueries) {
    const std::vector<tag> login{{"endpoint", "/login"}};
    ASSERT_TRUE(inst.incr(web, requests, login));
    ASSERT_TRUE(inst.incr(web, requests, login, 4));
    // The increment defaults to 1, so the two calls give 1 + 4.
    EXPECT_EQ(inst.get(web, requests, login).value(), 5);
    // set creates the cell when it is new, and a counter in this kind of cube may be negative.
    ASSERT_TRUE(inst.set(web, requests, {{"endpoint", "/"}}, -3));
    EXPECT_EQ(inst.get(web, requests, {{"endpoint", "/"}}).value(), -3);

    for (const char* u : {"ann", "bob", "ann", "cy"}) ASSERT_TRUE(inst.add(web, users, login, u));
    const int raw_id = 42;
    // An element can be any run of bytes, here the memory of an int, and need not be text.
    ASSERT_TRUE(inst.add(web, users, login, std::as_bytes(std::span(&raw_id, 1))));
    ASSERT_TRUE(inst.add(web, users, login, std::string_view()));  // the empty element
    // Five distinct elements: ann, bob, cy, the int's bytes and the empty one. The second ann adds
    // nothing.
    EXPECT_NEAR(inst.estimate(web, users, login).value(), 5.0, 0.5);

    for (const std::int64_t v : {10, 10, 10, 20}) ASSERT_TRUE(inst.record(web, latency, login, v));
    // A negative value is refused and must not disturb the percentiles that follow.
    EXPECT_EQ(inst.record(web, latency, login, -1).error(), errc::invalid_param);
    // Of the four values 10, 10, 10, 20, half lie at or below 10, while the full 100 percent reach
    // up to 20.
    EXPECT_EQ(inst.value_at_percentile(web, latency, login, 50).value(), 10);
    EXPECT_EQ(inst.value_at_percentile(web, latency, login, 100).value(), 20);
    EXPECT_EQ(inst.count_le_value(web, latency, login, 15).value(), 1);

    EXPECT_EQ(inst.metrics_used_by(web).value(), (std::vector<metric>{requests, users, latency}));
    EXPECT_EQ(inst.cells(web, requests).value(), (std::vector<cell>{{s("endpoint", "/login")}, {s("endpoint", "/")}}));
    // The cell for the root endpoint exists but never got a user, so it is left out when listing
    // by that metric.
    EXPECT_EQ(inst.cells(web, users).value(), (std::vector<cell>{{s("endpoint", "/login")}}));
    EXPECT_EQ(inst.cell_count(web).value(), 2u);

    // Errors name the library's reason.
    const cube other = inst.create_cube({{"service", "api"}}).value();
    EXPECT_EQ(inst.get(other, requests, login).error(), errc::invalid_metric_id);  // never recorded there
    EXPECT_EQ(inst.get(web, requests, {{"endpoint", "/none"}}).error(), errc::invalid_tag);
    EXPECT_EQ(inst.estimate(web, users, {{"endpoint", "/"}}).error(), errc::invalid_tag);  // cell without a sketch
    // An id can be wrapped in the wrong type by hand, which the compiler cannot see, so the
    // library checks the metric's kind at run time.
    EXPECT_EQ(inst.get(web, counter{users.id}, login).error(), errc::invalid_metric_id);
    EXPECT_EQ(inst.incr(cube{9}, requests, login).error(), errc::invalid_cube_id);
    EXPECT_EQ(inst.cells(web, metric{17}).error(), errc::invalid_metric_id);
    // Listing cells by a metric the cube has never seen succeeds with an empty list, while get on
    // the same pair is an error.
    EXPECT_TRUE(inst.cells(other, requests).value().empty());
}

TEST_F(Service, BlobsAreOwnedTextsThatTheDecodersRead) {
    const std::vector<tag> cell_tags{{"endpoint", "/"}};
    for (int u = 0; u < 300; ++u) ASSERT_TRUE(inst.add(web, users, cell_tags, "user" + std::to_string(u)));
    for (const std::int64_t v : {10, 10, 10, 20}) ASSERT_TRUE(inst.record(web, latency, cell_tags, v));
    ASSERT_TRUE(inst.incr(web, requests, cell_tags));

    const std::string users_blob = inst.blob(web, users, cell_tags).value();
    ASSERT_FALSE(users_blob.empty());
    EXPECT_TRUE(is_hll_blob(users_blob));
    // The estimate from the text must equal the live sketch's, so nothing is lost on the way out.
    EXPECT_DOUBLE_EQ(hll_blob_estimate(users_blob).value(), inst.estimate(web, users, cell_tags).value());

    const std::string latency_blob = inst.blob(web, latency, cell_tags).value();
    EXPECT_FALSE(is_hll_blob(latency_blob));
    const histogram_blob h = histogram_blob::decode(std::string_view(latency_blob)).value();
    ASSERT_TRUE(h);
    EXPECT_EQ(h.total_count(), 4);
    EXPECT_EQ(h.min(), 10);
    EXPECT_EQ(h.max(), 20);
    // Three times 10 and once 20 add up to 50, and 50 / 4 = 12.5.
    EXPECT_DOUBLE_EQ(h.mean(), 12.5);
    EXPECT_EQ(h.value_at_percentile(50), 10);
    EXPECT_EQ(h.count_le_value(15), 1);
    EXPECT_EQ(h.value_sum(), 30);

    EXPECT_EQ(inst.blob(web, requests, cell_tags).error(), errc::invalid_metric_id);  // counters have none
    EXPECT_EQ(inst.blob(web, users, {{"endpoint", "/x"}}).error(), errc::invalid_tag);
    EXPECT_EQ(inst.blob(cube{5}, users, cell_tags).error(), errc::invalid_cube_id);

    // Junk covers the empty text, a bare word, text with characters outside base64, a real blob
    // cut off after 20 characters and one with a zero byte. Both decoders must refuse each of them
    // without a partial result.
    for (const std::string& junk : {""s, "HIST"s, "not base64 !"s, latency_blob.substr(0, 20), "a\0b"s}) {
        SCOPED_TRACE(junk);
        EXPECT_EQ(histogram_blob::decode(junk).error(), errc::invalid_param);
        EXPECT_EQ(hll_blob_estimate(junk).error(), errc::invalid_param);
    }
    EXPECT_EQ(hll_blob_estimate("AQQAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA==").value(), 0.0);
    histogram_blob moved = histogram_blob::decode(latency_blob).value();
    const histogram_blob taken = std::move(moved);
    // Moving empties the source, so just one of the two objects releases the decoded histogram.
    EXPECT_FALSE(moved);
    EXPECT_EQ(taken.total_count(), 4);
}

TEST(CppApi, TopKCubeRanksByItsPrimaryCounter) {
    instance inst = instance::create().value();
    const counter hits = inst.register_counter("hits").value();
    const counter bytes = inst.register_counter("bytes").value();
    const histogram lat = inst.register_histogram("lat", 1, 100, 2).value();
    // The ranking needs a counter: the histogram's id exists but has the wrong kind, while 9 is
    // not registered, hence two different codes.
    EXPECT_EQ(inst.create_top_k_cube({{"view", "top"}}, 2, counter{lat.id}).error(), errc::invalid_param);
    EXPECT_EQ(inst.create_top_k_cube({{"view", "top"}}, 2, counter{9}).error(), errc::invalid_metric_id);
    EXPECT_TRUE(inst.cubes().value().empty());  // the refused calls created nothing

    const cube top = inst.create_top_k_cube({{"view", "top"}}, 2, hits).value();
    // This top-k cube refuses histogram recordings, even into a metric that is registered.
    EXPECT_EQ(inst.record(top, lat, {{"client", "a"}}, 1).error(), errc::invalid_param);
    // Two clients fit the limit of 2, so neither is pushed out and both counts can be checked
    // exactly.
    ASSERT_TRUE(inst.incr(top, hits, {{"client", "a"}}, 100));
    ASSERT_TRUE(inst.incr(top, hits, {{"client", "b"}}, 50));
    ASSERT_TRUE(inst.incr(top, bytes, {{"client", "b"}}, 7));
    // A top-k cube refuses negative increments, and a stays at 100.
    EXPECT_EQ(inst.incr(top, hits, {{"client", "a"}}, -1).error(), errc::invalid_param);
    EXPECT_EQ(inst.cell_count(top).value(), 2u);
    EXPECT_EQ(inst.get(top, hits, {{"client", "a"}}).value(), 100);
    EXPECT_EQ(inst.get(top, bytes, {{"client", "b"}}).value(), 7);
    const cube plain = inst.create_cube({}).value();
    // Only a top-k cube ranks its cells, so a plain one has no primary counter to set.
    EXPECT_EQ(inst.set_primary_metric(plain, hits).error(), errc::invalid_param);
}

// Seeded alike, two instances rank alike; the replicas of a seeded master
// draw streams of their own.
TEST(CppApi, SeededTopKCubesAreReproducible) {
    // Sets up its own counter and cube, so the instance passed in must not have them yet. It
    // returns the surviving cells with their counts in listing order, so a comparison covers order
    // as well as content.
    auto ranked = [](instance& inst) {
        const counter hits = inst.register_counter("hits").value();
        const cube top = inst.create_top_k_cube({{"view", "top"}}, 8, hits).value();
        std::mt19937 pick(1);  // keys of like weight, far more than the cube holds
        // The generator has a fixed seed, so each call feeds the same 6000 keys and a difference
        // in the outcome has to come from the instance's own random stream.
        for (int i = 0; i < 6000; ++i) (void)inst.incr(top, hits, {{"client", pick() % 200}});
        std::vector<std::pair<cell, std::int64_t>> out;
        for (const cell& c : inst.cells(top).value()) out.emplace_back(c, inst.get(top, hits, c).value());
        return out;
    };
    instance a = instance::create().value(), b = instance::create().value();
    // The seed has to be set before recording starts, because every random choice made earlier
    // would come from another stream.
    ASSERT_TRUE(a.set_random_seed(42));
    ASSERT_TRUE(b.set_random_seed(42));
    EXPECT_EQ(ranked(a), ranked(b));

    instance master = instance::create().value();
    ASSERT_TRUE(master.set_random_seed(42));
    // Both forks come from one seeded master and get the same input; they still have to differ, or
    // replicas would repeat each other's random choices.
    instance r1 = master.fork().value(), r2 = master.fork().value();
    EXPECT_NE(ranked(r1), ranked(r2));
    EXPECT_TRUE(master.use_process_random());
}

// The replica pattern end to end: one fork per thread, merged into an
// aggregate; calibration after the master's layout changed.
TEST(CppApi, ForkRecordMergeCalibrateReset) {
    instance master = instance::create().value();
    const cube web = master.create_cube({{"service", "web"}}).value();
    const counter requests = master.register_counter("requests").value();
    const hll users = master.register_hll("users", 12).value();

    constexpr int kThreads = 4, kEvents = 5000;
    std::vector<instance> replicas;
    // Forking comes after the cube and metrics were created, so their ids are valid in every
    // replica.
    for (int t = 0; t < kThreads; ++t) replicas.push_back(master.fork().value());
    {
        // A jthread joins in its destructor, so leaving this block guarantees that all recording
        // is over before the merge reads the replicas.
        std::vector<std::jthread> threads;
        // Each thread writes to its own replica, so no lock is needed. The index is captured by
        // value because the loop changes it while threads are already running.
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                instance& r = replicas[static_cast<std::size_t>(t)];
                for (int e = 0; e < kEvents; ++e) {
                    const std::string user = std::to_string(e % 100) + "u";
                    if (!r.incr(web, requests, {{"shard", e % 3}}) || !r.add(web, users, {{"shard", e % 3}}, user))
                        ADD_FAILURE() << "recording failed";
                }
            });
    }
    instance aggregate = master.fork().value();
    for (instance& r : replicas) {
        // Merge first, then reset: the other way round the replica's counts would be lost. The
        // reset empties the cells and raises the version to 1, but keeps the cube.
        ASSERT_TRUE(aggregate.merge(r));
        r.reset();
        EXPECT_EQ(r.version(), 1u);
        EXPECT_TRUE(r.cells(web).value().empty());
    }
    std::int64_t total = 0;
    for (const cell& c : aggregate.cells(web).value()) total += aggregate.get(web, requests, c).value();
    // 4 threads with 5000 events each make 20000 over the three shards, so a lost or doubled merge
    // would show.
    EXPECT_EQ(total, kThreads * kEvents);
    // Shard 0 gets the events 0, 3, up to 4998, which is 4998 / 3 + 1 = 1667 per thread.
    EXPECT_EQ(aggregate.get(web, requests, {{"shard", 0}}).value(), kThreads * 1667);
    // Each replica saw the same 100 users in this shard, and merging sketches unites them, so the
    // answer stays near 100 instead of 400.
    EXPECT_NEAR(aggregate.estimate(web, users, {{"shard", 1}}).value(), 100, 3);
    EXPECT_EQ(aggregate.merge(aggregate).error(), errc::invalid_param);  // not into itself

    // The master gains a cube and a metric; a calibrated replica records them.
    const cube api = master.create_cube({{"service", "api"}}).value();
    const counter errors = master.register_counter("errors").value();
    instance& r = replicas[0];
    // Recorded before calibration, to show below that the value survives it.
    ASSERT_TRUE(r.incr(web, requests, {{"shard", 9}}));
    // A fork does not follow later changes to its master: the new cube is unknown here until
    // calibrate copies the layout.
    EXPECT_EQ(r.incr(api, errors, {}).error(), errc::invalid_cube_id);
    ASSERT_TRUE(r.calibrate(master));
    ASSERT_TRUE(r.incr(api, errors, {}));
    EXPECT_EQ(r.get(web, requests, {{"shard", 9}}).value(), 1);  // unchanged cube keeps its values
    EXPECT_EQ(r.metric_name(errors).value(), "errors");
}

// Objects parsed from the export: exporter name, tags and fields.
std::vector<json> parse_all(const std::vector<std::string>& texts) {
    std::vector<json> out;
    // parse throws on malformed text, which fails the calling test.
    for (const std::string& t : texts) out.push_back(json::parse(t));
    return out;
}

TEST_F(Service, ExportsJsonWithNameGlobalTagsAndDeltas) {
    exporter ex = exporter::create().value();
    EXPECT_EQ(ex.json(inst, timeval{1, 0}).value(), "");  // nothing recorded: nothing to export
    EXPECT_TRUE(ex.json_objects(inst, timeval{1, 0}).value().empty());

    ASSERT_TRUE(ex.set_name("svc"));
    // The view has length 2, so the tag value is h1 and not the text behind it.
    ASSERT_TRUE(ex.set_global_tags({{"host", std::string_view("h1-long", 2)}}));
    EXPECT_EQ(ex.set_global_tags({{"host", "x\0y"s}}).error(), errc::invalid_tag);  // keeps h1
    // The refused name must leave svc in place, which the export below shows.
    EXPECT_EQ(ex.set_name("x\0y"s).error(), errc::invalid_param);
    ASSERT_TRUE(ex.enable_delta());

    ASSERT_TRUE(inst.incr(web, requests, {{"endpoint", "/"}}, 1500));
    ASSERT_TRUE(inst.add(web, users, {{"endpoint", "/"}}, "ann"));
    const std::string array = ex.json(inst, timeval{1700000000, 250000}).value();
    const json first = json::parse(array);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["name"], "svc");
    // The exported tags combine those of the cell, of its cube and the global ones.
    EXPECT_EQ(first[0]["tags"], (json{{"endpoint", "/"}, {"service", "web"}, {"host", "h1"}}));
    EXPECT_EQ(first[0]["fields"]["requests"], 1500);
    // With no earlier export to compare with, the first delta is the whole value.
    EXPECT_EQ(first[0]["fields"]["requests_delta"], 1500);
    EXPECT_NEAR(hll_blob_estimate(first[0]["fields"]["users"].get<std::string>()).value(), 1.0, 0.1);
    // 1700000000 s and 250000 us make 1700000000250 ms.
    EXPECT_EQ(first[0]["timestamp_ms"], 1700000000250);

    ASSERT_TRUE(inst.incr(web, requests, {{"endpoint", "/"}}, 300));
    ASSERT_TRUE(inst.incr(web, requests, {{"endpoint", "/cart"}}, 2));
    const auto later = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000010250));
    // Both export forms share the exporter's history, so this one measures from the json call
    // above.
    const std::vector<json> second = parse_all(ex.json_objects(inst, later).value());
    ASSERT_EQ(second.size(), 2u);
    // The counter went from 1500 to 1800, so the delta is 300; the new cell starts from nothing
    // and reports its full 2.
    EXPECT_EQ(second[0]["fields"]["requests_delta"], 300);
    EXPECT_EQ(second[1]["fields"]["requests_delta"], 2);
    // The time delta runs from the previous export, so the cell that is new in this one has it
    // too: 10250 - 250 = 10000 ms.
    for (const json& o : second) EXPECT_EQ(o["timestamp_ms_delta"], 10000);
}

TEST_F(Service, TimePointsBecomeTheCallersMilliseconds) {
    ASSERT_TRUE(inst.incr(web, requests, {}));
    exporter ex = exporter::create().value();
    using namespace std::chrono;
    // Microseconds are cut off, not rounded: 1.999999 s gives 1999. Before the epoch the seconds
    // are floored so that the microseconds stay positive: -1500 ms is -2 s and 500000 us, which is
    // -2000 + 500.
    const std::vector<std::pair<system_clock::duration, std::int64_t>> cases = {
        {seconds(1) + microseconds(999999), 1999},
        {seconds(0), 0},
        {milliseconds(-1500), -1500},
        {microseconds(-1), -1},  // floored to -1 s and 999999 us
    };
    for (const auto& [since_epoch, ms] : cases) {
        // at(0) throws if the export is empty, so a missing object fails the test instead of
        // reading past the end.
        const json o = json::parse(ex.json_objects(inst, system_clock::time_point(since_epoch)).value().at(0));
        EXPECT_EQ(o["timestamp_ms"], ms) << ms;
    }
}

}  // namespace
