// Small helpers shared by the tests: tag builders, owners of what the C API
// hands out, and an observable
// snapshot of an instance (everything the query API can tell about it, and
// optionally the blobs of its cells).
#pragma once

#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tallix/tallix.h"

namespace test {

inline tallix_tag str_tag(const char* k, const char* v) {
    tallix_tag t{};
    t.key = k;
    t.type = TAG_CSTRING;
    t.value_str = v;
    return t;
}
inline tallix_tag int_tag(const char* k, long long v) {
    tallix_tag t{};
    t.key = k;
    t.type = TAG_INTEGER;
    t.value_longlong = v;
    return t;
}
inline tallix_tag dbl_tag(const char* k, double v) {
    tallix_tag t{};
    t.key = k;
    t.type = TAG_DOUBLE;
    t.value_double = v;
    return t;
}

// prefix followed by the decimal number.
inline std::string numbered(const char* prefix, long long n) {
    std::string s(prefix);
    s += std::to_string(n);
    return s;
}

// Owns what the C API hands out to be freed.
struct c_free {
    void operator()(void* p) const noexcept { std::free(p); }
};
using c_text = std::unique_ptr<char, c_free>;

struct instance_deleter {
    void operator()(tallix* t) const { tallix_free(t); }
};
using instance_ptr = std::unique_ptr<tallix, instance_deleter>;
inline instance_ptr make_instance() { return instance_ptr(tallix_new()); }

inline void print_tags(std::ostream& os, const tallix_tag* tags, size_t n) {
    os << "[";
    for (size_t i = 0; i < n; ++i) {
        os << tags[i].key << "=";
        switch (tags[i].type) {
            case TAG_INTEGER: os << "i" << tags[i].value_longlong; break;
            case TAG_DOUBLE: os << "d" << tags[i].value_double; break;
            case TAG_CSTRING: os << "s" << tags[i].value_str; break;
        }
        os << ";";
    }
    os << "]";
}

// Text of everything observable through the queries: version, cubes with
// their versions, shared tags, cell counts and cells, metrics, containers and
// counter values.
inline std::string snapshot(const tallix* t) {
    std::ostringstream os;
    os << "v" << tallix_get_version(t) << "\n";
    int* cubes = nullptr;
    int n_cube = 0;
    tallix_get_cubes(t, &cubes, &n_cube);
    int* metrics = nullptr;
    size_t n_metric = 0;
    tallix_get_metrics(t, &metrics, &n_metric);
    for (size_t m = 0; m < n_metric; ++m)
        os << "metric " << metrics[m] << " " << tallix_get_metric_name(t, metrics[m]) << " "
           << tallix_get_metric_type(t, metrics[m]) << "\n";
    for (int c = 0; c < n_cube; ++c) {
        int id = cubes[c];
        os << "cube " << id << " version " << tallix_get_cube_version(t, id) << " cells "
           << tallix_get_used_sampling(t, id) << " shared ";
        tallix_tag_list* shared = tallix_get_shared_tags(t, id);
        print_tags(os, shared->tag, shared->n_tag);
        tallix_tag_list_arr_free(shared, 1);
        os << "\n";
        tallix_tag_list* cells = nullptr;
        size_t n_cell = 0;
        tallix_get_cells_used_by_cube(t, id, &cells, &n_cell);
        int* used = nullptr;
        size_t n_used = 0;
        tallix_get_metrics_used_by_cube(t, id, &used, &n_used);
        for (size_t u = 0; u < n_used; ++u) os << " uses " << used[u] << "\n";
        for (size_t i = 0; i < n_cell; ++i) {
            os << " cell ";
            print_tags(os, cells[i].tag, cells[i].n_tag);
            for (size_t u = 0; u < n_used; ++u) {
                int64_t v = 0;
                int rc = tallix_counter_get(t, id, used[u], &cells[i], &v);
                os << " m" << used[u] << ":" << rc << "/" << v;
            }
            os << "\n";
        }
        std::free(used);
        tallix_tag_list_arr_free(cells, n_cell);
    }
    std::free(metrics);
    std::free(cubes);
    return os.str();
}

// The snapshot plus the blob of every cell of every metric a cube uses ("-"
// where a cell has none).
inline std::string snapshot_with_blobs(const tallix* t) {
    std::string out = snapshot(t);
    int* cubes = nullptr;
    int n_cube = 0;
    tallix_get_cubes(t, &cubes, &n_cube);
    for (int c = 0; c < n_cube; ++c) {
        tallix_tag_list* cells = nullptr;
        size_t n_cell = 0;
        tallix_get_cells_used_by_cube(t, cubes[c], &cells, &n_cell);
        int* used = nullptr;
        size_t n_used = 0;
        tallix_get_metrics_used_by_cube(t, cubes[c], &used, &n_used);
        for (size_t u = 0; u < n_used; ++u) {
            for (size_t i = 0; i < n_cell; ++i) {
                char* blob = nullptr;
                size_t size = 0;
                tallix_get_serialized_blob(t, cubes[c], used[u], &cells[i], &blob, &size);
                out += blob != nullptr ? std::string(blob, size) : std::string("-");
                out += "\n";
                std::free(blob);
            }
        }
        std::free(used);
        tallix_tag_list_arr_free(cells, n_cell);
    }
    std::free(cubes);
    return out;
}

}  // namespace test
