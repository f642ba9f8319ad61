/*
 * Adds keys to the sketch in a container's cell and reads its estimate. Adding builds an absent
 * sketch through the container first, while reading leaves the cell as it is.
 */
#include "metrics/metric_hll.h"

#include <new>

namespace tx {

std::unique_ptr<metric> metric_hll_new(std::string_view name, uint8_t precision) {
    return metric_new(name, METRIC_TYPE_HLL, construct_parameters(METRIC_TYPE_HLL, int{precision}));
}

void metric_hll_add(metric& m, int32_t cell_id, const void* key, std::size_t key_len) {
    if (metric_measure_data* d = metric_find_or_new_cell(m, cell_id))
        if (ST_hyperloglog_add(d->hll, key, key_len) < 0) throw std::bad_alloc();
}

double metric_hll_get(const metric& m, int32_t cell_id) noexcept {
    const metric_measure_data* d = metric_find_one_cell(m, cell_id);
    return d != nullptr ? ST_hyperloglog_count(d->hll) : -1.0;
}

}  // namespace tx
