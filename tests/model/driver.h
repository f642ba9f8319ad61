// Runs one random sequence of public calls on the library and on the model
// side by side and compares every answer: return codes, values, lists, blobs
// and exported JSON (parsed with nlohmann-json). The choices come from a
// `chooser` (a seeded generator in the tests, the fuzzer's bytes in the fuzz
// target), so the same driver serves both. Top-K cubes are decided by the
// reference sketch (model/topk.h), fed each update with rand() seeded alike,
// and compared inside as well (model/topk_compare.h): buckets and member
// counts show in the public answers only much later, if at all.
#pragma once

#include <sys/time.h>

#include <array>
#include <deque>
#include <functional>
#include <random>
#include <sstream>
#include <type_traits>

#include "model/model.h"
#include "model/raw_calls.h"
#include "model/topk_compare.h"
#include "tallix/instance.h"

namespace model {

// Thrown by driver::fail with the whole report as its text: the differing answer, the recent
// operations and the metrics of the instances. Once it has been thrown, library and model may be
// out of step, so the driver that threw it should not be run further.
struct mismatch : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The driver takes its random decisions from here, down to the seeds it gives rand(), so a source
// that repeats its numbers repeats the whole sequence. Adding, dropping or reordering a single
// draw in an operation therefore changes everything that follows it for a given seed or fuzzer
// input.
class chooser {
public:
    virtual ~chooser() = default;
    // A number below n (0 for n == 0).
    virtual uint64_t below(uint64_t n) = 0;
    // True once the source has no more choices to give (the fuzzer's input ran out).
    virtual bool exhausted() const { return false; }

    // Compares a number from 0 to 99 with p, so percent(0) never holds and percent(100) always
    // does. A number is drawn in those cases too, which keeps the later choices in place when a
    // percentage is tuned.
    bool percent(int p) { return int(below(100)) < p; }
    // Both ends are included: between(-2000000, 2000000) asks for a number below 4000001 and adds
    // it to lo, so 0 gives -2000000 and 4000000 gives 2000000. Needs lo <= hi and a distance that
    // fits in 64 signed bits.
    int64_t between(int64_t lo, int64_t hi) { return lo + int64_t(below(uint64_t(hi - lo) + 1)); }
    template <typename T>
    const T& pick(const std::vector<T>& v) {
        // The vector must not be empty: below(0) answers 0, and there would be no element 0 to
        // refer to. The result refers into the vector, so it lives no longer than the vector does.
        // That is why callers test for emptiness first or pass fixed lists.
        return v[size_t(below(v.size()))];
    }
};

// Choices from a seeded generator: the same sequence for the same seed.
class seeded_chooser final : public chooser {
public:
    // The output of std::mt19937_64 is laid down by the C++ standard, so a seed gives the same raw
    // numbers with any standard library.
    explicit seeded_chooser(uint64_t seed) : gen_(seed) {}
    // The test for 0 comes first because a remainder by zero is undefined; no number is drawn in
    // that case.
    uint64_t below(uint64_t n) override { return n == 0 ? 0 : gen_() % n; }

private:
    std::mt19937_64 gen_;
};

// Frees what the library hands out.
struct c_free {
    // For std::unique_ptr over malloc'ed memory, where the default delete would be wrong. The
    // unique_ptr does not call it for a null pointer.
    void operator()(void* p) const noexcept { std::free(p); }
};
// Owns one answer of a list query: n tag lists and the array they sit in. The destructor also runs
// when a comparison throws, so a mismatch does not leak. It must not be copied, as both copies
// would free the same array. The defaults are there for queries that leave their outputs alone.
struct tag_lists_holder {
    tallix_tag_list* list = nullptr;
    size_t n = 0;
    ~tag_lists_holder() { tallix_tag_list_arr_free(list, n); }
};

// Tags as passed to the library: well-formed ones, or one of the malformed forms.
struct call_tags {
    tags model;  // meaningful when valid
    // The array handed to the library, to which ptr usually points. Moving a call_tags moves this
    // buffer along and keeps ptr good, but a copy's ptr would still point into the original, so
    // these objects are built in place and passed by reference.
    std::vector<tallix_tag> c;
    // Null for an empty or a null array. With n == 0 it may also point at an element that the
    // library has no business reading.
    const tallix_tag* ptr = nullptr;
    size_t n = 0;
    // When false, the library is expected to refuse the tags, but only after the checks that come
    // earlier in the call, such as the cube id.
    bool valid = true;
    bool null_array = false;  // null array with a count: an empty list for cube lookups

    // The same array in the form the query calls take. It borrows ptr and owns nothing, so it must
    // not be passed to the library's free functions.
    tallix_tag_list list() const { return {const_cast<tallix_tag*>(ptr), n}; }
};

struct driver_options {
    // When false, step() runs op_cube_queries where op_bulk or op_wide_layout would have come up.
    bool bulk = true;  // now and then, cubes of a few thousand cells
};

// Holds the library's instances and their models in slots of equal index: lib_[i] is null exactly
// when mod_[i] is empty. An operation draws a target and arguments, notes them in the log, works
// out the model's answer, compares it with the library's and then usually re-reads the cube or
// instance it changed. The first difference throws `mismatch`.
class driver {
public:
    // There must be at least two: op_fork moves to the next slot when it drew its own source as
    // the destination, and op_merge needs two instances to do more than be refused.
    static constexpr size_t kInstances = 3;
    static constexpr size_t kExporters = 2;

    // The pools are drawn from the chooser before the first operation, so they belong to the
    // repeatable sequence too. Slot 0 starts with an instance and the other slots stay empty until
    // a fork or op_instance_lifecycle fills them. The chooser is kept by reference and must
    // outlive the driver.
    explicit driver(chooser& ch, driver_options opt = {}) : ch_(ch), opt_(opt) {
        build_pools();
        lib_[0] = tallix_new();
        mod_[0] = instance{};
    }
    // Slots may be empty here, so null handles are passed to the free calls as well. It also runs
    // after a mismatch, when the test lets go of the driver.
    ~driver() {
        for (tallix* t : lib_) tallix_free(t);
        for (auto* e : exp_lib_) tallix_json_exporter_free(e);
    }
    // A copy would hold the same raw handles, and both destructors would free them.
    driver(const driver&) = delete;
    driver& operator=(const driver&) = delete;

    // Counts calls of step(), including those that found no instance to work on and did nothing.
    uint64_t operations() const { return ops_; }
    // Tallies of the answers compared (for tuning the operation mix).
    void enable_stats() { stats_enabled_ = true; }
    // Two kinds of keys share this map: "op " plus the name of a noted operation, and the name of
    // an answer with its value, such as "find_cube = 2". So it shows not just what ran but how
    // often each outcome was reached.
    const std::map<std::string, uint64_t>& stats() const { return stats_; }

    // Runs n operations (fewer when the chooser runs dry), then checks everything.
    void run(uint64_t n) {
        for (uint64_t k = 0; k < n && !ch_.exhausted(); ++k) {
            step();
            // ops_ is not reset between calls of run(), so the full check falls on the 64th,
            // 128th, ... step of the driver's life. Checking draws from the chooser as well (see
            // check_value), so changing this interval changes the sequence a seed produces.
            if (ops_ % 64 == 0) verify_all();
        }
        // Runs even for n == 0 or a dry chooser, so a run does not end with unchecked state.
        verify_all();
    }

    void step() {
        // Raised before the operation starts. The number ends up in the log, in the shared tags of
        // bulk and wide cubes, where it makes them unique, and in the export time, where it makes
        // the clock advance.
        ++ops_;
        // Instances with few metrics or cubes grow first, so that recordings land.
        if (const int ii = pick_live_instance(); ii >= 0 && ch_.percent(25)) {
            // The operation draws its own instance again, so a poor instance here raises the odds
            // that something is registered without saying where. The same holds for the cubes
            // below.
            if (mod_[size_t(ii)]->metrics.size() < 6) return op_register();
            if (mod_[size_t(ii)]->cube_ids().size() < 2) return op_create_cube();
        }
        // The bounds are cumulative, so the width of a step is its share in percent: counter
        // increments take 10 to 29, hence 20. At r == 99, 95 in 100 go to op_cube_queries and the
        // rest are split between the two bulk operations, about one in 4000 draws for each.
        // percent(95) is drawn before opt_.bulk is looked at, so the option does not shift the
        // draws up to that point.
        const uint64_t r = ch_.below(100);
        if (r < 5)
            op_create_cube();
        else if (r < 7)
            op_destroy_cube();
        else if (r < 10)
            op_register();
        else if (r < 30)
            op_counter(false);
        else if (r < 37)
            op_counter(true);
        else if (r < 45)
            op_hll_add();
        else if (r < 53)
            op_hist_record();
        else if (r < 55)
            op_set_primary();
        else if (r < 66)
            op_point_query();
        else if (r < 72)
            op_registry_queries();
        else if (r < 73)
            op_reset();
        else if (r < 75)
            op_fork();
        else if (r < 79)
            op_merge();
        else if (r < 82)
            op_calibrate();
        else if (r < 88)
            op_export();
        else if (r < 91)
            op_exporter_config();
        else if (r < 92)
            op_instance_lifecycle();
        else if (r < 94)
            op_null_handles();
        else if (r < 96)
            op_topk_burst();
        else if (r < 97)
            op_cube_add();
        else if (r < 98)
            op_lowlevel_cube();
        else if (r < 99)
            op_tag_utilities();
        else if (ch_.percent(95) || !opt_.bulk)
            op_cube_queries();
        else if (ch_.percent(50))
            op_bulk();
        else
            op_wide_layout();
    }

    // Called just before (true) and after (false) the library calls that
    // change an instance, so that a test can make an allocation of exactly
    // such a call fail. The model is updated around these calls: after a
    // failed call, restore() the model saved before the step.
    std::function<void(bool)> gate;
    // Compares everything the library answers with the model.
    void verify() { verify_all(); }
    // Whether the last of the calls around which `gate` is called reported failure.
    bool last_call_failed() const { return last_call_failed_; }

private:
    // Runs one library call between gate(true) and gate(false) and returns its answer unchanged.
    // last_call_failed_ is set before the second gate call, so the hook may already read it there.
    // For calls that return nothing, the callable has to return something that tells failure, as
    // op_export does with its array of texts.
    template <typename F>
    auto gated(F&& f) {
        // Tested first because calling an empty std::function throws.
        if (gate) gate(true);
        auto r = f();
        // Null is failure for pointers, TX_ERR_FAILED for codes. Both have harmless meanings too:
        // a full cube answers TX_ERR_FAILED, and an export with nothing to write gives null. So
        // the flag says that a failure was reported, not that an allocation failed.
        if constexpr (std::is_pointer_v<decltype(r)>)
            last_call_failed_ = r == nullptr;
        else
            last_call_failed_ = r == TX_ERR_FAILED;
        if (gate) gate(false);
        return r;
    }
    // Keeps the outcome of the last gated call; library calls made outside gated(), such as the
    // queries of a check, leave it as it is.
    bool last_call_failed_ = false;

    chooser& ch_;
    driver_options opt_;
    // Owning handles, null for an empty slot. The braces matter: the destructor and the slot
    // searches read every entry, including those never filled.
    std::array<tallix*, kInstances> lib_{};
    // The model of the instance in the same slot of lib_. The two have to be set and cleared
    // together, or the slot searches will hand out an instance without a model.
    std::array<std::optional<instance>, kInstances> mod_;
    uint64_t ops_ = 0;
    std::deque<std::string> log_;
    bool stats_enabled_ = false;
    // How many operations a report shows: 40, or the number in TALLIX_MODEL_LOG, read once when
    // the driver is built. Text that is no number counts as 0 and keeps nothing, while -1 becomes
    // the largest size_t and keeps the whole run.
    size_t log_limit_ =
        std::getenv("TALLIX_MODEL_LOG") != nullptr ? size_t(std::atoll(std::getenv("TALLIX_MODEL_LOG"))) : 40;
    std::map<std::string, uint64_t> stats_;

    // ------------------------------------------------------------ reporting

    void note(std::string s) {
        // The tally's name is the text before the first parenthesis: "create_cube(0, ..." counts
        // under "op create_cube". Without a parenthesis find() gives npos and the whole text is
        // the name. This has to come before the next line, which moves the text away.
        if (stats_enabled_) ++stats_["op " + s.substr(0, s.find('('))];
        log_.push_back(std::to_string(ops_) + ": " + std::move(s));
        // One line goes in per call, so dropping at most one keeps the log within its limit, also
        // for a limit of 0.
        if (log_.size() > log_limit_) log_.pop_front();
    }
    // Operations note themselves before they compare anything, so the last line of the list is the
    // operation that failed. The report needs no library call, which matters because the library's
    // state is in doubt at this point.
    [[noreturn]] void fail(const std::string& what) {
        std::ostringstream o;
        o << "model mismatch at operation " << ops_ << ": " << what << "\nrecent operations:\n";
        for (const auto& l : log_) o << "  " << l << "\n";
        for (size_t i = 0; i < kInstances; ++i) {
            if (!mod_[i]) continue;
            // Metrics are written as name/type/precision/lowest-highest/figures, because their ids
            // in the log mean nothing without the registry. Dumping the name as JSON quotes it and
            // escapes control characters, so that a name such as "ctl\x01" stays visible.
            o << "instance " << i << " metrics:";
            for (const metric_def& m : mod_[i]->metrics)
                o << " " << nlohmann::json(m.name).dump() << "/" << m.type << "/" << m.precision << "/" << m.lowest
                  << "-" << m.highest << "/" << m.figures;
            o << "\n";
        }
        throw mismatch(o.str());
    }
    // `what` names the answer: a string, or a callable that builds one (only
    // called when needed).
    template <typename W>
    static std::string what_of(W&& what) {
        // Decided at compile time, so a call site pays for building the name only if it passes a
        // ready string. The checks that run for each cell and metric pass lambdas for that reason.
        if constexpr (std::is_invocable_v<W>)
            return what();
        else
            return std::string(what);
    }
    // The two sides may have different types as long as they compare and print. Call sites cast
    // the error codes to int or int64_t so that like is compared with like. Doubles are compared
    // exactly, without a tolerance: the model's estimate has to equal the library's, not just come
    // close.
    template <typename A, typename B, typename W>
    void expect_eq(const A& got, const B& want, W&& what) {
        // Counted before the comparison, so the answer that causes a mismatch is in the tallies as
        // well.
        if (stats_enabled_) {
            std::ostringstream k;
            k << what_of(what) << " = " << got;
            ++stats_[k.str()];
        }
        if (!(got == want)) {
            std::ostringstream o;
            o << what_of(what) << ": library " << got << ", model " << want;
            fail(o.str());
        }
    }

    // ------------------------------------------------------------ pools

    std::vector<tags> cell_pool_, shared_pool_, global_pool_;
    // The keys and weights of op_topk_burst's runs of newcomers.
    uint64_t churn_key_ = 0;
    // The amount of the last churn recording. It starts far above the 1 to 1000 that the other
    // burst recordings use and grows by 1 to 3 each time. It is not reset for the driver's life,
    // so a later run of newcomers starts heavier than the one before it ended.
    int64_t churn_weight_ = 100000;
    // The metrics that op_register usually picks from. The list is short, so names soon repeat and
    // refusals of taken names are common.
    std::vector<metric_def> catalogue_;
    // Other registrations under catalogue names: other parameters, other types.
    std::vector<metric_def> variants_;

    // The three helpers build a tag of one type. A value goes into the member for its type and the
    // others stay zero or empty.
    static tag ti(std::string k, int64_t v) { return tag{std::move(k), TAG_INTEGER, v, 0, {}}; }
    static tag td(std::string k, double v) { return tag{std::move(k), TAG_DOUBLE, 0, v, {}}; }
    static tag ts(std::string k, std::string v) { return tag{std::move(k), TAG_CSTRING, 0, 0, std::move(v)}; }

    // One tag with a key and value chosen to be awkward: empty keys, quotes, backslashes and
    // control characters, which JSON has to escape, the ends of the 64-bit range, signed zeros,
    // NaN and infinity. The long form goes up to 1500 characters for the key and 2999 for the
    // value.
    tag random_tag() {
        static const std::vector<std::string> names = {"a", "ab", "b", "", "k\"q", "s\\", "c\n", "port"};
        const std::string& k = ch_.pick(names);
        switch (ch_.below(3)) {
            case 0: {
                static const std::vector<int64_t> v = {0, 1, -3, INT64_MIN, 443, INT64_MAX};
                return ti(k, ch_.pick(v));
            }
            case 1: {
                // 0.5 and 0.501 print alike with the two decimals that exports use (see tag_json),
                // and 0.0 and -0.0 compare equal while their signs differ.
                static const std::vector<double> v = {0.0, -0.0, 0.5, 0.501, 2.0, NAN, INFINITY, 1e300, -2.25};
                return td(k, ch_.pick(v));
            }
            default: {
                static const std::vector<std::string> v = {"", "c", "bc", "gs", "x\"y", "\x01\x1f", "\\", "eu"};
                // Now and then a tag longer than any scratch buffer would be.
                if (ch_.percent(3)) return ts(std::string(1 + ch_.below(1500), 'k'), std::string(ch_.below(3000), 'v'));
                return ts(k, ch_.pick(v));
            }
        }
    }

    // Fills the fixed lists the operations draw from. Most pool entries are there because of a
    // neighbour: {ab: c} and {a: bc} read "abc" when key and value are run together, a as integer
    // 0 and as double 0.0 differ in type, and {a, b} and {b, a} in order. "no ta" with "gs" reads
    // "no tags" and stands next to the empty list.
    void build_pools() {
        // Pairs that name one cell with different tags, and pairs that differ
        // only by type or order.
        cell_pool_ = {{},
                      {ts("no ta", "gs")},
                      {ts("ab", "c")},
                      {ts("a", "bc")},
                      {ti("a", 0)},
                      {td("a", 0.0)},
                      {td("a", -0.0)},
                      {ti("a", 1)},
                      {ti("port", 443)},
                      {td("x", 0.5)},
                      {td("x", 0.501)},
                      {ti("a", 1), ts("b", "c")},
                      {ts("b", "c"), ti("a", 1)},
                      {ts("k\"q", "x\"y"), ts("s\\", "\x01\x1f")}};
        // Four more lists of zero to two random tags. They differ between seeds but stay fixed for
        // the driver's life, so cells with such tags are hit repeatedly.
        for (int k = 0; k < 4; ++k) {
            tags t;
            for (uint64_t n = ch_.below(3); n > 0; --n) t.push_back(random_tag());
            cell_pool_.push_back(std::move(t));
        }
        // There are six lists, so an instance soon holds most of them. That makes refused
        // duplicate cubes frequent, and in merges it gives source and destination cubes that meet
        // under one key.
        shared_pool_ = {{},
                        {ts("no ta", "gs")},
                        {ts("region", "eu")},
                        {ti("a", 1)},
                        {ti("dc", 3), ts("rack", "r1")},
                        {td("w", NAN)}};
        global_pool_ = {{}, {ts("host", "h1")}, {ti("a", 1)}, {td("g", NAN)}, {td("g", 0.5), ts("z", "")}};
        auto counter = [](std::string n) { return metric_def{std::move(n), METRIC_TYPE_COUNTER}; };
        auto hll_m = [](std::string n, int p) { return metric_def{std::move(n), METRIC_TYPE_HLL, p}; };
        auto hist_m = [](std::string n, int64_t lo, int64_t hi, int32_t sf) {
            return metric_def{std::move(n), METRIC_TYPE_HISTOGRAM, 0, lo, hi, sf};
        };
        // "a" and "a_delta" are both counters on purpose: a delta export writes a counter's rise
        // under its name plus "_delta", so the two would want the same field. The histogram ranges
        // go from ten values ("tiny", 10 to 20) up to the end of the 64-bit range ("wide").
        catalogue_ = {counter("hits"),
                      counter("bytes"),
                      counter("a"),
                      counter("a_delta"),
                      counter("q\"uote\\"),
                      counter("ctl\x01"),
                      hll_m("users", 4),
                      hll_m("ips", 10),
                      hll_m("sessions", 6),
                      hist_m("lat", 1, 1000, 3),
                      hist_m("size", 1, 3600000000, 3),
                      hist_m("tiny", 10, 20, 1),
                      hist_m("wide", 1, INT64_MAX, 1),
                      hist_m("slow", 1000, 60000000000, 2)};
        // These matter most in merges. "users" with another precision has the same name and type,
        // so the metrics are joined although their parameters differ. "bytes" as an hll meets a
        // counter of that name, and the merge then reports an error and leaves that metric out.
        variants_ = {hll_m("users", 6), hll_m("ips", 4), hist_m("lat", 1, 100000, 2), hist_m("tiny", 1, 15, 2),
                     hll_m("bytes", 5), counter("lat"),  hist_m("hits", 1, 1000, 3)};
    }

    // Turns a tag list into the arguments of a library call. The C array is made from c.model, the
    // copy that travels with the result, and not from the argument, which may be a temporary.
    call_tags make_tags(const tags& t) {
        call_tags c;
        c.model = t;
        c.c = to_c(c.model);
        // An empty vector's data() may or may not be null; choosing null here makes the first form
        // of the empty list definite, and the block below makes the second.
        c.ptr = c.c.empty() ? nullptr : c.c.data();
        c.n = c.c.size();
        if (c.n == 0 && ch_.percent(50)) {
            // An empty list may come as a non-null array with count 0.
            c.c.resize(1);
            // The element is well formed but n stays 0. Code that read it all the same would
            // address a cell tagged unused = 0 instead of the cell without tags, and the answers
            // would differ from the model's.
            c.c[0] = tallix_tag{"unused", TAG_INTEGER, {0}};
            // Has to follow the resize, which gave the vector its buffer.
            c.ptr = c.c.data();
        }
        return c;
    }

    // Tags of a cell: mostly from the pool, sometimes fresh, sometimes malformed.
    call_tags cell_tags(int bad_percent = 3) {
        // With the default, about 3 calls in 100 get malformed tags, just under 5 get a fresh
        // random list and the other 92 a list from the pool. Fresh lists are seldom seen again, so
        // they mainly create cells and fill cubes to their limit; pool lists find cells that
        // exist.
        if (ch_.percent(bad_percent)) return bad_tags();
        if (ch_.percent(5)) {
            tags t;
            for (uint64_t n = ch_.below(3); n > 0; --n) t.push_back(random_tag());
            return make_tags(t);
        }
        return make_tags(ch_.pick(cell_pool_));
    }

    // Starts from the well-formed list {a: 1} and breaks exactly one thing, so a refusal can have
    // only that cause. c.model keeps the well-formed list and must not be read as what the library
    // was given.
    call_tags bad_tags() {
        call_tags c;
        c.valid = false;
        c.model = {ti("a", 1)};
        c.c = to_c(c.model);
        c.ptr = c.c.data();
        c.n = 1;
        switch (ch_.below(4)) {
            case 0:
                // Null with a count of 1 to 3. Calls that record into a cell have to refuse it,
                // while creating and finding cubes take it for the empty list, hence the separate
                // flag.
                c.ptr = nullptr;
                c.null_array = true;
                c.n = 1 + ch_.below(3);
                break;
            case 1:
                c.c[0].key = nullptr;
                break;
            case 2: {
                // A number from 3 to 102 in place of the tag type. It is copied in as bytes
                // because converting such a number to the enum in C++ may be undefined.
                const int bad = 3 + int(ch_.below(100));
                std::memcpy(&c.c[0].type, &bad, sizeof bad);
                break;
            }
            default:
                // The type is set along with the null text, since a null string is only a fault in
                // a tag that says it holds a string.
                c.c[0].type = TAG_CSTRING;
                c.c[0].value_str = nullptr;
        }
        return c;
    }

    // ------------------------------------------------------------ choosing targets

    int pick_instance() { return int(ch_.below(kInstances)); }
    // An instance slot that holds an instance, or -1.
    int pick_live_instance() {
        // Tries a random slot and falls back to the lowest one that is filled, so low slots come
        // up more often. -1 means that no slot holds an instance. Most operations then do nothing,
        // until op_instance_lifecycle makes an instance again.
        const int i = pick_instance();
        if (lib_[size_t(i)] != nullptr) return i;
        for (size_t k = 0; k < kInstances; ++k)
            if (lib_[k] != nullptr) return int(k);
        return -1;
    }
    // A cube id: mostly a live one, sometimes an empty, out-of-range or negative one.
    int pick_cube_id(const instance& m) {
        // The answer may be live even past the 90 percent, since the last case draws from all
        // slots. Callers therefore have to ask m.live() and cannot conclude anything from how the
        // id was chosen.
        const auto ids = m.cube_ids();
        if (!ids.empty() && ch_.percent(90)) return ch_.pick(ids);
        switch (ch_.below(4)) {
            case 0:
                return -1 - int(ch_.below(3));
            case 1:
                return int(m.slots.size() + ch_.below(3));
            case 2:
                return INT_MAX;
            default:
                // Without slots the answer is 0, which is then itself out of range.
                return m.slots.empty() ? 0 : int(ch_.below(m.slots.size()));
        }
    }
    // With a type, about 83 in 100 answers are metrics of that type if there is one (92 percent,
    // then 90 percent of those). Most of the rest are metrics of any type, to try recordings into
    // the wrong kind, and the others are ids outside the registry. Without a type the preference
    // is skipped.
    int pick_metric_id(const instance& m, int type = -1) {
        if (!m.metrics.empty() && ch_.percent(92)) {
            if (type >= 0) {
                std::vector<int> of_type;
                for (size_t k = 0; k < m.metrics.size(); ++k)
                    if (m.metrics[k].type == type) of_type.push_back(int(k));
                if (!of_type.empty() && ch_.percent(90)) return ch_.pick(of_type);
            }
            return int(ch_.below(m.metrics.size()));
        }
        switch (ch_.below(3)) {
            case 0:
                return -1;
            case 1:
                return int(m.metrics.size());
            default:
                return INT_MIN;
        }
    }

    // ------------------------------------------------------------ state checks

    static std::vector<std::string> keys_of(const tallix_tag_list* list, size_t n) {
        // Brings the library's lists into the model's form, so that tag lists which name the same
        // cell compare equal. The lists stay with the caller, who still has to free them.
        std::vector<std::string> out;
        for (size_t k = 0; k < n; ++k) out.push_back(compound_key(from_c(list[k].tag, list[k].n_tag)));
        return out;
    }

    // A top-K cube's cells brought in line with its reference map after an
    // update: cells that left hold no value anywhere in the library (and go
    // from the model), members that got a cell start without values.
    void sync_topk(int ii, int cube_id) {
        // Must run after both the reference sketch and the library have taken the update, since it
        // reads the members from the one and questions the other about cells that left. It
        // replaces the map of cells, so pointers and references to cells taken before are dead
        // afterwards.
        cube& mc = *mod_[size_t(ii)]->live(cube_id);
        std::map<std::string, cell> next;
        for (auto& c : mc.topk->cells()) {
            auto it = mc.cells.find(c.key);
            // A kept cell is moved over with its labels and values, so it keeps the tags it was
            // first recorded with.
            if (it != mc.cells.end())
                next.emplace(c.key, std::move(it->second));
            else
                next[c.key].labels = std::move(c.label);
        }
        // Only cells missing from `next` are looked at, and those are the ones that were not moved
        // from above, so their labels are still intact here.
        for (const auto& [k, c] : mc.cells)
            if (!next.count(k)) check_cell_is_gone(ii, cube_id, c.labels);
        mc.cells = std::move(next);
    }

    // One update of a top-K cube by the library call `call` and by the
    // reference, rand() seeded alike for both; the reference's answer.
    template <typename F>
    topk::cell_map<tags>::added topk_update(int ii, int cube_id, const std::string& key, const tags& labels,
                                            int64_t occurrence, F&& call, int* got) {
        // The reference goes first and the library second, both starting rand() from the same
        // seed, so that their draws agree one by one. Nothing else may use rand() in between. That
        // includes a `gate` hook, which runs inside `call`.
        cube& mc = *mod_[size_t(ii)]->live(cube_id);
        const unsigned seed = unsigned(ch_.below(uint64_t{1} << 31));
        std::srand(seed);
        const auto want = mc.topk->add(key, labels, occurrence);
        std::srand(seed);
        *got = call();
        // The library's answer goes out through `got` and the reference's is returned; comparing
        // them is left to the caller, because cube_add and the counter calls translate the
        // reference's answer differently.
        sync_topk(ii, cube_id);
        return want;
    }

    // A cell that is not in its cube answers no query of any metric.
    void check_cell_is_gone(int ii, int cube_id, const tags& cell_tags) {
        // Asking for counters is enough: only top-K cubes evict, and they refuse hll and histogram
        // recordings. Any error code will do as the answer. The loop covers all registered
        // metrics, not just those with a container in the cube.
        tallix* t = lib_[size_t(ii)];
        const instance& m = *mod_[size_t(ii)];
        std::vector<tallix_tag> c = to_c(cell_tags);
        tallix_tag_list q{c.data(), c.size()};
        for (size_t id = 0; id < m.metrics.size(); ++id) {
            int64_t v = 7;
            const int rc = tallix_counter_get(t, cube_id, int(id), &q, &v);
            if (rc == TX_OK) fail("an evicted cell still holds a value of metric " + std::to_string(id));
        }
    }

    // Everything the library reports about one cube, against the model.
    void verify_cube(int ii, int cube_id) {
        tallix* t = lib_[size_t(ii)];
        instance& m = *mod_[size_t(ii)];
        cube* mc = m.live(cube_id);
        // A cube id that is not live in the model is skipped in silence, so operations can call
        // this with whatever id they drew.
        if (mc == nullptr) return;
        const std::string where = "instance " + std::to_string(ii) + " cube " + std::to_string(cube_id);

        // Metrics with a container.
        int* ids_raw = nullptr;
        size_t n_ids = 0;
        // The ids are compared as a sequence, so their order counts as well as the set.
        expect_eq(tallix_get_metrics_used_by_cube(t, cube_id, &ids_raw, &n_ids), int(TX_OK), where + " metrics used");
        std::unique_ptr<int, c_free> ids(ids_raw);
        std::vector<int> got(ids_raw, ids_raw + n_ids);
        std::vector<int> want;
        for (const auto& [id, def] : mc->containers) want.push_back(id);
        if (got != want) fail(where + ": metrics used differ");

        // A top-K cube's sketch inside, which the calls below show only in part.
        if (mc->topk) {
            // This looks into the library's own structures instead of calling its interface. A
            // missing cube or cell manager is reported first, because the comparison below
            // dereferences both.
            const tx_cube* lc = tx::cube_at(*t, cube_id);
            if (lc == nullptr || !lc->cell_manager) fail(where + ": no cube in the library");
            // `difference` gives an empty string when the two sketches agree and a description
            // otherwise, which goes into the report.
            if (std::string d = topk::difference(*lc->cell_manager, *mc->topk); !d.empty())
                fail(where + ": top-K sketch differs: " + d);
        }

        // Cells in id order (top-K: members with a cell; the cardinality also
        // counts those held without one).
        const std::vector<std::string> order = mc->ordered();
        expect_eq(tallix_get_used_sampling(t, cube_id), int(mc->cardinality()), where + " cells held");
        {
            // The counts are compared before the loop runs, because it indexes `order` with the
            // library's count and would otherwise read past the end if the library gave more
            // cells.
            tag_lists_holder cells;
            tallix_get_cells_used_by_cube(t, cube_id, &cells.list, &cells.n);
            expect_eq(cells.n, order.size(), where + " cell count");
            for (size_t k = 0; k < cells.n; ++k) {
                const tags lt = from_c(cells.list[k].tag, cells.list[k].n_tag);
                // Compares the tags themselves and not just the compound key, since different tags
                // can name one cell: the cell has to show the tags it was created with.
                if (!same_tags(lt, mc->cells.at(order[k]).labels))
                    fail(where + ": cell " + std::to_string(k) + " is " + describe(lt) + ", model " +
                         describe(mc->cells.at(order[k]).labels));
            }
        }

        // Per metric: its cells in id order, and every cell's value.
        for (const auto& [id, def] : mc->containers) {
            tag_lists_holder cells;
            tallix_get_cells_used_by_metric(t, cube_id, id, &cells.list, &cells.n);
            std::vector<std::string> with;
            // The expected list keeps the order of the whole cube and drops cells without a value
            // of this metric.
            for (const auto& k : order)
                if (mc->cells.at(k).values.count(id)) with.push_back(k);
            if (keys_of(cells.list, cells.n) != with)
                fail(where + ": cells of metric " + std::to_string(id) + " differ");
            // Cells without a value are asked too; check_value then expects the answers for a
            // missing value.
            for (const auto& k : order) check_value(ii, cube_id, id, mc->cells.at(k));
        }

        // Shared tags.
        tallix_tag_list* st = tallix_get_shared_tags(t, cube_id);
        // The library hands out a single list here, so it is freed with a count of 1. The tags are
        // converted before that and compared after it, so a difference does not leak the list.
        if (st == nullptr) fail(where + ": no shared tags");
        const tags lt = from_c(st->tag, st->n_tag);
        tallix_tag_list_arr_free(st, 1);
        if (!same_tags(lt, mc->shared))
            fail(where + ": shared tags " + describe(lt) + ", model " + describe(mc->shared));
    }

    // One cell's value of one metric through every query that reads it.
    void check_value(int ii, int cube_id, int id, const cell& c) {
        // Asks for the blob for any type of metric and then follows the type. Output variables
        // start with odd values (99, 7, -5), so a call that forgets to write its output is told
        // from one that wrote 0.
        tallix* t = lib_[size_t(ii)];
        const metric_def& def = mod_[size_t(ii)]->metrics.at(size_t(id));
        std::vector<tallix_tag> ct = to_c(c.labels);
        tallix_tag_list q{ct.data(), ct.size()};
        auto it = c.values.find(id);
        // Built only if a comparison needs it. This function runs for each cell of each container,
        // and describing the tags every time would dominate the checks.
        auto where = [&] {
            return "cube " + std::to_string(cube_id) + " metric " + std::to_string(id) + " cell " + describe(c.labels);
        };
        char* blob_raw = nullptr;
        size_t blob_size = 99;
        tallix_get_serialized_blob(t, cube_id, id, &q, &blob_raw, &blob_size);
        std::unique_ptr<char, c_free> blob(blob_raw);
        if (def.type == METRIC_TYPE_COUNTER) {
            int64_t v = 7;
            const int rc = tallix_counter_get(t, cube_id, id, &q, &v);
            if (blob) fail(where() + ": a counter gave a blob");
            // A cell without a value of this metric answers TX_ERR_INVALID_TAG, and the output is
            // cleared to 0 instead of being left at 7.
            if (it == c.values.end()) {
                expect_eq(rc, int(TX_ERR_INVALID_TAG), [&] { return where() + " counter without value"; });
                expect_eq(v, int64_t{0}, [&] { return where() + " counter without value, output"; });
                return;
            }
            expect_eq(rc, int(TX_OK), [&] { return where() + " counter"; });
            expect_eq(v, std::get<int64_t>(it->second), [&] { return where() + " counter value"; });
            return;
        }
        if (it == c.values.end()) {
            if (blob) fail(where() + ": a blob for a cell without value");
            expect_eq(blob_size, size_t{0}, [&] { return where() + " blob size"; });
            if (def.type == METRIC_TYPE_HLL) {
                double v = 0;
                expect_eq(tallix_hll_get(t, cube_id, id, &q, &v), int(TX_ERR_INVALID_TAG),
                          [&] { return where() + " hll without value"; });
            } else {
                // The histogram queries have no output parameter: the error code comes back in the
                // place of the count, hence the 64-bit cast.
                expect_eq(tallix_hist_count_le_value(t, cube_id, id, &q, 5), int64_t{TX_ERR_INVALID_TAG},
                          [&] { return where() + " histogram without value"; });
            }
            return;
        }
        if (!blob) fail(where() + ": no blob");
        const std::string text(blob.get(), blob_size);
        // The text has to be terminated exactly at the reported size; a zero byte in the middle or
        // a size that counts the terminator would both fail here.
        if (std::strlen(blob.get()) != blob_size) fail(where() + ": blob size differs from its text");
        if (def.type == METRIC_TYPE_HLL) {
            const hll& h = std::get<hll>(it->second);
            expect_eq(text, h.blob(), [&] { return where() + " hll blob"; });
            double v = -5;
            expect_eq(tallix_hll_get(t, cube_id, id, &q, &v), int(TX_OK), [&] { return where() + " hll"; });
            expect_eq(v, h.estimate(), [&] { return where() + " hll estimate"; });
            return;
        }
        const hist& h = std::get<hist>(it->second);
        expect_eq(text, h.blob(), [&] { return where() + " histogram blob"; });
        // 250, -3 and NaN lie outside the percentiles that make sense. What they should give is
        // whatever the model's percentile() says.
        static const std::vector<double> ps = {0, 1, 50, 99.9, 100, 250, -3, NAN};
        // A single percentile and a single value per cell keep the check cheap, while repeated
        // checks cover the lists over time. These draws are the reason why checking is part of the
        // repeatable sequence.
        const double p = ch_.pick(ps);
        expect_eq(tallix_hist_value_at_percentile(t, cube_id, id, &q, p), h.percentile(p),
                  [&] { return where() + " percentile " + std::to_string(p); });
        // The values sit on and around the bounds of the catalogue's histograms, such as 10 and 20
        // for "tiny" and 999 and 1000 for "lat".
        static const std::vector<int64_t> vs = {-1, 0, 1, 10, 15, 20, 999, 1000, 5000, INT64_MAX};
        const int64_t v = ch_.pick(vs);
        expect_eq(tallix_hist_count_le_value(t, cube_id, id, &q, v), h.count_le(v),
                  [&] { return where() + " count_le " + std::to_string(v); });
    }

    // The registry of one instance: cubes, versions, lookups, metrics.
    void verify_registry(int ii) {
        // Compares everything about an instance that does not need a cube's cells. It draws
        // nothing from the chooser, so calling it in more places leaves a seed's sequence
        // unchanged.
        tallix* t = lib_[size_t(ii)];
        const instance& m = *mod_[size_t(ii)];
        const std::string where = "instance " + std::to_string(ii);
        int* ids_raw = nullptr;
        // Starts at -1, and std::max turns a negative count into an empty range, so an output that
        // was never written cannot become a wild pointer range.
        int n = -1;
        tallix_get_cubes(t, &ids_raw, &n);
        std::unique_ptr<int, c_free> ids(ids_raw);
        if (std::vector<int>(ids_raw, ids_raw + std::max(n, 0)) != m.cube_ids()) fail(where + ": cube lists differ");
        expect_eq(tallix_get_version(t), m.cell_version, where + " version");
        // Goes one step past the last slot to cover the answers for an id that was never used.
        for (size_t s = 0; s <= m.slots.size(); ++s) {
            int64_t want = TX_ERR_INVALID_CUBE_ID;
            // An emptied slot still answers its version as long as that is not 0. Destroying a
            // cube raises the version by one, so the slot of a destroyed cube answers a number,
            // while an empty slot at version 0 answers TX_ERR_INVALID_CUBE_ID.
            if (s < m.slots.size() && (m.slots[s] || m.version_of(s) != 0)) want = int64_t(m.version_of(s));
            expect_eq(tallix_get_cube_version(t, int(s)), want, where + " version of slot " + std::to_string(s));
            // This query tells the two cases apart by different codes: TX_ERR_FAILED beyond the
            // slots and TX_ERR_INVALID_CUBE_ID for an empty slot.
            int used_want = s >= m.slots.size() ? TX_ERR_FAILED : TX_ERR_INVALID_CUBE_ID;
            if (s < m.slots.size() && m.slots[s]) continue;  // counted by verify_cube
            expect_eq(tallix_get_used_sampling(t, int(s)), used_want, where + " cells of slot " + std::to_string(s));
        }
        for (int id : m.cube_ids()) {
            const cube& c = *m.slots[size_t(id)];
            std::vector<tallix_tag> ct = to_c(c.shared);
            // Shared tags are unique within an instance, so looking up a cube's own tags must lead
            // back to that cube and no other.
            expect_eq(tallix_find_cube(t, ct.data(), ct.size()), id, where + " find cube");
        }
        int* mids_raw = nullptr;
        size_t nm = 99;
        tallix_get_metrics(t, &mids_raw, &nm);
        std::unique_ptr<int, c_free> mids(mids_raw);
        expect_eq(nm, m.metrics.size(), where + " metric count");
        // Metrics cannot be removed singly, so the ids are expected to be 0, 1, 2, ... without
        // gaps. The count was compared just before, so the loop stays within the array.
        for (size_t k = 0; k < nm; ++k) expect_eq(mids_raw[k], int(k), where + " metric id");
        for (size_t k = 0; k <= m.metrics.size(); ++k) {
            const char* name = tallix_get_metric_name(t, int(k));
            const int type = tallix_get_metric_type(t, int(k));
            // One past the last metric, the name has to be null and the type -1.
            if (k == m.metrics.size()) {
                if (name != nullptr) fail(where + ": a name past the last metric");
                expect_eq(type, -1, where + " type past the last metric");
                continue;
            }
            if (name == nullptr || m.metrics[k].name != name) fail(where + ": metric name " + std::to_string(k));
            expect_eq(type, m.metrics[k].type, where + " metric type");
        }
    }

    void verify_instance(int ii) {
        if (lib_[size_t(ii)] == nullptr) return;
        verify_registry(ii);
        for (int id : mod_[size_t(ii)]->cube_ids()) verify_cube(ii, id);
    }

public:
    // Empty slots are skipped. For the others the registry is compared first and then the live
    // cubes with their cells, so a wrong cube list is reported as such and not as a puzzling
    // difference in some cell.
    void verify_all() {
        for (size_t i = 0; i < kInstances; ++i) verify_instance(int(i));
    }

private:
    // ------------------------------------------------------------ cubes

    void op_create_cube() {
        // Works out the answer from the same rules the library applies and in the same order:
        // tags, mode, limit, then duplicate key. The order matters when several things are wrong
        // at once: bad tags together with mode -1 must give TX_ERR_INVALID_TAG.
        const int ii = pick_live_instance();
        if (ii < 0) return;
        tallix* t = lib_[size_t(ii)];
        instance& m = *mod_[size_t(ii)];
        call_tags st = ch_.percent(4) ? bad_tags() : make_tags(ch_.pick(shared_pool_));
        // Kept as an int because the next line may choose a number that is no mode. The call
        // therefore goes through model_create_cube_raw_mode and not through the typed function.
        int mode = ch_.percent(30) ? SAMPLING_MODE_TOPK : SAMPLING_MODE_COMPREHENSIVE;
        if (ch_.percent(2)) mode = ch_.percent(50) ? -1 : 2 + int(ch_.below(5));  // no mode at all
        static const std::vector<size_t> limits = {0, 1, 2, 3, 5, 8, 2147483647, 2147483648u, SIZE_MAX};
        // In 95 of 100 calls the limit is one of the first six, 0 to 8, so that cubes fill up and
        // refuse or evict cells. Otherwise it may also be one of the huge limits at the end of the
        // list.
        size_t limit = limits[size_t(ch_.below(ch_.percent(95) ? 6 : limits.size()))];
        note("create_cube(" + std::to_string(ii) + ", " + (st.valid ? describe(st.model) : "<bad tags>") + ", mode " +
             std::to_string(int(mode)) + ", " + std::to_string(limit) + ")");

        int want;
        const bool empty = st.null_array;  // a null array is the empty list here
        if (!st.valid && !empty)
            want = TX_ERR_INVALID_TAG;
        else if (mode != SAMPLING_MODE_COMPREHENSIVE && mode != SAMPLING_MODE_TOPK)
            want = TX_ERR_INVALID_PARAM;
        else if (mode == SAMPLING_MODE_TOPK && limit == 0)
            want = TX_ERR_INVALID_PARAM;
        else if (limit > kMaxCellLimit)
            want = TX_ERR_INVALID_PARAM;
        else {
            const tags shared = empty ? tags{} : st.model;
            const std::string key = compound_key(shared);
            // Checked last, so a repeated key is only reported for arguments that are otherwise
            // good. A null array counts as the empty list and collides with a cube created without
            // tags.
            if (m.find_cube(key) >= 0) {
                want = TX_ERR_INVALID_KEY;
            } else {
                cube c;
                c.mode = sampling_mode(mode);
                // For a comprehensive cube 0 means "as many as allowed". A top-K cube does not get
                // here with 0, since it was refused above.
                c.max_n_cell = limit == 0 ? kMaxCellLimit : limit;
                c.shared = shared;
                c.key = key;
                if (c.mode == SAMPLING_MODE_TOPK) c.start_topk();
                // The model chooses the slot, so the expected answer is the new cube's id and the
                // library has to place the cube in the same slot.
                want = m.place(std::move(c));
            }
        }
        const int got = gated([&] { return model_create_cube_raw_mode(t, st.ptr, st.n, mode, limit); });
        expect_eq(got, want, "create_cube");
        // Codes are negative and ids are not, so this checks the new cube only if there is one.
        if (got >= 0) verify_cube(ii, got);
    }

    void op_destroy_cube() {
        const int ii = pick_live_instance();
        if (ii < 0) return;
        instance& m = *mod_[size_t(ii)];
        const int id = pick_cube_id(m);
        note("destroy_cube(" + std::to_string(ii) + ", " + std::to_string(id) + ")");
        int want = TX_ERR_INVALID_CUBE_ID;
        if (m.live(id) != nullptr) {
            // The slot stays and only its content goes, with the version raised by one. Exporters
            // compare that version to notice that an id they remember no longer stands for the
            // same cube.
            m.slots[size_t(id)].reset();
            ++m.versions[size_t(id)];
            want = TX_OK;
        }
        // A second destroy of the same id finds an empty slot and has to answer
        // TX_ERR_INVALID_CUBE_ID.
        expect_eq(tallix_destroy_cube(lib_[size_t(ii)], id), want, "destroy_cube");
        verify_registry(ii);
    }

    void op_cube_queries() {
        const int ii = pick_live_instance();
        if (ii < 0) return;
        tallix* t = lib_[size_t(ii)];
        instance& m = *mod_[size_t(ii)];
        // Lookups by shared tags, including malformed ones.
        call_tags st = ch_.percent(10) ? bad_tags() : make_tags(ch_.pick(shared_pool_));
        note("find_cube(" + std::to_string(ii) + ")");
        int want;
        // A null array with a count is not an error here but a lookup of the cube without shared
        // tags.
        if (!st.valid && !st.null_array)
            want = TX_ERR_INVALID_TAG;
        else
            want = m.find_cube(compound_key(st.null_array ? tags{} : st.model));
        expect_eq(tallix_find_cube(t, st.ptr, st.n), want, "find_cube");
        // Lists of a bad cube id: cleared or left alone as documented.
        const int bad = pick_cube_id(m);
        if (m.live(bad) == nullptr) {
            // Its address serves as a marker: the outputs start out pointing at it, so an
            // untouched output is told from one set to null. It is never read through.
            tallix_tag_list sentinel{};
            tallix_tag_list* list = &sentinel;
            size_t n = 42;
            // The three list queries treat a bad cube id differently. This one leaves both outputs
            // alone, whereas the metrics of a cube and the cells of a metric set theirs to null
            // and 0. Callers of the library may depend on either, so both are pinned.
            tallix_get_cells_used_by_cube(t, bad, &list, &n);
            if (list != &sentinel || n != 42) fail("cells of a bad cube id touched the outputs");
            int* ids = reinterpret_cast<int*>(&sentinel);
            size_t nm = 42;
            expect_eq(tallix_get_metrics_used_by_cube(t, bad, &ids, &nm), int(TX_ERR_INVALID_CUBE_ID),
                      "metrics of a bad cube id");
            if (ids != nullptr || nm != 0) fail("metrics of a bad cube id: outputs not cleared");
            if (tallix_get_shared_tags(t, bad) != nullptr) fail("shared tags of a bad cube id");
            tallix_tag_list* cl = &sentinel;
            size_t cn = 42;
            tallix_get_cells_used_by_metric(t, bad, 0, &cl, &cn);
            if (cl != nullptr || cn != 0) fail("cells of a metric of a bad cube id: outputs not cleared");
        }
        verify_registry(ii);
    }

    // The lower-level cube calls: a cube built apart and handed over, and a
    // cell added without a value.
    void op_lowlevel_cube() {
        // Tries the two steps behind cube creation one by one. Ownership is the point: once a cube
        // has been handed to the append call the driver does not touch it again, as the call takes
        // it over on success and frees it on refusal.
        const int ii = pick_live_instance();
        if (ii < 0) return;
        tallix* t = lib_[size_t(ii)];
        instance& m = *mod_[size_t(ii)];
        call_tags st = ch_.percent(5) ? bad_tags() : make_tags(ch_.pick(shared_pool_));
        const sampling_mode mode = ch_.percent(30) ? SAMPLING_MODE_TOPK : SAMPLING_MODE_COMPREHENSIVE;
        static const std::vector<size_t> limits = {0, 1, 2, 3, 5, 8};
        const size_t limit = ch_.pick(limits);
        const bool without_cells = ch_.percent(10);
        note(std::string(without_cells ? "cube_info_init(" : "cube_new(") +
             (st.valid ? describe(st.model) : "<bad tags>") + ", mode " + std::to_string(int(mode)) + ", " +
             std::to_string(limit) + ") -> " + std::to_string(ii));
        const tags shared = st.null_array ? tags{} : st.model;
        const std::string key = compound_key(shared);
        // Returns before a cube is built, so there is nothing to free. The test on the tags
        // matters because for malformed ones `shared` does not describe what was passed.
        if ((st.valid || st.null_array) && m.find_cube(key) >= 0) return;  // a duplicate key is the caller's fault here
        tx_cube* c = without_cells ? tallix_cube_info_init(st.ptr, st.n, mode, limit)
                                   : tallix_cube_new(st.ptr, st.n, mode, limit);
        const bool valid = st.valid || st.null_array;
        // Here the builder itself has to refuse. The limit of 0 for a top-K cube is tested only
        // for tallix_cube_new; without cells the missing K is no reason to give null. After a
        // refusal, appending the null result must be refused as well.
        if (!valid || (!without_cells && mode == SAMPLING_MODE_TOPK && limit == 0)) {
            if (c != nullptr) fail("a cube was built from bad arguments");
            expect_eq(tallix_append_cube_to_instance(t, nullptr), int(TX_ERR_INVALID_PARAM), "append of no cube");
            return;
        }
        if (c == nullptr) fail("cube_new gave null");
        const bool to_null = ch_.percent(3);
        int want = TX_ERR_INVALID_PARAM;  // a cube without a cell map is refused (and freed)
        if (to_null) {
            want = TX_ERR_NULL_HANDLE;  // the cube is freed all the same
        } else if (!without_cells) {
            cube mc;
            mc.mode = mode;
            // Taken over as it is. op_create_cube turns 0 into kMaxCellLimit first, but this path
            // goes around that step.
            mc.max_n_cell = limit;
            mc.shared = shared;
            mc.key = key;
            if (mode == SAMPLING_MODE_TOPK) mc.start_topk();
            // As in op_create_cube, the model's slot is the id the library must answer.
            want = m.place(std::move(mc));
        }
        expect_eq(tallix_append_cube_to_instance(to_null ? nullptr : t, c), want, "append cube");
        if (want >= 0) verify_cube(ii, want);
    }

    void op_cube_add() {
        const int ii = pick_live_instance();
        if (ii < 0) return;
        tallix* t = lib_[size_t(ii)];
        instance& m = *mod_[size_t(ii)];
        const int cid = pick_cube_id(m);
        call_tags ct = cell_tags();
        // Mostly 0 to 19, otherwise an amount from the list of extremes, including negative ones.
        // The occurrence only matters to a top-K cube's sketch; the comprehensive branch does not
        // look at it.
        const int64_t occurrence = ch_.percent(80) ? int64_t(ch_.below(20)) : pick_amount();
        note("cube_add(" + std::to_string(ii) + ", " + std::to_string(cid) + ", " +
             (ct.valid ? describe(ct.model) : "<bad tags>") + ", " + std::to_string(occurrence) + ")");
        // Written as a callable so that the top-K branch can run it after seeding rand(), while
        // the other branches call it in their comparison.
        auto call = [&] { return tallix_cube_add(t, cid, ct.ptr, ct.n, occurrence); };
        cube* c = m.live(cid);
        if (c == nullptr) return expect_eq(call(), int(TX_ERR_INVALID_CUBE_ID), "cube_add to a bad cube");
        if (!ct.valid) return expect_eq(call(), int(TX_ERR_INVALID_TAG), "cube_add with bad tags");
        const std::string key = compound_key(ct.model);
        if (c->mode == SAMPLING_MODE_COMPREHENSIVE) {
            int want = TX_ERR_FAILED;
            // A cell's id is its place in the order of creation, so adding a cell that exists
            // gives its old id again: the third cell created answers 2 each time. A null result
            // means that the cube is full, and the answer stays TX_ERR_FAILED.
            if (c->add_cell(key, ct.model) != nullptr)
                want = int(std::find(c->order.begin(), c->order.end(), key) - c->order.begin());
            expect_eq(call(), want, "cube_add");
        } else {
            int got = 0;
            const auto want = topk_update(ii, cid, key, ct.model, occurrence, call, &got);
            // A weight may be taken into the sketch without the key getting a cell; the library
            // then answers TX_ERR_FAILED, although its sketch has changed.
            expect_eq(got, want.cell >= 0 ? want.cell : int(TX_ERR_FAILED), "cube_add into a top-K cube");
        }
        verify_cube(ii, cid);
    }

    // Many cells in one unlimited cube: containers and cell tables grow.
    void op_bulk() {
        // Needs a registered counter and gives up without one. It keeps its own loop instead of
        // using record_counter, because that checks the whole cube after each recording, and the
        // cost would grow with the square of the number of cells.
        const int ii = pick_live_instance();
        if (ii < 0) return;
        tallix* t = lib_[size_t(ii)];
        instance& m = *mod_[size_t(ii)];
        std::vector<int> counters;
        for (size_t k = 0; k < m.metrics.size(); ++k)
            if (m.metrics[k].type == METRIC_TYPE_COUNTER) counters.push_back(int(k));
        if (counters.empty()) return;
        const int mid = ch_.pick(counters);
        // The operation number makes the tag unique, so the creation cannot run into an existing
        // cube of the same key.
        tags shared = {ts("bulk", std::to_string(ops_))};
        cube c;
        c.max_n_cell = kMaxCellLimit;
        c.shared = shared;
        c.key = compound_key(shared);
        const int cid = m.place(std::move(c));
        std::vector<tallix_tag> sc = to_c(shared);
        expect_eq(tallix_create_cube(t, sc.data(), sc.size(), SAMPLING_MODE_COMPREHENSIVE, 0), cid, "bulk cube");
        // Past the first growth of a container (1024 cells); now and then past
        // the first growth of the cell table (4096), that cube then goes again.
        const bool huge = ch_.percent(10);
        const int64_t n = huge ? 4100 + int64_t(ch_.below(100)) : 1030 + int64_t(ch_.below(70));
        note("bulk(" + std::to_string(ii) + ", cube " + std::to_string(cid) + ", " + std::to_string(n) + " cells)");
        cube& mc = *m.live(cid);
        for (int64_t k = 0; k < n; ++k) {
            // The last seven recordings return to the first cells. With n = 1050 there are 1043
            // cells: k = 1043 goes to cell 0 again and makes it 0 + 1043. So cells created before
            // a table grew are found and changed after it.
            tags cell_tags = {ti("n", k % (n - 7))};
            cell* cl = mc.add_cell(compound_key(cell_tags), cell_tags);
            // Has an effect in the first round only; later rounds find the container in place.
            mc.containers.try_emplace(mid, m.metrics[size_t(mid)]);
            auto [it, fresh] = cl->values.try_emplace(mid, int64_t{0});
            std::get<int64_t>(it->second) += k;
            std::vector<tallix_tag> ct = to_c(cell_tags);
            expect_eq(tallix_counter_incrby(t, cid, mid, ct.data(), ct.size(), k), int(TX_OK), "bulk incrby");
        }
        verify_cube(ii, cid);
        // The huge cube is removed again on both sides, since each later check would otherwise
        // read its 4000 and more cells one by one. The cubes of the smaller form stay.
        if (huge) {
            expect_eq(tallix_destroy_cube(t, cid), int(TX_OK), "destroy bulk cube");
            m.slots[size_t(cid)].reset();
            ++m.versions[size_t(cid)];
        }
    }

    // Past the first growth of the cube slots (128), the metric masters (64)
    // and a cube's containers (64).
    void op_wide_layout() {
        const int ii = pick_live_instance();
        if (ii < 0) return;
        tallix* t = lib_[size_t(ii)];
        instance& m = *mod_[size_t(ii)];
        note("wide layout(" + std::to_string(ii) + ")");
        // The target is drawn anew in each round, so the loop ends somewhere between 70 and 159
        // metrics. Reaching 70 is enough to pass the growth at 64.
        while (m.metrics.size() < 70 + ch_.below(90)) {
            metric_def def{"m" + std::to_string(m.metrics.size()), METRIC_TYPE_COUNTER};
            // A generated name can be taken already, for instance by metrics that came in with a
            // merge. One "x" is tried, and if that is taken as well the loop stops.
            if (m.names.count(def.name)) def.name += "x";
            if (m.names.count(def.name)) break;
            expect_eq(tallix_register_counter(t, def.name.c_str()), m.register_metric(def), "wide register");
        }
        // The condition counts slots while k counts cubes. The tag therefore comes from k, which
        // moves on even if a cube goes into an emptied slot and the number of slots stays the
        // same.
        for (int64_t k = 0; m.slots.size() < 130 + ch_.below(10); ++k) {
            tags shared = {ti("slot", k), ts("wide", std::to_string(ops_))};
            cube c;
            c.max_n_cell = 4;
            c.shared = shared;
            c.key = compound_key(shared);
            const int want = m.place(std::move(c));
            std::vector<tallix_tag> sc = to_c(shared);
            expect_eq(tallix_create_cube(t, sc.data(), sc.size(), SAMPLING_MODE_COMPREHENSIVE, 4), want, "wide cube");
        }
        // The highest metric into some of the highest cubes.
        const int mid = int(m.metrics.size()) - 1;
        // If the registry was already wide, its last metric may be an hll or a histogram, and the
        // recordings are skipped.
        if (m.metrics[size_t(mid)].type == METRIC_TYPE_COUNTER) {
            for (int k = 0; k < 3; ++k) {
                // Ids from the top down, so the recordings land in slots beyond the first growth.
                // An id may belong to no live cube, hence the test below.
                const int cid = int(m.slots.size()) - 1 - k;
                if (m.live(cid) == nullptr) continue;
                call_tags ct = make_tags(ch_.pick(cell_pool_));
                record_counter(ii, cid, mid, ct, 5, false);
            }
        }
        verify_registry(ii);
        // Most of the new cubes go again (the slots stay), so that later checks stay quick.
        const std::string mark = std::to_string(ops_);
        for (int cid : m.cube_ids()) {
            const cube& c = *m.slots[size_t(cid)];
            // Keeps the three highest slots and any cube that this operation did not make. The
            // number of tags is tested before the second tag is read, and the mark tells this
            // operation's cubes from those of earlier wide layouts.
            if (cid + 3 >= int(m.slots.size()) || c.shared.size() != 2 || c.shared[1].s != mark) continue;
            expect_eq(tallix_destroy_cube(t, cid), int(TX_OK), "destroy wide cube");
            m.slots[size_t(cid)].reset();
            ++m.versions[size_t(cid)];
        }
    }

    // The exported tag-key and tag-list utilities.
    void op_tag_utilities() {
        // Works without an instance: tags are turned into a key and back, and two lists are
        // compared. Malformed tags are more frequent than elsewhere, 15 in 100, because
        // constructing a key is where they have to be caught.
        call_tags a = cell_tags(15);
        note("tag utilities " + (a.valid ? describe(a.model) : "<bad tags>"));
        tag_hash_key* k = tag_hash_key_construct_with_tallix_tag(a.ptr, a.n);
        if (!a.valid) {
            if (k != nullptr) fail("a tag key from bad tags");
        } else {
            if (k == nullptr) fail("no tag key");
            tallix_tag* back = nullptr;
            size_t n = 9;
            tag_hash_key_convert_to_tallix_tag(k, &back, &n);
            const tags got = from_c(back, n);
            // Freed before the comparison can throw; `got` holds its own form of the tags by then.
            tallix_free_tag_array(back, n);
            if (!same_tags(got, a.model)) fail("tag key gives back " + describe(got));
        }
        // Also reached with null after malformed tags, so freeing a null key is covered too.
        tag_hash_key_free(k);
        call_tags b = cell_tags(15);
        tallix_tag_list la = a.list(), lb = b.list();
        // Lists of different length are unequal whatever they hold, so that case is compared even
        // when one of them is malformed. Two empty lists are equal without a look at their
        // pointers.
        bool want = a.n == b.n;
        if (want && a.n != 0) {
            if (a.null_array || b.null_array || !a.valid || !b.valid) return;  // malformed: only "no crash"
            // Compared place by place, so the same tags in another order are unequal. Doubles
            // follow ==, which makes 0.0 and -0.0 equal and a NaN unequal to itself. This is
            // stricter than cell identity, where different tags can name one cell.
            for (size_t i = 0; i < a.n && want; ++i) {
                const tag& x = a.model[i];
                const tag& y = b.model[i];
                want = x.key == y.key && x.type == y.type &&
                       (x.type == TAG_INTEGER  ? x.i == y.i
                        : x.type == TAG_DOUBLE ? x.d == y.d
                                               : x.s == y.s);
            }
        }
        expect_eq(tallix_tag_list_cmp(&la, &lb), want, "tag_list_cmp");
    }

    // ------------------------------------------------------------ metrics

    void op_register() {
        const int ii = pick_live_instance();
        if (ii < 0) return;
        tallix* t = lib_[size_t(ii)];
        instance& m = *mod_[size_t(ii)];
        // 15 in 100 registrations use a name of the catalogue with another type or other
        // parameters. The definition is a copy, so spoiling its parameters below leaves the pools
        // as they are.
        metric_def def = ch_.percent(15) ? ch_.pick(variants_) : ch_.pick(catalogue_);
        bool null_name = ch_.percent(3);
        bool bad_param = ch_.percent(8);
        // 3 and 19 lie just outside the accepted 4 to 18, and 255 is the largest value the
        // library's uint8_t parameter can carry. For a counter bad_param has no effect, as there
        // is no parameter to spoil.
        if (bad_param && def.type == METRIC_TYPE_HLL) {
            static const std::vector<int> ps = {0, 3, 19, 255};
            def.precision = ch_.pick(ps);
        } else if (bad_param && def.type == METRIC_TYPE_HISTOGRAM) {
            switch (ch_.below(5)) {
                case 0:
                    def.lowest = ch_.percent(50) ? 0 : -5;
                    break;
                case 1:
                    def.figures = ch_.percent(50) ? 0 : 6;
                    break;
                case 2:
                    // Just below the accepted ratio of two: 19 / 2 is 9, less than 10. The
                    // catalogue's "tiny" with 10 and 20 is just inside it.
                    def.lowest = 10, def.highest = 19;
                    break;
                case 3:
                    // Passes the simple tests on lowest, highest and figures, so the answer rests
                    // on hist::buildable.
                    def.lowest = int64_t(1) << 52, def.highest = INT64_MAX, def.figures = 3;
                    break;
                default:
                    // The other end of the same test: INT64_MAX / 2 is one less than this lowest.
                    // The rule is written as a division because doubling such a value would
                    // overflow.
                    def.lowest = INT64_MAX / 2 + 1, def.highest = INT64_MAX;
                    break;
            }
        }
        note("register(" + std::to_string(ii) + ", " + (null_name ? "<null>" : def.name) + ", type " +
             std::to_string(def.type) + ")");
        // The name is judged before the parameters: a taken name gives TX_ERR_INVALID_KEY even
        // with an impossible precision. A refused registration leaves the model unchanged, since
        // register_metric is reached only at the end of the chain.
        int want;
        if (null_name)
            want = TX_ERR_INVALID_PARAM;
        else if (m.names.count(def.name) || m.clashes_with_delta_field(def.name, def.type))
            want = TX_ERR_INVALID_KEY;
        else if (def.type == METRIC_TYPE_HLL && (def.precision < 4 || def.precision > 18))
            want = TX_ERR_INVALID_PARAM;
        else if (def.type == METRIC_TYPE_HISTOGRAM &&
                 (def.lowest <= 0 || def.figures <= 0 || def.figures > 5 || def.highest / 2 < def.lowest ||
                  !hist::buildable(def.lowest, def.highest, def.figures)))
            want = TX_ERR_INVALID_PARAM;
        else
            want = m.register_metric(def);
        const char* name = null_name ? nullptr : def.name.c_str();
        int got;
        if (def.type == METRIC_TYPE_COUNTER)
            got = gated([&] { return tallix_register_counter(t, name); });
        else if (def.type == METRIC_TYPE_HLL)
            got = gated([&] { return tallix_register_hll(t, name, uint8_t(def.precision)); });
        else
            got = gated([&] { return tallix_register_hist(t, name, def.lowest, def.highest, def.figures); });
        expect_eq(got, want, "register");
    }

    void op_set_primary() {
        const int ii = pick_live_instance();
        if (ii < 0) return;
        instance& m = *mod_[size_t(ii)];
        const int cid = pick_cube_id(m);
        const int mid = pick_metric_id(m, METRIC_TYPE_COUNTER);
        note("set_primary(" + std::to_string(ii) + ", " + std::to_string(cid) + ", " + std::to_string(mid) + ")");
        // The checks follow the library's order: live cube, top-K mode, known metric, counter. An
        // unknown metric and a metric of another type give different codes here, whereas check_add
        // uses one code for both. The model merely notes the new primary; cells and sketch are
        // left as they are.
        int want = TX_OK;
        cube* c = m.live(cid);
        if (c == nullptr)
            want = TX_ERR_INVALID_CUBE_ID;
        else if (c->mode != SAMPLING_MODE_TOPK)
            want = TX_ERR_INVALID_PARAM;
        else if (m.metric(mid) == nullptr)
            want = TX_ERR_INVALID_METRIC_ID;
        else if (m.metric(mid)->type != METRIC_TYPE_COUNTER)
            want = TX_ERR_INVALID_PARAM;
        else
            c->primary = mid;
        expect_eq(tallix_cube_set_primary_metric(lib_[size_t(ii)], cid, mid), want, "set_primary");
    }

    // ------------------------------------------------------------ recording

    // The validation every recording call starts with.
    int check_add(instance& m, int cid, int mid, int type) {
        // Returns 0 when the call may go on and the expected error code otherwise. The cube is
        // judged before the metric, and a metric of another type counts as an unknown id. Tags are
        // left to the callers, because their place in the order differs between the recording
        // calls.
        if (m.live(cid) == nullptr) return TX_ERR_INVALID_CUBE_ID;
        const metric_def* s = m.metric(mid);
        if (s == nullptr || s->type != type) return TX_ERR_INVALID_METRIC_ID;
        return 0;
    }

    int64_t pick_amount() {
        // The extremes are for wrapping sums and for the checks on top-K primaries, which refuse
        // negative increments. 2^32 and 2^32 - 1 sit on either side of the 32-bit boundary.
        static const std::vector<int64_t> v = {
            1, 2, 5, 10, 100, 0, -1, -7, INT64_MAX, INT64_MIN, int64_t(1) << 32, 4294967295};
        return ch_.percent(70) ? int64_t(1 + ch_.below(20)) : ch_.pick(v);
    }

    void op_counter(bool set) {
        const int ii = pick_live_instance();
        if (ii < 0) return;
        instance& m = *mod_[size_t(ii)];
        const int cid = pick_cube_id(m);
        const int mid = pick_metric_id(m, METRIC_TYPE_COUNTER);
        call_tags ct = cell_tags();
        const int64_t amount = pick_amount();
        record_counter(ii, cid, mid, ct, amount, set);
    }

    // The common path of single recordings, top-K bursts and wide layouts. The model is advanced
    // before the library is called, except where the call is refused or the sketch decides, and
    // the whole cube is compared once the recording got past validation.
    void record_counter(int ii, int cid, int mid, const call_tags& ct, int64_t amount, bool set) {
        tallix* t = lib_[size_t(ii)];
        instance& m = *mod_[size_t(ii)];
        note(std::string(set ? "counter_set(" : "counter_incrby(") + std::to_string(ii) + ", " + std::to_string(cid) +
             ", " + std::to_string(mid) + ", " + (ct.valid ? describe(ct.model) : "<bad tags>") + ", " +
             std::to_string(amount) + ")");
        // Nothing is called yet; each branch below runs it exactly once, the top-K branch through
        // topk_update so that rand() is seeded right before it.
        auto call = [&] {
            return gated([&] {
                return set ? tallix_counter_set(t, cid, mid, ct.ptr, ct.n, amount)
                           : tallix_counter_incrby(t, cid, mid, ct.ptr, ct.n, amount);
            });
        };
        if (int rc = check_add(m, cid, mid, METRIC_TYPE_COUNTER)) return expect_eq(call(), rc, "counter validation");
        if (!ct.valid) return expect_eq(call(), int(TX_ERR_INVALID_TAG), "counter with bad tags");
        cube& c = *m.live(cid);
        const std::string key = compound_key(ct.model);

        if (c.mode == SAMPLING_MODE_COMPREHENSIVE) {
            if (set) c.containers.try_emplace(mid, m.metrics[size_t(mid)]);  // even when the cell is then refused
            cell* cl = c.add_cell(key, ct.model);
            if (cl == nullptr) {
                expect_eq(call(), int(TX_ERR_FAILED), "counter into a full cube");
            } else {
                // An increment creates the container only once the cell is there, unlike a set.
                // The difference shows in the list of metrics used by a cube that is full.
                c.containers.try_emplace(mid, m.metrics[size_t(mid)]);
                auto [it, fresh] = cl->values.try_emplace(mid, int64_t{0});
                int64_t& v = std::get<int64_t>(it->second);
                // Added as unsigned numbers, so the sum wraps as the library's does: INT64_MAX
                // plus 1 gives INT64_MIN. The same sum in signed arithmetic would be undefined.
                v = set ? amount : int64_t(uint64_t(v) + uint64_t(amount));
                expect_eq(call(), int(TX_OK), "counter");
            }
            return verify_cube(ii, cid);
        }

        // Top-K: the primary counter only rises, and its rise is the weight;
        // admission is the sketch's.
        const bool primary = mid == c.primary;
        // Points into the cube's map of cells and is good only until topk_update, which replaces
        // that map. The old value is read from it well before.
        cell* before = c.find(key);
        if (set) c.containers.try_emplace(mid, m.metrics[size_t(mid)]);
        int64_t occurrence = 0;
        // For any other metric the occurrence stays 0: the recording still goes through the
        // sketch, but adds no weight.
        if (primary) {
            int64_t old = 0;
            if (before != nullptr) {
                if (auto it = before->values.find(mid); it != before->values.end()) old = std::get<int64_t>(it->second);
            }
            // An increment may not be negative, and a set may not go below the value held, where a
            // missing value counts as 0. The refusal comes before the sketch is asked, so no
            // weight is added.
            if (amount < (set ? old : 0)) {
                expect_eq(call(), int(TX_ERR_INVALID_PARAM), "top-K primary counter lowered");
                return verify_cube(ii, cid);
            }
            // A set's raise is amount - old, which can pass 2^63 (old may be
            // negative); beyond that the weight is saturated anyway.
            const uint64_t raise = uint64_t(amount) - uint64_t(old);  // amount >= old: exact
            // Example: with old = -7 and amount = INT64_MAX the raise is 2^63 + 6, which does not
            // fit in a signed number, so INT64_MAX is passed. With old = 10 and amount = 25 the
            // occurrence is 15.
            occurrence = set ? (raise > uint64_t(INT64_MAX) ? INT64_MAX : int64_t(raise)) : amount;
        }
        int got = 0;
        const auto want = topk_update(ii, cid, key, ct.model, occurrence, call, &got);
        expect_eq(got, want.cell >= 0 ? int(TX_OK) : int(TX_ERR_FAILED), "top-K counter");
        // The answers were just compared, so the key is a member with a cell, and sync_topk has
        // put it into c.cells; at() cannot miss. The value of a newly admitted member starts at 0
        // even if the key had a cell before and lost it.
        if (got == TX_OK) {
            c.containers.try_emplace(mid, m.metrics[size_t(mid)]);
            cell& cl = c.cells.at(key);
            auto [it, fresh] = cl.values.try_emplace(mid, int64_t{0});
            int64_t& v = std::get<int64_t>(it->second);
            v = set ? amount : int64_t(uint64_t(v) + uint64_t(amount));
        }
        verify_cube(ii, cid);
    }

    // Many recordings into one top-K cube, to churn its members. Now and then
    // a run of ever heavier newcomers takes a small cube through all its
    // 8 x K ids and on into ids that evicted members held.
    void op_topk_burst() {
        const int ii = pick_live_instance();
        if (ii < 0) return;
        instance& m = *mod_[size_t(ii)];
        std::vector<int> topk;
        // Only live top-K cubes count; without one the operation ends before it draws anything
        // more.
        for (int id : m.cube_ids())
            if (m.slots[size_t(id)]->mode == SAMPLING_MODE_TOPK) topk.push_back(id);
        if (topk.empty()) return;
        const int cid = ch_.pick(topk);
        if (const cube& c = *m.slots[size_t(cid)]; c.max_n_cell <= 8 && ch_.percent(25)) {
            // For K = 8 this is 65 to 68 newcomers, at least one more than the 8 x 8 = 64 ids.
            const uint64_t n = 8 * c.max_n_cell + 1 + ch_.below(4);
            // The primary is taken as it stands. If it names no counter, the recordings fail
            // validation, and the run checks only that.
            const int primary = c.primary;
            for (uint64_t k = 0; k < n; ++k) {
                churn_weight_ += 1 + int64_t(ch_.below(3));
                // 1000 different keys pass before the first one returns, so within a run each
                // recording brings another key.
                call_tags ct = make_tags({ti("churn", int64_t(churn_key_++ % 1000))});
                record_counter(ii, cid, primary, ct, churn_weight_, false);
            }
            return;
        }
        // Mostly into a counter that weighs.
        if (const metric_def* p = m.metric(m.slots[size_t(cid)]->primary);
            (p == nullptr || p->type != METRIC_TYPE_COUNTER) && ch_.percent(70)) {
            const int mid = pick_metric_id(m, METRIC_TYPE_COUNTER);
            if (const metric_def* q = m.metric(mid); q != nullptr && q->type == METRIC_TYPE_COUNTER) {
                note("set_primary(" + std::to_string(ii) + ", " + std::to_string(cid) + ", " + std::to_string(mid) + ")");
                // The cube is a live top-K cube and the metric a counter, so no refusal is
                // possible at this point.
                expect_eq(tallix_cube_set_primary_metric(lib_[size_t(ii)], cid, mid), int(TX_OK), "set_primary");
                m.slots[size_t(cid)]->primary = mid;
            }
        }
        // Half of the bursts record many light keys, whose buckets collide with
        // each other's and the members': decay, takeovers and ties decide.
        const bool crowd = ch_.percent(50);
        for (int k = 0; k < (crowd ? 24 : 8); ++k) {
            // Mostly the primary, which gives weight; the rest go to other metrics, which add no
            // weight and may be refused.
            const int mid = ch_.percent(80) ? m.slots[size_t(cid)]->primary : pick_metric_id(m, METRIC_TYPE_COUNTER);
            // A crowd draws from 200 keys, and in a quarter of the cases from the first 4, so a
            // few keys gather weight while many others stay light.
            call_tags ct = crowd ? make_tags({ti("u", int64_t(ch_.below(ch_.percent(25) ? 4 : 200)))}) : cell_tags(1);
            // Mostly 1 in a crowd, so that weights stay close together. Otherwise 1 to 10, and now
            // and then up to 1000, which can lift a key past the others at once.
            const int64_t amount =
                crowd && ch_.percent(70) ? 1 : int64_t(1 + ch_.below(ch_.percent(10) ? 1000 : 10));
            record_counter(ii, cid, mid, ct, amount, ch_.percent(crowd ? 3 : 15));
        }
    }

    void op_hll_add() {
        const int ii = pick_live_instance();
        if (ii < 0) return;
        tallix* t = lib_[size_t(ii)];
        instance& m = *mod_[size_t(ii)];
        const int cid = pick_cube_id(m);
        const int mid = pick_metric_id(m, METRIC_TYPE_HLL);
        call_tags ct = cell_tags();
        // Half of the keys come from 30 names, so the same key is often added twice, which must
        // not count twice. The rest come from 100000 names and raise the estimate.
        std::string key = "user" + std::to_string(ch_.below(ch_.percent(50) ? 30 : 100000));
        if (ch_.percent(3)) key.clear();
        const bool null_key = ch_.percent(2);
        // A null key is an error only with a length above 0. Null with length 0 is a way to pass
        // the empty key, and the next line uses both ways.
        const size_t key_len = null_key ? 1 + ch_.below(4) : key.size();
        const void* key_ptr = null_key ? nullptr : (key.empty() && ch_.percent(50) ? nullptr : key.data());
        note("hll_add(" + std::to_string(ii) + ", " + std::to_string(cid) + ", " + std::to_string(mid) + ", " +
             (ct.valid ? describe(ct.model) : "<bad tags>") + ", " + (null_key ? "<null>" : key) + ")");
        // Here the library is called first and the model catches up afterwards, which is fine as
        // neither side depends on the other. The checks below return at the first rule that
        // applies.
        const int got = gated([&] { return tallix_hll_add(t, cid, mid, ct.ptr, ct.n, key_ptr, key_len); });
        if (int rc = check_add(m, cid, mid, METRIC_TYPE_HLL)) return expect_eq(got, rc, "hll validation");
        cube& c = *m.live(cid);
        // The top-K refusal comes before the tags, the other way round than in op_hist_record:
        // malformed tags into a top-K cube give TX_ERR_INVALID_PARAM here and TX_ERR_INVALID_TAG
        // there.
        if (c.mode == SAMPLING_MODE_TOPK) return expect_eq(got, int(TX_ERR_INVALID_PARAM), "hll into a top-K cube");
        if (!ct.valid) return expect_eq(got, int(TX_ERR_INVALID_TAG), "hll with bad tags");
        if (null_key) return expect_eq(got, int(TX_ERR_INVALID_PARAM), "hll with a null key");
        // The cell is claimed first, so a full cube refuses without leaving a container behind.
        cell* cl = c.add_cell(compound_key(ct.model), ct.model);
        if (cl == nullptr) {
            expect_eq(got, int(TX_ERR_FAILED), "hll into a full cube");
        } else {
            // The value is built from the definition kept with the container, not from the
            // registry. The two can differ after a merge, which brings containers over with the
            // source's parameters.
            const metric_def& def = c.containers.try_emplace(mid, m.metrics[size_t(mid)]).first->second;
            auto [it, fresh] = cl->values.try_emplace(mid, new_value(def));
            std::get<hll>(it->second).add(key.data(), key.size());
            expect_eq(got, int(TX_OK), "hll_add");
        }
        verify_cube(ii, cid);
    }

    void op_hist_record() {
        const int ii = pick_live_instance();
        if (ii < 0) return;
        tallix* t = lib_[size_t(ii)];
        instance& m = *mod_[size_t(ii)];
        const int cid = pick_cube_id(m);
        const int mid = pick_metric_id(m, METRIC_TYPE_HISTOGRAM);
        call_tags ct = cell_tags();
        static const std::vector<int64_t> vs = {0,    1,    9,  10,        15,        20,         999,
                                                1000, 5000, -1, INT64_MIN, INT64_MAX, 3600000000, 60000000000};
        // Mostly 0 to 1999, which falls inside or just outside several of the catalogue's ranges;
        // the list adds bounds, negative values and the ends of the 64-bit range.
        const int64_t v = ch_.percent(60) ? int64_t(ch_.below(2000)) : ch_.pick(vs);
        note("hist_record(" + std::to_string(ii) + ", " + std::to_string(cid) + ", " + std::to_string(mid) + ", " +
             (ct.valid ? describe(ct.model) : "<bad tags>") + ", " + std::to_string(v) + ")");
        const int got = gated([&] { return tallix_hist_record(t, cid, mid, ct.ptr, ct.n, v); });
        if (int rc = check_add(m, cid, mid, METRIC_TYPE_HISTOGRAM)) return expect_eq(got, rc, "hist validation");
        if (!ct.valid) return expect_eq(got, int(TX_ERR_INVALID_TAG), "hist with bad tags");
        cube& c = *m.live(cid);
        if (c.mode == SAMPLING_MODE_TOPK) return expect_eq(got, int(TX_ERR_INVALID_PARAM), "hist into a top-K cube");
        cell* cl = c.add_cell(compound_key(ct.model), ct.model);
        if (cl == nullptr) {
            expect_eq(got, int(TX_ERR_FAILED), "hist into a full cube");
        } else {
            const metric_def& def = c.containers.try_emplace(mid, m.metrics[size_t(mid)]).first->second;
            auto [it, fresh] = cl->values.try_emplace(mid, new_value(def));
            // A value the histogram cannot hold is refused with TX_ERR_INVALID_PARAM, but by then
            // the cell, the container and an empty histogram exist. The check below expects to
            // find all three.
            const bool ok = std::get<hist>(it->second).record(v);
            expect_eq(got, ok ? int(TX_OK) : int(TX_ERR_INVALID_PARAM), "hist_record");
        }
        verify_cube(ii, cid);
    }

    // ------------------------------------------------------------ queries

    void op_point_query() {
        // Sends the same cube, metric and tags through all point queries. A metric has one type,
        // so at most one kind can succeed and the others have to refuse it.
        const int ii = pick_live_instance();
        if (ii < 0) return;
        tallix* t = lib_[size_t(ii)];
        instance& m = *mod_[size_t(ii)];
        const int cid = pick_cube_id(m);
        const int mid = pick_metric_id(m);
        call_tags ct = cell_tags(6);
        const bool null_list = ch_.percent(3);
        const bool null_out = ch_.percent(3);
        tallix_tag_list list = ct.list();
        const tallix_tag_list* q = null_list ? nullptr : &list;
        note("query(" + std::to_string(ii) + ", " + std::to_string(cid) + ", " + std::to_string(mid) + ", " +
             (ct.valid && !null_list ? describe(ct.model) : "<bad tags>") + ")");

        cube* c = m.live(cid);
        const metric_def* def = m.metric(mid);
        const bool has_container = c != nullptr && c->containers.count(mid);
        // Stays null for a bad cube, bad tags or a null list, so `val` ends up set only when there
        // is a value to read.
        cell* cl = c != nullptr && ct.valid && !null_list ? c->find(compound_key(ct.model)) : nullptr;
        const value* val = nullptr;
        if (cl != nullptr) {
            if (auto it = cl->values.find(mid); it != cl->values.end()) val = &it->second;
        }
        // The shared answer of the point queries, for a metric type.
        auto want_for = [&](int type, bool checks_out) -> int {
            // The rules in the order the queries apply them; the first that fits is the answer.
            // `def` is read only once a container is known to exist. checks_out is false for the
            // histogram queries, which return their result and have no output pointer to refuse.
            if (c == nullptr) return TX_ERR_INVALID_CUBE_ID;
            if (!has_container || def->type != type) return TX_ERR_INVALID_METRIC_ID;
            if (null_list || !ct.valid) return TX_ERR_INVALID_TAG;
            if (checks_out && null_out) return TX_ERR_INVALID_PARAM;
            if (val == nullptr) return TX_ERR_INVALID_TAG;
            return TX_OK;
        };
        {
            int64_t v = 7;
            const int rc = tallix_counter_get(t, cid, mid, q, null_out ? nullptr : &v);
            const int want = want_for(METRIC_TYPE_COUNTER, true);
            expect_eq(rc, want, "counter_get");
            // On any error the counter's output has to be 0 and not the 7 it started with.
            if (!null_out) expect_eq(v, want == TX_OK ? std::get<int64_t>(*val) : int64_t{0}, "counter_get value");
        }
        {
            double v = -5;
            const int rc = tallix_hll_get(t, cid, mid, q, null_out ? nullptr : &v);
            const int want = want_for(METRIC_TYPE_HLL, true);
            expect_eq(rc, want, "hll_get");
            // The output is compared on success only; what an error leaves in it is not pinned
            // here.
            if (want == TX_OK) expect_eq(v, std::get<hll>(*val).estimate(), "hll_get value");
        }
        {
            static const std::vector<double> ps = {0, 50, 90, 100, 101, -1, INFINITY};
            const double p = ch_.pick(ps);
            const int want = want_for(METRIC_TYPE_HISTOGRAM, false);
            const int64_t got = tallix_hist_value_at_percentile(t, cid, mid, q, p);
            expect_eq(got, want == TX_OK ? std::get<hist>(*val).percentile(p) : int64_t{want}, "hist percentile");
            // From -10 to 1189, so both sides of zero and of the 1000 that bounds "lat" are asked.
            const int64_t v = int64_t(ch_.below(1200)) - 10;
            expect_eq(tallix_hist_count_le_value(t, cid, mid, q, v),
                      want == TX_OK ? std::get<hist>(*val).count_le(v) : int64_t{want}, "hist count_le");
        }
        {
            // Starts as a pointer that is no blob, so that the output shows whether the library
            // set it to null where no blob is due.
            char* blob_raw = reinterpret_cast<char*>(&list);
            size_t n = 9;
            tallix_get_serialized_blob(t, cid, mid, q, &blob_raw, &n);
            std::unique_ptr<char, c_free> blob(blob_raw);
            std::string want;
            if (c != nullptr && has_container && !null_list && ct.valid && val != nullptr) {
                if (def->type == METRIC_TYPE_HLL)
                    want = std::get<hll>(*val).blob();
                else if (def->type == METRIC_TYPE_HISTOGRAM)
                    want = std::get<hist>(*val).blob();
            }
            // An empty `want` stands for "no blob", which covers errors, missing values and
            // counters alike.
            if (want.empty()) {
                if (blob || n != 0) fail("a blob where none is due");
            } else {
                if (!blob) fail("no blob");
                expect_eq(std::string(blob.get(), n), want, "blob");
            }
        }
        {
            tallix_tag_list* cells = nullptr;
            size_t n = 9;
            tallix_get_cells_used_by_metric(t, cid, mid, &cells, &n);
            tag_lists_holder h{cells, n};
            // Only the number is compared here; verify_cube compares which cells they are and
            // their order. A metric without a container gives 0.
            size_t want = 0;
            if (has_container)
                for (const auto& [k, cc] : c->cells) want += cc.values.count(mid);
            expect_eq(n, want, "cells used by metric");
        }
    }

    void op_registry_queries() {
        const int ii = pick_live_instance();
        if (ii < 0) return;
        note("registry(" + std::to_string(ii) + ")");
        verify_registry(ii);
        instance& m = *mod_[size_t(ii)];
        const int mid = pick_metric_id(m);
        const char* name = tallix_get_metric_name(lib_[size_t(ii)], mid);
        const metric_def* s = m.metric(mid);
        // The first test requires that library and model agree on whether the metric exists, which
        // makes the comparison of the names safe to reach.
        if ((name == nullptr) != (s == nullptr) || (s != nullptr && s->name != name)) fail("metric name");
        expect_eq(tallix_get_metric_type(lib_[size_t(ii)], mid), s == nullptr ? -1 : s->type, "metric type");
        const int cid = pick_cube_id(m);
        // Separates ids outside the slots, negative ones included, from empty slots, as
        // verify_registry does. A live cube overrides both with its number of cells held.
        int want = cid < 0 || size_t(cid) >= m.slots.size() ? TX_ERR_FAILED : TX_ERR_INVALID_CUBE_ID;
        if (cube* c = m.live(cid)) want = int(c->cardinality());
        expect_eq(tallix_get_used_sampling(lib_[size_t(ii)], cid), want, "used sampling");
    }

    // ------------------------------------------------------------ instances

    void op_reset() {
        const int ii = pick_live_instance();
        if (ii < 0) return;
        note("reset(" + std::to_string(ii) + ")");
        mod_[size_t(ii)]->reset();
        tallix_reset(lib_[size_t(ii)]);
        verify_instance(ii);
    }

    void op_instance_lifecycle() {
        // Draws from all slots, not just the filled ones. This is the only operation that can make
        // an instance when none is left.
        const int ii = pick_instance();
        if (lib_[size_t(ii)] != nullptr && ch_.percent(50)) {
            note("free(" + std::to_string(ii) + ")");
            tallix_free(lib_[size_t(ii)]);
            lib_[size_t(ii)] = nullptr;
            mod_[size_t(ii)].reset();
            return;
        }
        note("new(" + std::to_string(ii) + ")");
        // The slot may be empty here, in which case null is passed. A filled slot is replaced by a
        // new instance, with its model starting over too.
        tallix_free(lib_[size_t(ii)]);
        lib_[size_t(ii)] = tallix_new();
        if (lib_[size_t(ii)] == nullptr) fail("tallix_new gave null");
        mod_[size_t(ii)] = instance{};
        verify_instance(ii);
    }

    void op_fork() {
        const int src = pick_live_instance();
        if (src < 0) return;
        int dst = pick_instance();
        // Forking onto the source would free the instance that was just copied, so the next slot
        // is taken instead, going around at the end.
        if (dst == src) dst = int((size_t(dst) + 1) % kInstances);
        note("fork(" + std::to_string(src) + ") -> " + std::to_string(dst));
        // The fork is made before the destination is freed, so both exist for a moment. Only after
        // the null test is the slot's former instance given up.
        tallix* f = gated([&] { return tallix_fork(lib_[size_t(src)]); });
        if (f == nullptr) fail("fork gave null");
        tallix_free(lib_[size_t(dst)]);
        lib_[size_t(dst)] = f;
        mod_[size_t(dst)] = mod_[size_t(src)]->fork();
        verify_instance(dst);
    }

    void op_calibrate() {
        const int master = pick_live_instance();
        if (master < 0) return;
        const int replica = pick_live_instance();
        note("calibrate(" + std::to_string(master) + ", " + std::to_string(replica) + ")");
        // An instance calibrated to itself must answer TX_OK and stay as it is, so the model does
        // nothing in that case.
        if (master != replica) mod_[size_t(replica)]->calibrate(*mod_[size_t(master)]);
        expect_eq(gated([&] { return tallix_calibrate(lib_[size_t(master)], lib_[size_t(replica)]); }), int(TX_OK),
                  "calibrate");
        verify_instance(replica);
    }

    void op_merge() {
        const int dst = pick_live_instance();
        if (dst < 0) return;
        const int src = pick_live_instance();
        note("merge(" + std::to_string(dst) + ", " + std::to_string(src) + ")");
        tallix* d = lib_[size_t(dst)];
        if (dst == src) {
            // Refused, and checked afterwards to be unchanged.
            expect_eq(tallix_merge(d, d), int(TX_ERR_INVALID_PARAM), "merge into itself");
            return verify_instance(dst);
        }
        instance& dm = *mod_[size_t(dst)];
        const instance& sm = *mod_[size_t(src)];
        // A conflict changes the answer to TX_ERR_INVALID_PARAM but does not stop the merge: the
        // metric or cube in question is left out and the rest is still merged. The code below
        // therefore goes on after setting it.
        int want = TX_OK;

        // Metric ids of the source in the destination, by name.
        std::vector<int> map(sm.metrics.size(), -1);
        // Metrics meet by name, since ids differ between instances. A name unknown to the
        // destination is registered there unless it clashes with a delta field, and a known name
        // of the same type is joined. Otherwise the entry stays -1 and values of that metric are
        // dropped.
        for (size_t j = 0; j < sm.metrics.size(); ++j) {
            auto it = dm.names.find(sm.metrics[j].name);
            if (it == dm.names.end() && dm.clashes_with_delta_field(sm.metrics[j].name, sm.metrics[j].type))
                want = TX_ERR_INVALID_PARAM;
            else if (it == dm.names.end())
                map[j] = dm.register_metric(sm.metrics[j]);
            else if (dm.metrics[size_t(it->second)].type == sm.metrics[j].type)
                map[j] = it->second;
            else
                want = TX_ERR_INVALID_PARAM;
        }
        // Also answers -1 for ids outside the source's registry, which a cube's primary may hold.
        auto mapped = [&](int j) { return j >= 0 && size_t(j) < map.size() ? map[size_t(j)] : -1; };

        // Top-K cubes whose cells the sketch merge decides: (dest id, dest cells before, source cube).
        struct topk_merge {
            int dest;
            // A copy of the destination's cells as they were, because the real map is replaced
            // while they are still needed.
            std::map<std::string, cell> before;
            const cube* src;
        };
        std::vector<topk_merge> topk;
        std::set<int> touched;
        for (int sid : sm.cube_ids()) {
            const cube& sc = *sm.slots[size_t(sid)];
            // Cubes meet by their shared tags, whatever slots they sit in.
            const int did = dm.find_cube(sc.key);
            if (did < 0) {
                // A new top-K cube whose primary metric could not be carried over is not created
                // at all. If the source never had a valid primary, the cube is created.
                if (sc.mode == SAMPLING_MODE_TOPK && sm.metric(sc.primary) != nullptr && mapped(sc.primary) < 0) {
                    want = TX_ERR_INVALID_PARAM;
                    continue;
                }
                cube c = sc.fork();
                if (sc.topk) c.topk = sc.topk->duplicate();
                const int p = mapped(sc.primary);
                // Without a counterpart in the destination the primary falls back to 0.
                c.primary = p >= 0 ? p : 0;
                for (const auto& [j, def] : sc.containers)
                    if (mapped(j) >= 0) c.containers.emplace(mapped(j), def);
                c.order = sc.order;
                // Cells are taken over even if all their metrics were dropped; they then exist
                // without values and still count towards the limit. Values are copied by the
                // definition of the source's container, which is the one they were built with.
                for (const auto& [k, cl] : sc.cells) {
                    cell n;
                    n.labels = cl.labels;
                    for (const auto& [j, v] : cl.values)
                        if (mapped(j) >= 0) n.values.emplace(mapped(j), copy_value(v, sc.containers.at(j)));
                    c.cells.emplace(k, std::move(n));
                }
                touched.insert(dm.place(std::move(c)));
                continue;
            }
            cube& dc = *dm.live(did);
            if (dc.mode != sc.mode) {
                want = TX_ERR_INVALID_PARAM;
                continue;
            }
            if (dc.mode == SAMPLING_MODE_TOPK) {
                const metric_def* dp = dm.metric(dc.primary);
                const metric_def* sp = sm.metric(sc.primary);
                // Weights of two sketches can only be combined if they count the same thing, so
                // the primaries must have the same name. If either cube has none, the pair is
                // refused.
                if (dp == nullptr || sp == nullptr || dp->name != sp->name) {
                    want = TX_ERR_INVALID_PARAM;
                    continue;
                }
            }
            // Done before any cell is merged, so the containers appear even if no cell with such a
            // value gets in, or if the sketches turn out to have a different K.
            for (const auto& [j, def] : sc.containers)
                if (mapped(j) >= 0) dc.containers.try_emplace(mapped(j), def);
            touched.insert(did);
            if (dc.mode == SAMPLING_MODE_TOPK) {
                // Put off until after the library's merge, because the check on evicted cells
                // further down asks the library for its state after the merge.
                topk.push_back({did, dc.cells, &sc});
                continue;
            }
            // In the order of the source's ids, which decides who gets in when the destination has
            // room for only some of the cells.
            for (const std::string& k : sc.ordered()) {
                const cell& scl = sc.cells.at(k);
                cell* dcl = dc.add_cell(k, scl.labels);
                if (dcl == nullptr) continue;  // a full destination keeps merging the cells it holds
                for (const auto& [j, v] : scl.values)
                    if (mapped(j) >= 0) merge_or_copy(*dcl, mapped(j), v, sc.containers.at(j));
            }
        }
        expect_eq(tallix_merge(d, lib_[size_t(src)]), want, "merge");
        for (topk_merge& tm : topk) {
            cube& dc = *dm.live(tm.dest);
            // The merge reports pairs of ids, while the model keeps cells by key, so ids have to
            // be translated on both sides: for the source here, and for the destination before and
            // after the merge.
            std::map<int, std::string> src_key;
            for (const auto& c : tm.src->topk->cells()) src_key[c.id] = c.key;
            std::map<int, std::string> before_key;
            for (const auto& c : dc.topk->cells()) before_key[c.id] = c.key;
            topk::sketch<tags>::merge_ids ids;
            // Changes the destination's sketch and fills `ids` with pairs: the source cell
            // ids.src[i] went into the destination cell ids.dest[i].
            if (!dc.topk->merge(*tm.src->topk, ids)) continue;  // another K: nothing merges
            if (stats_enabled_ && !tm.before.empty() && !tm.src->cells.empty())
                ++stats_["top-K merge of two non-empty cubes"];
            // The cells now: a destination cell that kept its id keeps its
            // values, then every source cell is merged into the cell its pair
            // names (a pair whose cell the merge evicted again leaves nothing).
            std::map<std::string, cell> next;
            std::map<int, std::string> now_key;
            for (auto& c : dc.topk->cells()) {
                cell& n = next[c.key];
                n.labels = std::move(c.label);
                // Id and key must both match. An evicted cell's id can pass to another key, and an
                // evicted key can come back under another id; in either case the cell starts
                // without its earlier values.
                if (auto b = before_key.find(c.id); b != before_key.end() && b->second == c.key)
                    n.values = tm.before.at(c.key).values;
                now_key[c.id] = c.key;
            }
            for (size_t i = 0; i < ids.src.size(); ++i) {
                auto to = now_key.find(ids.dest[i]);
                if (to == now_key.end()) continue;
                // Several metrics can land in one cell; those that were not mapped are skipped.
                // Values add to what the destination cell kept, or are copied if it has none.
                for (const auto& [j, v] : tm.src->cells.at(src_key.at(ids.src[i])).values)
                    if (mapped(j) >= 0) merge_or_copy(next[to->second], mapped(j), v, tm.src->containers.at(j));
            }
            for (const auto& [k, cl] : tm.before)
                if (!next.count(k)) check_cell_is_gone(dst, tm.dest, cl.labels);
            dc.cells = std::move(next);
        }
        verify_registry(dst);
        // Only cubes that were created or joined are read in full. The registry check covers the
        // rest as far as cube list and versions go.
        for (int id : touched) verify_cube(dst, id);
    }

    // ------------------------------------------------------------ export

    struct exporter_model {
        // Without a name the export says "-", so an exporter without a name and one named "-"
        // write the same.
        std::optional<std::string> name;
        std::optional<tags> global;
        bool delta = false;
        // The history and what it was filled from.
        bool filled = false;
        // From here on: the state of the instance at the time the history was filled.
        // expected_export compares it with the current state to decide whether the remembered
        // values still apply.
        uint64_t cell_version = 0;
        std::string hist_name;
        std::optional<tags> hist_global;
        std::vector<int> cube_ids;
        std::vector<int64_t> cube_versions;
        int64_t ts = 0;
        // From cube id and cell key to the last exported value of each counter, by the counter's
        // name.
        std::map<std::pair<int, std::string>, std::map<std::string, int64_t>> values;
    };
    // Null until pick_exporter first draws the slot, and again after op_exporter_config freed it.
    std::array<tallix_json_exporter*, kExporters> exp_lib_{};
    std::array<exporter_model, kExporters> exp_mod_;

public:
    // The model's side of the state, to put back after a failed call.
    struct model_state {
        std::array<std::optional<instance>, kInstances> mod;
        std::array<exporter_model, kExporters> exp;
        // Not owned: the pointers are kept only so that restore() can recognise exporters made or
        // freed in between.
        std::array<tallix_json_exporter*, kExporters> exporters;
    };
    model_state save() const { return {mod_, exp_mod_, exp_lib_}; }
    // An exporter made since the save stays, as it was made.
    void restore(const model_state& s) {
        mod_ = s.mod;
        // The same handle means the same exporter, so its saved model applies again. A different
        // one was made after the save and has no saved model, so it gets a fresh one.
        for (size_t e = 0; e < kExporters; ++e) exp_mod_[e] = exp_lib_[e] == s.exporters[e] ? s.exp[e] : exporter_model{};
    }

private:

    int pick_exporter() {
        const int e = int(ch_.below(kExporters));
        // Exporters are made on demand, so the operations can rely on a handle here. The model
        // starts over at the same time, which also clears what a freed exporter left behind.
        if (exp_lib_[size_t(e)] == nullptr) {
            exp_lib_[size_t(e)] = tallix_json_exporter_new();
            if (exp_lib_[size_t(e)] == nullptr) fail("exporter_new gave null");
            exp_mod_[size_t(e)] = exporter_model{};
        }
        return e;
    }

    void op_exporter_config() {
        const int e = pick_exporter();
        tallix_json_exporter* x = exp_lib_[size_t(e)];
        exporter_model& em = exp_mod_[size_t(e)];
        switch (ch_.below(5)) {
            case 0: {
                static const std::vector<std::string> names = {"svc", "", "q\"\\n\x02", "-"};
                if (ch_.percent(20)) {
                    note("exporter_set_name(" + std::to_string(e) + ", <null>)");
                    tallix_json_exporter_set_name(x, nullptr);
                    em.name.reset();
                } else {
                    const std::string& n = ch_.pick(names);
                    note("exporter_set_name(" + std::to_string(e) + ", " + n + ")");
                    tallix_json_exporter_set_name(x, n.c_str());
                    em.name = n;
                }
                break;
            }
            case 1:
            case 2: {
                call_tags g = ch_.percent(10) ? bad_tags() : make_tags(ch_.pick(global_pool_));
                note("exporter_set_global_tag(" + std::to_string(e) + ", " + (g.valid ? describe(g.model) : "<bad>") +
                     ")");
                tallix_json_exporter_set_global_tag(x, g.ptr, g.n);
                // Malformed tags are ignored and the earlier global tags stay in force. A null
                // array with a count belongs to them here, unlike in cube lookups.
                if (g.valid) em.global = g.model;
                break;
            }
            case 3:
                note("exporter_enable_delta(" + std::to_string(e) + ")");
                tallix_json_exporter_enable_delta(x);
                // Enabling it a second time must not forget the history, or the next deltas would
                // start from 0 again.
                if (!em.delta) {
                    em.delta = true;
                    em.filled = false;
                    em.values.clear();
                    em.ts = 0;
                }
                break;
            default:
                note("exporter_free(" + std::to_string(e) + ")");
                tallix_json_exporter_free(x);
                exp_lib_[size_t(e)] = nullptr;
        }
    }

    static nlohmann::ordered_json tag_json(const tag& t) {
        // Doubles are brought to the two decimals the export writes: 0.501 becomes 0.5. NaN and
        // the infinities have no JSON form and become null. The buffer is large enough: the
        // largest double takes 309 digits, and sign, point and decimals add four characters.
        if (t.type == TAG_INTEGER) return t.i;
        if (t.type == TAG_CSTRING) return t.s;
        if (!std::isfinite(t.d)) return nullptr;
        char buf[400];
        std::snprintf(buf, sizeof buf, "%.2f", t.d);
        return std::strtod(buf, nullptr);
    }
    // The expected export of an instance, updating the model's history.
    nlohmann::ordered_json expected_export(exporter_model& em, int ii, int64_t ms) {
        const instance& m = *mod_[size_t(ii)];
        if (em.delta) {
            // The history is dropped when anything it was built on has changed: the instance's
            // cell version, the name, the global tags or the list of cubes. The tags are
            // dereferenced only after both sides are known to be set or unset alike.
            bool rebuild = !em.filled || em.cell_version != m.cell_version || em.hist_name != em.name.value_or("-") ||
                           em.global.has_value() != em.hist_global.has_value() ||
                           (em.global && !equal_tag_values(*em.global, *em.hist_global)) || em.cube_ids != m.cube_ids();
            // Runs only when the cube lists are equal, so the remembered versions and the current
            // ids belong together index by index. It catches a cube that was destroyed and
            // replaced under the same id.
            if (!rebuild)
                for (size_t k = 0; k < em.cube_ids.size(); ++k)
                    rebuild |= em.cube_versions[k] != int64_t(m.version_of(size_t(em.cube_ids[k])));
            // With no remembered values, the next deltas are the full values and the time delta is
            // the whole timestamp.
            if (rebuild) {
                em.values.clear();
                em.ts = 0;
                em.filled = true;
                em.cell_version = m.cell_version;
                em.hist_name = em.name.value_or("-");
                em.hist_global = em.global;
                em.cube_ids = m.cube_ids();
                em.cube_versions.clear();
                for (int id : em.cube_ids) em.cube_versions.push_back(int64_t(m.version_of(size_t(id))));
            }
        }
        nlohmann::ordered_json out = nlohmann::ordered_json::array();
        const tags no_tags;
        for (int cid : m.cube_ids()) {
            const cube& c = *m.slots[size_t(cid)];
            if (c.containers.empty()) continue;
            for (const std::string& k : c.ordered()) {
                const cell& cl = c.cells.at(k);
                nlohmann::ordered_json fields = nlohmann::ordered_json::object();
                std::vector<std::pair<std::string, int64_t>> counters;
                for (const auto& [id, def] : c.containers) {
                    auto v = cl.values.find(id);
                    if (v == cl.values.end()) continue;
                    const std::string& name = m.metrics[size_t(id)].name;
                    if (auto* n = std::get_if<int64_t>(&v->second)) {
                        fields[name] = *n;
                        counters.emplace_back(name, *n);
                    } else if (auto* h = std::get_if<hll>(&v->second)) {
                        fields[name] = h->blob();
                    } else {
                        fields[name] = std::get<hist>(v->second).blob();
                    }
                }
                // A cell without any value, such as one made by cube_add, gives no object.
                if (fields.empty()) continue;
                nlohmann::ordered_json tj = nlohmann::ordered_json::object();
                const tags& global = em.global ? *em.global : no_tags;
                // The order settles repeated names: a later list overwrites an earlier one, so a
                // global a = 1 wins over a cell's a = 0. The export writes both, and the JSON
                // parser also keeps the last.
                for (const tags* l : {&cl.labels, &c.shared, &global})
                    for (const tag& tg : *l) tj[tg.key] = tag_json(tg);
                if (em.delta) {
                    // Remembered per cell: its cube (whose version the history
                    // fixes) and its key, however its tags are written.
                    auto& remembered = em.values[{cid, k}];
                    // Runs after the loop over the metrics, so the delta fields follow all plain
                    // ones; ordered_json keeps that order. A counter exported at 10 and then at 25
                    // gives deltas of 10 and 15. The subtraction wraps, since a counter may go
                    // from one end of the range to the other.
                    for (const auto& [name, v] : counters) {
                        int64_t prev = 0;
                        if (auto it = remembered.find(name); it != remembered.end()) prev = it->second;
                        remembered[name] = v;
                        fields[name + "_delta"] = int64_t(uint64_t(v) - uint64_t(prev));
                    }
                }
                nlohmann::ordered_json o = nlohmann::ordered_json::object();
                o["name"] = em.name.value_or("-");
                o["tags"] = std::move(tj);
                o["fields"] = std::move(fields);
                o["timestamp_ms"] = ms;
                if (em.delta) o["timestamp_ms_delta"] = int64_t(uint64_t(ms) - uint64_t(em.ts));
                out.push_back(std::move(o));
            }
        }
        // Moved only after the loop, so all objects of one export show the same time delta, and
        // not at all when nothing was written: the next delta then reaches back to the last export
        // that had objects.
        if (em.delta && !out.empty()) em.ts = ms;
        return out;
    }

    // An export text as JSON; `repeated` receives a field name that an object
    // other than "tags" holds twice (a strict parser refuses it, most keep one
    // of the values). Tags of equal names are all written, by design.
    static nlohmann::ordered_json parse_export(const char* text, std::string& repeated) {
        using json = nlohmann::ordered_json;
        // One entry for each object the parser is inside of, so that a key is checked against its
        // own object and not against the objects around it.
        struct open_object {
            bool tags;
            std::set<std::string> keys;
        };
        std::vector<open_object> open;
        std::string last_key;
        return json::parse(text, [&](int, json::parse_event_t ev, json& j) {
            // An object belongs to "tags" if the last key read before it opened was "tags". The
            // outermost object has no key before it, which the test for an empty stack takes care
            // of.
            if (ev == json::parse_event_t::object_start) {
                open.push_back({!open.empty() && last_key == "tags", {}});
            } else if (ev == json::parse_event_t::object_end) {
                open.pop_back();
            } else if (ev == json::parse_event_t::key) {
                last_key = j.get<std::string>();
                // Remembers the first repeated name only. The callback returns true throughout, so
                // nothing is filtered out of the parsed value.
                if (!open.back().tags && !open.back().keys.insert(last_key).second && repeated.empty())
                    repeated = last_key;
            }
            return true;
        });
    }

    void op_export() {
        const int e = pick_exporter();
        const int ii = pick_live_instance();
        if (ii < 0) return;
        tallix* t = lib_[size_t(ii)];
        exporter_model& em = exp_mod_[size_t(e)];
        static const std::vector<int64_t> secs = {0, 1, 1700000000, -5, INT64_MAX, INT64_MIN, INT64_MAX / 1000 + 1};
        timeval tv{};
        // Mostly a clock that advances ten seconds per operation; otherwise times whose product
        // with 1000 may leave the 64-bit range.
        tv.tv_sec = time_t(ch_.percent(80) ? 1700000000 + int64_t(ops_) * 10 : ch_.pick(secs));
        tv.tv_usec = suseconds_t(ch_.percent(95) ? int64_t(ch_.below(1000000)) : ch_.between(-2000000, 2000000));
        // Seconds * 1000 + microseconds / 1000, wrapping like every 64-bit sum here.
        const int64_t ms = int64_t(uint64_t(tv.tv_sec) * 1000u + uint64_t(int64_t(tv.tv_usec) / 1000));
        const bool as_array = ch_.percent(30);
        note(std::string(as_array ? "export_array(" : "export(") + std::to_string(e) + ", " + std::to_string(ii) + ")");
        // Called once per export and before the library, because it also moves the model's history
        // on. A second call would see deltas of 0.
        const nlohmann::ordered_json want = expected_export(em, ii, ms);
        nlohmann::ordered_json got = nlohmann::ordered_json::array();
        if (as_array) {
            char** texts = nullptr;
            size_t n = 99;
            gated([&] {
                tallix_json_exporter_export_array(exp_lib_[size_t(e)], t, tv, &texts, &n);
                return texts;
            });
            // No texts and a count of 0 go together; this also tells whether the 99 was
            // overwritten.
            if ((texts == nullptr) != (n == 0)) fail("export_array: texts and count disagree");
            std::string repeated;
            for (size_t k = 0; k < n; ++k) {
                try {
                    got.push_back(parse_export(texts[k], repeated));
                } catch (const std::exception& x) {
                    fail(std::string("export_array text is not JSON: ") + x.what() + "\n" + texts[k]);
                }
                // Each text is an allocation of its own and goes before the array that holds it.
                std::free(texts[k]);
            }
            std::free(texts);
            if (!repeated.empty()) fail("export_array repeats the field name " + repeated);
        } else {
            // Null means that there was nothing to export. `got` then stays the empty array, which
            // has to match an empty expectation.
            std::unique_ptr<char, c_free> text(gated([&] { return tallix_json_exporter_export(exp_lib_[size_t(e)], t, tv); }));
            if (text) {
                std::string repeated;
                try {
                    got = parse_export(text.get(), repeated);
                } catch (const std::exception& x) {
                    fail(std::string("export text is not JSON: ") + x.what() + "\n" + text.get());
                }
                if (!repeated.empty()) fail("export repeats the field name " + repeated + "\n" + text.get());
                if (got.empty()) fail("export gave an empty array instead of null");
            }
        }
        // Compares the parsed values and not the text, so spacing and the way a number or an
        // escape is written make no difference.
        if (got != want) fail("export differs\nlibrary: " + got.dump() + "\nmodel:   " + want.dump());
        if (stats_enabled_)
            ++stats_[std::string("export objects ") + (want.empty() ? "0" : want.size() < 5 ? "1-4" : "5+")];
    }

    // ------------------------------------------------------------ null handles

    void op_null_handles() {
        // The other arguments are mostly usable, so that the missing handle is what decides the
        // answer. Calls that return nothing are covered as well; for them the check is that they
        // come back.
        note("null handles");
        tallix_tag one{"a", TAG_INTEGER, {1}};
        tallix_tag_list q{&one, 1};
        int64_t v = 3;
        double d = 3;
        expect_eq(tallix_create_cube(nullptr, &one, 1, SAMPLING_MODE_COMPREHENSIVE, 0), int(TX_ERR_NULL_HANDLE),
                  "null create_cube");
        expect_eq(tallix_destroy_cube(nullptr, 0), int(TX_ERR_NULL_HANDLE), "null destroy_cube");
        expect_eq(tallix_get_cube_version(nullptr, 0), int64_t{TX_ERR_NULL_HANDLE}, "null cube version");
        expect_eq(tallix_get_version(nullptr), uint64_t{0}, "null version");
        expect_eq(tallix_register_counter(nullptr, "x"), int(TX_ERR_NULL_HANDLE), "null register_counter");
        expect_eq(tallix_register_hll(nullptr, "x", 10), int(TX_ERR_NULL_HANDLE), "null register_hll");
        expect_eq(tallix_register_hist(nullptr, "x", 1, 1000, 3), int(TX_ERR_NULL_HANDLE), "null register_hist");
        expect_eq(tallix_cube_set_primary_metric(nullptr, 0, 0), int(TX_ERR_NULL_HANDLE), "null set_primary");
        expect_eq(tallix_counter_incrby(nullptr, 0, 0, &one, 1, 1), int(TX_ERR_NULL_HANDLE), "null incrby");
        expect_eq(tallix_counter_set(nullptr, 0, 0, &one, 1, 1), int(TX_ERR_NULL_HANDLE), "null set");
        expect_eq(tallix_hll_add(nullptr, 0, 0, &one, 1, "k", 1), int(TX_ERR_NULL_HANDLE), "null hll_add");
        expect_eq(tallix_hist_record(nullptr, 0, 0, &one, 1, 1), int(TX_ERR_NULL_HANDLE), "null hist_record");
        expect_eq(tallix_counter_get(nullptr, 0, 0, &q, &v), int(TX_ERR_NULL_HANDLE), "null counter_get");
        // The output is cleared even without an instance, so it must no longer hold the 3 it
        // started with.
        expect_eq(v, int64_t{0}, "null counter_get output");
        expect_eq(tallix_hll_get(nullptr, 0, 0, &q, &d), int(TX_ERR_NULL_HANDLE), "null hll_get");
        expect_eq(tallix_hist_value_at_percentile(nullptr, 0, 0, &q, 50), int64_t{TX_ERR_NULL_HANDLE},
                  "null percentile");
        expect_eq(tallix_hist_count_le_value(nullptr, 0, 0, &q, 50), int64_t{TX_ERR_NULL_HANDLE}, "null count_le");
        expect_eq(tallix_merge(nullptr, nullptr), int(TX_ERR_NULL_HANDLE), "null merge");
        expect_eq(tallix_calibrate(nullptr, nullptr), int(TX_ERR_NULL_HANDLE), "null calibrate");
        if (tallix_fork(nullptr) != nullptr) fail("fork of null");
        tallix_reset(nullptr);
        tallix_free(nullptr);
        const int ii = pick_live_instance();
        // With a live instance, the calls that take two handles are tried with one of them null at
        // a time.
        if (ii >= 0) {
            tallix* t = lib_[size_t(ii)];
            expect_eq(tallix_merge(t, nullptr), int(TX_ERR_NULL_HANDLE), "merge from null");
            expect_eq(tallix_merge(nullptr, t), int(TX_ERR_NULL_HANDLE), "merge into null");
            expect_eq(tallix_calibrate(t, nullptr), int(TX_ERR_NULL_HANDLE), "calibrate null replica");
            expect_eq(tallix_calibrate(nullptr, t), int(TX_ERR_NULL_HANDLE), "calibrate from null");
            const int e = pick_exporter();
            if (tallix_json_exporter_export(exp_lib_[size_t(e)], nullptr, timeval{}) != nullptr) fail("export of null");
            if (tallix_json_exporter_export(nullptr, t, timeval{}) != nullptr) fail("export by null");
            // None of the refused calls may have changed the instance.
            verify_registry(ii);
        }
    }
};

}  // namespace model
