// Histogram operations on a metric container (type METRIC_TYPE_HISTOGRAM).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "metrics/metric.h"

namespace tx {

// New histogram container (a master when registered) with these parameters.
std::unique_ptr<metric> metric_histogram_new(std::string_view name, int64_t lowest_trackable_value,
                                             int64_t highest_trackable_value, int32_t significant_figures);

// Records one value into a cell's histogram, built when the cell has none;
// values above the highest trackable value count as that value. 0, or -1 when
// no histogram can be built or HdrHistogram refuses the value (negative).
// Throws std::bad_alloc, the cell unchanged, when the cell cannot grow.
int metric_histogram_record(metric& m, int32_t cell_id, int64_t value);

// The cell's value at a percentile, or -1 when the cell has no histogram.
int64_t metric_histogram_value_at_percentile(const metric& m, int32_t cell_id, double percentile) noexcept;

// The cell's number of non-empty slots at or below a value, or -1 when the
// cell has no histogram.
int64_t metric_histogram_count_le_value(const metric& m, int32_t cell_id, int64_t value) noexcept;

}  // namespace tx
