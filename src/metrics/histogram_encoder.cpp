// Placeholder row of the operation table until the histogram type lands.
#include "metrics/metric_types.h"

namespace tx {

bool metric_scheme_histogram_new(metric_measure_data*, const metric_parameter*) noexcept { return false; }
void metric_scheme_histogram_free(metric_measure_data*) noexcept {}
int metric_scheme_histogram_merge(metric_measure_data*, const metric_measure_data*) noexcept { return -1; }
int metric_scheme_histogram_copy(metric_measure_data*, const metric_measure_data*) noexcept { return -1; }
bool metric_histogram_blob(const metric_measure_data*, char** blob, size_t* blob_size) noexcept {
    *blob = nullptr;
    *blob_size = 0;
    return false;
}

}  // namespace tx
