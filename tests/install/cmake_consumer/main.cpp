// Checks the library's version against the header's, records into an
// instance, reads the values back, decodes a histogram blob and exports JSON,
// all through the installed header and shared object.
#include <tallix/tallix.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// Returns 1 from the enclosing function, so it fits only where an int is returned. The do/while
// makes it a single statement, which lets it be the whole body of the loop over the values below.
#define CHECK(cond)                                                      \
    do {                                                                 \
        if (!(cond)) {                                                   \
            std::fprintf(stderr, "cmake_consumer: failed: %s\n", #cond); \
            return 1;                                                    \
        }                                                                \
    } while (0)

int main() {
    // The macros are fixed when this program is compiled, while the functions answer from the
    // library loaded at run time, so an unmatched pair shows up here.
    CHECK(tallix_version_number() == TALLIX_VERSION_NUMBER);
    CHECK(std::strcmp(tallix_version_string(), TALLIX_VERSION_STRING) == 0);

    tallix* t = tallix_new();
    CHECK(t != nullptr);
    tallix_tag shared{};
    shared.key = "service";
    shared.type = TAG_CSTRING;
    shared.value_str = "api";
    const int cube = tallix_create_cube(t, &shared, 1, SAMPLING_MODE_COMPREHENSIVE, 0);
    const int hits = tallix_register_counter(t, "hits");
    const int latency = tallix_register_hist(t, "latency", 1, 1000, 3);
    // An id of 0 is valid; only negative results are errors.
    CHECK(cube >= 0 && hits >= 0 && latency >= 0);

    tallix_tag cell{};
    cell.key = "code";
    cell.type = TAG_INTEGER;
    cell.value_longlong = 200;
    CHECK(tallix_counter_incrby(t, cube, hits, &cell, 1, 3) == TX_OK);
    // Three tens and one twenty: the decoded histogram must count 4 values and have 20 as its
    // maximum.
    const int64_t values[] = {10, 10, 10, 20};
    for (int64_t v : values) CHECK(tallix_hist_record(t, cube, latency, &cell, 1, v) == TX_OK);

    tallix_tag_list q{&cell, 1};
    int64_t n = 0;
    CHECK(tallix_counter_get(t, cube, hits, &q, &n) == TX_OK && n == 3);

    // The result of the blob call is not looked at, so the null and zero set here are what make a
    // call that wrote nothing fail the check.
    char* blob = nullptr;
    size_t blob_size = 0;
    tallix_get_serialized_blob(t, cube, latency, &q, &blob, &blob_size);
    CHECK(blob != nullptr && blob_size > 0 && !tallix_is_hll(blob));
    hdr_histogram* h = tallix_histogram_base64_decode(blob);
    // The decoded histogram does not need the text any more, so the blob goes before the histogram
    // is read.
    std::free(blob);
    CHECK(h != nullptr);
    CHECK(tallix_histogram_value_total_count(h) == 4 && tallix_histogram_value_max(h) == 20);
    tallix_histogram_free(h);

    tallix_json_exporter* e = tallix_json_exporter_new();
    CHECK(e != nullptr);
    timeval ts{1700000000, 0};
    char* json = tallix_json_exporter_export(e, t, ts);
    CHECK(json != nullptr && std::strstr(json, "\"hits\"") != nullptr);
    std::free(json);
    tallix_json_exporter_free(e);
    tallix_free(t);
    std::printf("cmake consumer ok (libtallix4 %s)\n", tallix_version_string());
    return 0;
}
