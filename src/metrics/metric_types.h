// Types shared by the metric container and the per-type value implementations
// (counter, HyperLogLog, histogram).
#pragma once

#include <cstddef>
#include <cstdint>

#include "metrics/histogram_cell.h"
#include "tallix/tallix.h"

struct ST_hyperloglog;

namespace tx {

struct para_hdr {
    int64_t lowest_trackable_value;
    int64_t highest_trackable_value;
    int32_t significant_figures;
};

struct para_hll {
    uint8_t precision;
};

union metric_parameter {
    para_hdr hdr;
    para_hll hll;
};

// One cell's value. Counters are held inline; sketches and histograms are
// owned pointers created by their type's `new` operation and released by its
// `del` operation. Whether a cell has a value at all is kept by the container.
union metric_measure_data {
    int64_t counter;
    ST_hyperloglog* hll;
    histogram_cell hist;
};

// What a merge of the operation table returns when it ran out of memory.
inline constexpr int kMergeNoMemory = -2;

// The per-type operation table. None of the operations throws.
struct metric_scheme {
    // Builds a value in its initial state (counter 0, empty sketch, empty
    // histogram) into *out; false when it cannot be built (nothing to release then).
    bool (*new_)(metric_measure_data* out, const metric_parameter* para) noexcept;
    // Releases what the value owns.
    void (*del)(metric_measure_data* data) noexcept;
    // Folds src into dst: 0 on success, -1 on failure (values that do not
    // merge), kMergeNoMemory when memory ran out; dst unchanged on failure.
    int (*merge)(metric_measure_data* dst, const metric_measure_data* src) noexcept;
    // Makes dst (fresh from new_) equal to src: 0 on success, -1 on failure.
    int (*copy)(metric_measure_data* dst, const metric_measure_data* src) noexcept;
};

// Rows of the operation table, defined beside each type.
bool metric_scheme_counter_new(metric_measure_data* out, const metric_parameter* para) noexcept;
void metric_scheme_counter_free(metric_measure_data* data) noexcept;
int metric_scheme_counter_merge(metric_measure_data* dst, const metric_measure_data* src) noexcept;
int metric_scheme_counter_copy(metric_measure_data* dst, const metric_measure_data* src) noexcept;

bool metric_scheme_hll_new(metric_measure_data* out, const metric_parameter* para) noexcept;
void metric_scheme_hll_free(metric_measure_data* data) noexcept;
int metric_scheme_hll_merge(metric_measure_data* dst, const metric_measure_data* src) noexcept;
int metric_scheme_hll_copy(metric_measure_data* dst, const metric_measure_data* src) noexcept;

bool metric_scheme_histogram_new(metric_measure_data* out, const metric_parameter* para) noexcept;
void metric_scheme_histogram_free(metric_measure_data* data) noexcept;
int metric_scheme_histogram_merge(metric_measure_data* dst, const metric_measure_data* src) noexcept;
int metric_scheme_histogram_copy(metric_measure_data* dst, const metric_measure_data* src) noexcept;

// Base64 text of one value, C-allocated (the caller frees it); false and
// null/0 when it cannot be produced.
bool metric_hll_blob(const metric_measure_data* data, char** blob, size_t* blob_size) noexcept;
bool metric_histogram_blob(const metric_measure_data* data, char** blob, size_t* blob_size) noexcept;

}  // namespace tx
