// Placeholder row of the operation table until the hll type lands.
#include "metrics/metric_types.h"

namespace tx {

bool metric_scheme_hll_new(metric_measure_data*, const metric_parameter*) noexcept { return false; }
void metric_scheme_hll_free(metric_measure_data*) noexcept {}
int metric_scheme_hll_merge(metric_measure_data*, const metric_measure_data*) noexcept { return -1; }
int metric_scheme_hll_copy(metric_measure_data*, const metric_measure_data*) noexcept { return -1; }
bool metric_hll_blob(const metric_measure_data*, char** blob, size_t* blob_size) noexcept {
    *blob = nullptr;
    *blob_size = 0;
    return false;
}

}  // namespace tx
