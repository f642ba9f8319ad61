// Small helpers for tests that compare instances through the public API.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tallix/tallix.h"
#include "test_util.h"

namespace replicas {

using test::instance_ptr;
using test::int_tag;
using test::make_instance;
using test::numbered;
using test::snapshot;
using test::str_tag;

// Puts the raw fork into an owning handle at once, so callers need not free it by hand.
inline instance_ptr fork_of(const instance_ptr& t) { return instance_ptr(tallix_fork(t.get())); }

// A cell's tags with storage for string values.
struct cell {
    std::vector<tallix_tag> tags;
    // The list borrows the vector's array, so it is valid while this cell lives and its tags are
    // not resized. The const_cast is needed because the list's pointer is not const; the helpers
    // here pass the list on for reading.
    tallix_tag_list list() const { return {const_cast<tallix_tag*>(tags.data()), tags.size()}; }
};
inline cell cell_of(long long endpoint) { return {{int_tag("endpoint", endpoint)}}; }
inline cell named_cell(const char* name) { return {{str_tag("name", name)}}; }

// The cube's shared tags are the single tag cube=name. find_cube builds the same tag, so a cube
// made here can be looked up by its name alone.
inline int create_cube(tallix* t, const char* name, sampling_mode mode, size_t max_n_cell) {
    tallix_tag shared = str_tag("cube", name);
    return tallix_create_cube(t, &shared, 1, mode, max_n_cell);
}
inline int find_cube(const tallix* t, const char* name) {
    tallix_tag shared = str_tag("cube", name);
    return tallix_find_cube(t, &shared, 1);
}

inline int incr(tallix* t, int cube, int metric, const cell& c, int64_t n) {
    return tallix_counter_incrby(t, cube, metric, c.tags.data(), c.tags.size(), n);
}
inline int hll_add(tallix* t, int cube, int metric, const cell& c, const std::string& key) {
    return tallix_hll_add(t, cube, metric, c.tags.data(), c.tags.size(), key.data(), key.size());
}
inline int hist(tallix* t, int cube, int metric, const cell& c, int64_t v) {
    return tallix_hist_record(t, cube, metric, c.tags.data(), c.tags.size(), v);
}

// Any status other than TX_OK becomes nullopt, so a counter that holds 0 stays distinct from one
// that cannot be read.
inline std::optional<int64_t> counter(const tallix* t, int cube, int metric, const cell& c) {
    tallix_tag_list l = c.list();
    int64_t v = 0;
    if (tallix_counter_get(t, cube, metric, &l, &v) != TX_OK) return std::nullopt;
    return v;
}

// The call's status is not looked at: b starts as null, and if it is still null the result is an
// empty string, which hist_total and values_of take as "no value". The copy uses the length n, and
// free accepts null.
inline std::string blob(const tallix* t, int cube, int metric, const tallix_tag_list& l) {
    char* b = nullptr;
    size_t n = 0;
    tallix_get_serialized_blob(t, cube, metric, &l, &b, &n);
    std::string out = b ? std::string(b, n) : std::string();
    std::free(b);
    return out;
}
inline std::string blob(const tallix* t, int cube, int metric, const cell& c) {
    return blob(t, cube, metric, c.list());
}

// Number of values a histogram cell holds (through its blob); -1 without one.
inline int64_t hist_total(const tallix* t, int cube, int metric, const cell& c) {
    std::string b = blob(t, cube, metric, c);
    if (b.empty()) return -1;
    // An empty blob and one that does not decode both give -1, while a histogram that decodes but
    // counts no values gives 0.
    hdr_histogram* h = tallix_histogram_base64_decode(b.c_str());
    if (h == nullptr) return -1;
    int64_t n = tallix_histogram_value_total_count(h);
    tallix_histogram_free(h);
    return n;
}

inline std::vector<int> cubes(const tallix* t) {
    int* ids = nullptr;
    int n = 0;
    tallix_get_cubes(t, &ids, &n);
    // The ids are copied before the C array is freed. A null array with a count of 0 gives an
    // empty vector.
    std::vector<int> out(ids, ids + n);
    std::free(ids);
    return out;
}

inline std::vector<int> metrics_used(const tallix* t, int cube) {
    int* ids = nullptr;
    size_t n = 0;
    tallix_get_metrics_used_by_cube(t, cube, &ids, &n);
    std::vector<int> out(ids, ids + n);
    std::free(ids);
    return out;
}

inline size_t n_metrics(const tallix* t) {
    int* ids = nullptr;
    size_t n = 0;
    tallix_get_metrics(t, &ids, &n);
    std::free(ids);
    return n;
}

// Printable form of a tag list, used as a map key.
inline std::string describe(const tallix_tag_list& l) {
    // Strings are quoted so that a number and its text give different keys: table=1; against
    // table="1";. Tags are written in list order, so the same tags in another order make another
    // key.
    std::string s;
    for (size_t i = 0; i < l.n_tag; ++i) {
        const tallix_tag& tag = l.tag[i];
        s += tag.key;
        s += '=';
        switch (tag.type) {
            case TAG_INTEGER: s += std::to_string(tag.value_longlong); break;
            case TAG_DOUBLE: s += std::to_string(tag.value_double); break;
            case TAG_CSTRING: s += '"' + std::string(tag.value_str) + '"'; break;
        }
        s += ';';
    }
    return s;
}

// Every value of every cell of a cube, keyed by cell and metric name: counters
// as their decimal value, sketches and histograms as their blobs.
using cube_values = std::map<std::string, std::map<std::string, std::string>>;

inline cube_values values_of(const tallix* t, int cube) {
    cube_values out;
    tallix_tag_list* cells = nullptr;
    size_t n_cell = 0;
    tallix_get_cells_used_by_cube(t, cube, &cells, &n_cell);
    std::vector<int> used = metrics_used(t, cube);
    for (size_t i = 0; i < n_cell; ++i) {
        // Looking the row up creates it, so a cell without a readable value still appears, with an
        // empty row, when two maps are compared.
        auto& row = out[describe(cells[i])];
        for (int m : used) {
            std::string name = tallix_get_metric_name(t, m);
            if (tallix_get_metric_type(t, m) == METRIC_TYPE_COUNTER) {
                int64_t v = 0;
                // An unreadable counter is left out rather than stored as 0, so the map shows the
                // difference.
                if (tallix_counter_get(t, cube, m, &cells[i], &v) == TX_OK) row[name] = std::to_string(v);
            } else {
                std::string b = blob(t, cube, m, cells[i]);
                if (!b.empty()) row[name] = b;
            }
        }
    }
    // Freed after the loop, because describe and the getters read the tag lists in place.
    tallix_tag_list_arr_free(cells, n_cell);
    return out;
}

inline size_t n_cells(const tallix* t, int cube) {
    tallix_tag_list* cells = nullptr;
    size_t n_cell = 0;
    tallix_get_cells_used_by_cube(t, cube, &cells, &n_cell);
    tallix_tag_list_arr_free(cells, n_cell);
    return n_cell;
}

}  // namespace replicas
