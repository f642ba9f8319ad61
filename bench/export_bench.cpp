// Exporting 100,000 counter cells with three tags each: the library's exporter
// against the same text built with nlohmann::json through the same public
// queries, as a user would write it by hand; with and without delta output.
// The "utf8" cases give every cell string tag values with two- and three-byte
// UTF-8 characters (the others are ASCII throughout).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tallix/tallix.h"

namespace {

// Times turning one large cube into JSON text, once through the library's exporter and once
// through a nlohmann::json loop over the public queries. Both read instances that are built once
// and kept until the process ends, and nothing is recorded into them afterwards, so only the
// timestamp changes from one export to the next. Before timing, the library benchmark compares its
// text with the hand-written one and skips with an error on a difference, which ties both to the
// same key order and number format. Delta output makes an exporter stateful, so each benchmark run
// creates its own.
constexpr int kCells = 100000;

struct c_deleter {
    void operator()(void* p) const { std::free(p); }
};

struct instance_deleter {
    void operator()(tallix* t) const { tallix_free(t); }
};

// One cube of kCells cells tagged service (string), port (integer) and
// endpoint (string), each holding one counter; with utf8, the string values
// hold non-ASCII characters.
std::unique_ptr<tallix, instance_deleter> make_instance(bool utf8) {
    std::unique_ptr<tallix, instance_deleter> inst(tallix_new());
    const int cube = tallix_create_cube(inst.get(), nullptr, 0, SAMPLING_MODE_COMPREHENSIVE, kCells);
    const int requests = tallix_register_counter(inst.get(), "requests");
    std::string service, endpoint;
    for (int i = 0; i < kCells; ++i) {
        service = (utf8 ? "sv\u00e7-" : "svc-") + std::to_string(i % 20);
        endpoint = (utf8 ? "/api/v1/\u00e9l\u00e9ments/\u6771\u4eac/" : "/api/v1/items/") + std::to_string(i % 250);
        tallix_tag tags[3] = {};
        tags[0].key = "service";
        tags[0].type = TAG_CSTRING;
        // The pointer refers to the buffer of a string that the next iteration overwrites, so it
        // is good for this iteration's call only.
        tags[0].value_str = service.c_str();
        tags[1].key = "port";
        tags[1].type = TAG_INTEGER;
        // The port alone keeps the cells distinct: it runs from 1000 to 100999, while service
        // repeats every 20 cells and endpoint every 250.
        tags[1].value_longlong = 1000 + i;
        tags[2].key = "endpoint";
        tags[2].type = TAG_CSTRING;
        tags[2].value_str = endpoint.c_str();
        // The product is at most 791,892,081 and fits an int; with kCells above about 271,000 it
        // would overflow. For i = 13 it is 102,947, which records 2,947.
        tallix_counter_incrby(inst.get(), cube, requests, tags, 3, (i * 7919) % 100000);
    }
    return inst;
}

// The first call builds both instances, whichever one is asked for, so callers fetch the pointer
// before their timed loop. The statics keep ownership; callers must not free the result.
tallix* shared_instance(bool utf8 = false) {
    static auto ascii = make_instance(false);
    static auto non_ascii = make_instance(true);
    return utf8 ? non_ascii.get() : ascii.get();
}

using ojson = nlohmann::ordered_json;

// Stores the value with the JSON type that matches the tag type. ordered_json keeps insertion
// order, so the order of calls is the order in the text; a repeated key overwrites the earlier
// value, and a type not listed adds nothing.
void put_tag(ojson& obj, const tallix_tag& t) {
    switch (t.type) {
        case TAG_INTEGER:
            obj[t.key] = t.value_longlong;
            break;
        case TAG_DOUBLE:
            obj[t.key] = t.value_double;
            break;
        case TAG_CSTRING:
            obj[t.key] = t.value_str;
            break;
    }
}

// What a user would write by hand with nlohmann::json over the public queries.
struct hand_written_exporter {
    bool delta = false;
    // Time of the last export that produced text. It starts at 0, so the first timestamp_ms_delta
    // equals the whole timestamp.
    int64_t last_ms = 0;
    // Last exported counter values, by the dumped tags of a cell and then by metric name.
    std::unordered_map<std::string, std::unordered_map<std::string, int64_t>> history;

    // Walks cubes, then cells, then metrics, and makes one object per cell that yields a field.
    // The arrays, tag lists and blobs returned by the queries are released here, each in the scope
    // that fetched it.
    std::string run(const tallix* inst, timeval ts) {
        // Widened to 64 bits before multiplying; microseconds are cut to whole milliseconds, so
        // 1,999 of them add 1.
        const int64_t ms = int64_t(ts.tv_sec) * 1000 + ts.tv_usec / 1000;
        ojson out = ojson::array();
        int* cubes = nullptr;
        int n_cube = 0;
        tallix_get_cubes(inst, &cubes, &n_cube);
        for (int k = 0; k < n_cube; ++k) {
            const int cube = cubes[k];
            int* metrics = nullptr;
            size_t n_metric = 0;
            tallix_get_metrics_used_by_cube(inst, cube, &metrics, &n_metric);
            tallix_tag_list* cells = nullptr;
            size_t n_cell = 0;
            tallix_get_cells_used_by_cube(inst, cube, &cells, &n_cell);
            tallix_tag_list* shared = tallix_get_shared_tags(inst, cube);
            for (size_t c = 0; c < n_cell; ++c) {
                ojson fields = ojson::object();
                // Only counters are collected for deltas; blob fields get none.
                std::vector<std::pair<std::string, int64_t>> counters;
                for (size_t m = 0; m < n_metric; ++m) {
                    const char* name = tallix_get_metric_name(inst, metrics[m]);
                    if (tallix_get_metric_type(inst, metrics[m]) == METRIC_TYPE_COUNTER) {
                        int64_t v = 0;
                        if (tallix_counter_get(inst, cube, metrics[m], &cells[c], &v) != TX_OK) continue;
                        fields[name] = v;
                        counters.emplace_back(name, v);
                    } else {
                        char* blob = nullptr;
                        size_t size = 0;
                        tallix_get_serialized_blob(inst, cube, metrics[m], &cells[c], &blob, &size);
                        if (blob == nullptr) continue;
                        // The explicit size keeps any zero bytes, at which a plain C string would
                        // end.
                        fields[name] = std::string(blob, size);
                        std::free(blob);
                    }
                }
                if (fields.empty()) continue;
                ojson tags = ojson::object();
                for (size_t t = 0; t < cells[c].n_tag; ++t) put_tag(tags, cells[c].tag[t]);
                if (shared != nullptr)
                    for (size_t t = 0; t < shared->n_tag; ++t) put_tag(tags, shared->tag[t]);
                if (delta) {
                    // The key is the dump of the cell's and the shared tags together, so this has
                    // to run before tags is moved into obj.
                    auto& remembered = history[tags.dump()];
                    for (const auto& [name, v] : counters) {
                        // A name not seen before starts at 0, so a first value of 2,947 gives a
                        // delta of 2,947, and an unchanged counter gives 0 next time.
                        int64_t& prev = remembered[name];
                        fields[name + "_delta"] = v - prev;
                        prev = v;
                    }
                }
                ojson obj = ojson::object();
                obj["name"] = "-";
                obj["tags"] = std::move(tags);
                obj["fields"] = std::move(fields);
                obj["timestamp_ms"] = ms;
                if (delta) obj["timestamp_ms_delta"] = ms - last_ms;
                out.push_back(std::move(obj));
            }
            tallix_tag_list_arr_free(shared, shared ? 1 : 0);
            tallix_tag_list_arr_free(cells, n_cell);
            std::free(metrics);
        }
        std::free(cubes);
        // Returning before last_ms is updated makes the next time delta count from the last export
        // that had text.
        if (out.empty()) return {};
        last_ms = ms;
        return out.dump();
    }
};

void BM_export_tallix(benchmark::State& state, bool delta, bool utf8 = false) {
    tallix* inst = shared_instance(utf8);
    tallix_json_exporter* exporter = tallix_json_exporter_new();
    if (delta) tallix_json_exporter_enable_delta(exporter);
    timeval ts{1700000000, 0};
    {
        std::unique_ptr<char, c_deleter> text(tallix_json_exporter_export(exporter, inst, ts));
        hand_written_exporter reference;
        reference.delta = delta;
        // The null test comes first because a string must not be compared with a null pointer.
        // After SkipWithError the timed loop runs no iterations, but control still reaches the
        // release of the exporter below.
        if (!text || reference.run(inst, ts) != text.get()) state.SkipWithError("texts differ");
    }
    size_t bytes = 0;
    for (auto _ : state) {
        ++ts.tv_sec;
        std::unique_ptr<char, c_deleter> text(tallix_json_exporter_export(exporter, inst, ts));
        // This scan of the whole text is part of the measured time.
        bytes += std::strlen(text.get());
        benchmark::DoNotOptimize(text.get());
    }
    state.SetItemsProcessed(state.iterations() * kCells);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    tallix_json_exporter_free(exporter);
}

void BM_export_nlohmann(benchmark::State& state, bool delta, bool utf8 = false) {
    tallix* inst = shared_instance(utf8);
    hand_written_exporter exporter;
    exporter.delta = delta;
    timeval ts{1700000000, 0};
    (void)exporter.run(inst, ts);
    // The untimed run above has filled history, so with delta on the timed runs find their entries
    // instead of inserting 100,000 of them.
    size_t bytes = 0;
    for (auto _ : state) {
        ++ts.tv_sec;
        std::string text = exporter.run(inst, ts);
        bytes += text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.SetItemsProcessed(state.iterations() * kCells);
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// Measures the form that returns separate strings. The strings are freed before the array because
// it holds the only pointers to them, and both releases count towards the measured time.
void BM_export_tallix_array(benchmark::State& state) {
    tallix* inst = shared_instance();
    tallix_json_exporter* exporter = tallix_json_exporter_new();
    timeval ts{1700000000, 0};
    for (auto _ : state) {
        char** texts = nullptr;
        size_t n = 0;
        tallix_json_exporter_export_array(exporter, inst, ts, &texts, &n);
        for (size_t i = 0; i < n; ++i) std::free(texts[i]);
        std::free(texts);
    }
    state.SetItemsProcessed(state.iterations() * kCells);
    tallix_json_exporter_free(exporter);
}

}  // namespace

// The arguments after the case name are delta and then utf8, which defaults to false.
BENCHMARK_CAPTURE(BM_export_tallix, plain, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_export_nlohmann, plain, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_export_tallix, delta, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_export_nlohmann, delta, true)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_export_tallix_array)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_export_tallix, utf8, false, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_export_nlohmann, utf8, false, true)->Unit(benchmark::kMillisecond);
