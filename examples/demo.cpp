// libtallix4 demo: counts a small built-in, deterministic stream of web
// requests in three cubes and prints every counter back through the query API.
//
//   cube "service=web"            every request, by endpoint and status
//   cube "service=web, view=slow" requests slower than 200 ms, by endpoint
//   cube "service=api"            at most 3 cells: a fourth status is refused
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "tallix/tallix.h"

namespace {

tallix_tag str_tag(const char* key, const char* value) {
    tallix_tag t{};
    t.key = key;
    t.type = TAG_CSTRING;
    t.value_str = value;
    return t;
}

tallix_tag int_tag(const char* key, long long value) {
    tallix_tag t{};
    t.key = key;
    t.type = TAG_INTEGER;
    t.value_longlong = value;
    return t;
}

// A fixed linear congruential generator, so that every run prints the same.
struct workload {
    uint64_t state = 20261220;
    uint32_t next(uint32_t bound) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return uint32_t(state >> 33) % bound;
    }
};

void print_tags(const tallix_tag* tags, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (i != 0) std::printf(", ");
        switch (tags[i].type) {
            case TAG_INTEGER: std::printf("%s=%lld", tags[i].key, tags[i].value_longlong); break;
            case TAG_DOUBLE: std::printf("%s=%g", tags[i].key, tags[i].value_double); break;
            case TAG_CSTRING: std::printf("%s=%s", tags[i].key, tags[i].value_str); break;
        }
    }
}

void print_cube(const tallix* t, int cube) {
    tallix_tag_list* shared = tallix_get_shared_tags(t, cube);
    std::printf("cube %d [", cube);
    print_tags(shared->tag, shared->n_tag);
    std::printf("]: %d cells\n", tallix_get_used_sampling(t, cube));
    tallix_tag_list_arr_free(shared, 1);

    int* metrics = nullptr;
    size_t n_metric = 0;
    tallix_get_metrics_used_by_cube(t, cube, &metrics, &n_metric);
    tallix_tag_list* cells = nullptr;
    size_t n_cell = 0;
    tallix_get_cells_used_by_cube(t, cube, &cells, &n_cell);
    for (size_t c = 0; c < n_cell; ++c) {
        std::printf("  ");
        print_tags(cells[c].tag, cells[c].n_tag);
        std::printf(":");
        for (size_t m = 0; m < n_metric; ++m) {
            int64_t value = 0;
            if (tallix_counter_get(t, cube, metrics[m], &cells[c], &value) == TX_OK)
                std::printf(" %s=%" PRId64, tallix_get_metric_name(t, metrics[m]), value);
        }
        std::printf("\n");
    }
    tallix_tag_list_arr_free(cells, n_cell);
    std::free(metrics);
}

}  // namespace

int main() {
    tallix* t = tallix_new();
    if (t == nullptr) return 1;

    tallix_tag web_tags[2] = {str_tag("service", "web"), str_tag("view", "slow")};
    tallix_tag api_tag = str_tag("service", "api");
    const int web = tallix_create_cube(t, web_tags, 1, SAMPLING_MODE_COMPREHENSIVE, 0);
    const int slow = tallix_create_cube(t, web_tags, 2, SAMPLING_MODE_COMPREHENSIVE, 0);
    const int api = tallix_create_cube(t, &api_tag, 1, SAMPLING_MODE_COMPREHENSIVE, 3);
    const int requests = tallix_register_counter(t, "requests");
    const int bytes = tallix_register_counter(t, "bytes");
    const int worst_ms = tallix_register_counter(t, "worst_ms");
    if (web < 0 || slow < 0 || api < 0 || requests < 0 || bytes < 0 || worst_ms < 0) return 2;

    static const char* const kEndpoints[] = {"/", "/login", "/search", "/cart"};
    static const int kStatus[] = {200, 200, 200, 200, 304, 404, 500};
    workload w;
    int refused = 0;
    for (int i = 0; i < 10000; ++i) {
        const char* endpoint = kEndpoints[w.next(4)];
        const int status = kStatus[w.next(7)];
        const int64_t size = 200 + w.next(5000);
        const int64_t ms = 1 + w.next(250);

        tallix_tag cell[2] = {str_tag("endpoint", endpoint), int_tag("status", status)};
        tallix_counter_incrby(t, web, requests, cell, 2, 1);
        tallix_counter_incrby(t, web, bytes, cell, 2, size);
        if (ms > 200) {
            tallix_tag_list list = {cell, 1};
            int64_t worst = 0;
            tallix_counter_get(t, slow, worst_ms, &list, &worst);
            tallix_counter_incrby(t, slow, requests, cell, 1, 1);
            if (ms > worst) tallix_counter_set(t, slow, worst_ms, cell, 1, ms);
        }
        tallix_tag api_cell = int_tag("status", status);
        if (w.next(3) == 0 && tallix_counter_incrby(t, api, requests, &api_cell, 1, 1) == TX_ERR_FAILED) ++refused;
    }

    int* cubes = nullptr;
    int n_cube = 0;
    tallix_get_cubes(t, &cubes, &n_cube);
    for (int i = 0; i < n_cube; ++i) print_cube(t, cubes[i]);
    std::free(cubes);
    std::printf("requests refused by the full api cube: %d\n", refused);

    tallix_reset(t);
    std::printf("after reset: version %" PRIu64 ", web cube holds %d cells\n", tallix_get_version(t),
                tallix_get_used_sampling(t, web));
    tallix_free(t);
    return 0;
}
