/*
 * Records into and queries the histogram held in a container's cell. Recording builds the
 * histogram on first use, whereas the queries only look the cell up and leave an absent one
 * absent. All access to the histogram goes through the histogram_cell functions.
 */
#include "metrics/metric_histogram.h"

#include <new>

#include "metrics/histogram_compact.h"

namespace tx {

std::unique_ptr<metric> metric_histogram_new(std::string_view name, int64_t lowest_trackable_value,
                                             int64_t highest_trackable_value, int32_t significant_figures) {
    return metric_new(name, METRIC_TYPE_HISTOGRAM,
                      construct_parameters(METRIC_TYPE_HISTOGRAM, lowest_trackable_value, highest_trackable_value,
                                           significant_figures));
}

int metric_histogram_record(metric& m, int32_t cell_id, int64_t value) {
    metric_measure_data* d = metric_find_or_new_cell(m, cell_id);
    if (d == nullptr) return -1;
    switch (histogram_cell_record(d->hist, value)) {
        case histogram_recorded::yes:
            return 0;
        // A histogram built just above for this call stays in the cell even though its first value
        // was refused, so later queries find one.
        case histogram_recorded::refused:
            return -1;
        case histogram_recorded::no_memory:
            break;
    }
    // Only the no_memory case gets here, as the other two return.
    throw std::bad_alloc();
}

int64_t metric_histogram_value_at_percentile(const metric& m, int32_t cell_id, double percentile) noexcept {
    const metric_measure_data* d = metric_find_one_cell(m, cell_id);
    return d != nullptr ? histogram_cell_value_at_percentile(d->hist, percentile) : -1;
}

int64_t metric_histogram_count_le_value(const metric& m, int32_t cell_id, int64_t value) noexcept {
    const metric_measure_data* d = metric_find_one_cell(m, cell_id);
    return d != nullptr ? histogram_cell_count_le_value(d->hist, value) : -1;
}

}  // namespace tx
