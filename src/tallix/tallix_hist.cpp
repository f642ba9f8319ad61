// Histogram metrics of an instance: registration, recording and queries.
#include "metrics/histogram_compact.h"
#include "metrics/metric_histogram.h"
#include "tallix/recording.h"
#include "tallix/view.h"
#include "utils/c_api.h"

using namespace tx;

namespace {

// Records a value into the cell's histogram; TX_ERR_INVALID_PARAM for a value
// it refuses, TX_ERR_FAILED (nothing recorded) when the cell cannot grow.
struct hist_record_op : recording_op {
    int64_t value;
    explicit hist_record_op(int64_t v) noexcept : value(v) {}
    int apply(metric&, metric_measure_data& d) const noexcept {
        const histogram_recorded r = histogram_cell_record(d.hist, value);
        if (r == histogram_recorded::yes) [[likely]]
            return TX_OK;
        return r == histogram_recorded::refused ? int(TX_ERR_INVALID_PARAM) : int(TX_ERR_FAILED);
    }
};

// The cell's histogram answer through `query`, after the query validation:
// TX_ERR_NULL_HANDLE, TX_ERR_INVALID_CUBE_ID, TX_ERR_INVALID_METRIC_ID (not a
// histogram used in the cube), TX_ERR_INVALID_TAG (no such cell, or no
// histogram in it).
template <typename Query>
int64_t query_cell(const tallix* instance, int cube_id, int metric_id, const tallix_tag_list* tags, Query&& query) {
    return c_guard(int64_t{TX_ERR_FAILED}, [&] {
        used_metric m;
        int32_t id = -1;
        if (int rc = find_query_cell(instance, cube_id, metric_id, METRIC_TYPE_HISTOGRAM, tags, &m, &id))
            return int64_t{rc};
        if (id < 0) return int64_t{TX_ERR_INVALID_TAG};
        const int64_t r = query(m.container(), id);
        return r < 0 ? int64_t{TX_ERR_INVALID_TAG} : r;
    });
}

}  // namespace

TX_API int tallix_register_hist(tallix* instance, const char* metric_name, int64_t lowest_trackable_value,
                                int64_t highest_trackable_value, int32_t significant_figures) {
    if (int rc = check_before_register_metric(instance, metric_name, METRIC_TYPE_HISTOGRAM)) return rc;
    if (lowest_trackable_value <= 0) return TX_ERR_INVALID_PARAM;
    if (significant_figures <= 0 || significant_figures > 5) return TX_ERR_INVALID_PARAM;
    if (highest_trackable_value / 2 < lowest_trackable_value) return TX_ERR_INVALID_PARAM;  // < 2 * lowest
    // Parameters that pass these checks may still give HdrHistogram a bucket
    // layout beyond 64 bits, in which no histogram can be built.
    if (!histogram_parameters_buildable(lowest_trackable_value, highest_trackable_value, significant_figures))
        return TX_ERR_INVALID_PARAM;
    return c_guard(int(TX_ERR_FAILED), [&] {
        return append_metric_to_instance(*instance,
                                         metric_histogram_new(metric_name, lowest_trackable_value,
                                                              highest_trackable_value, significant_figures));
    });
}

TX_API int tallix_hist_record(tallix* instance, int cube_id, int metric_id, const tallix_tag* tags, size_t n_tag,
                              int64_t value) {
    if (int rc = check_before_add(instance, cube_id, metric_id, METRIC_TYPE_HISTOGRAM)) return rc;
    tx_cube& cube = *instance->cube[size_t(cube_id)];
    // Histograms are kept in comprehensive cubes only (bad tags are reported first).
    if (cube.mode == SAMPLING_MODE_TOPK) return tags_are_valid_key(tags, n_tag) ? TX_ERR_INVALID_PARAM : TX_ERR_INVALID_TAG;
    return c_guard(int(TX_ERR_FAILED), [&] {
        return record_cell(*instance, cube, metric_id, tags, n_tag, hist_record_op(value));
    });
}

TX_API int64_t tallix_hist_value_at_percentile(const tallix* instance, int cube_id, int metric_id,
                                               const tallix_tag_list* tags, double percentile) {
    return query_cell(instance, cube_id, metric_id, tags, [percentile](const metric& m, int id) {
        return metric_histogram_value_at_percentile(m, id, percentile);
    });
}

TX_API int64_t tallix_hist_count_le_value(const tallix* instance, int cube_id, int metric_id,
                                          const tallix_tag_list* tags, int64_t value) {
    return query_cell(instance, cube_id, metric_id, tags, [value](const metric& m, int id) {
        return metric_histogram_count_le_value(m, id, value);
    });
}
