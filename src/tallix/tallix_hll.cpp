// HyperLogLog entry points: registration, recording a key into a cell, and
// reading a cell's estimate.
#include "metrics/hll_hash.h"
#include "metrics/metric_hll.h"
#include "tallix/recording.h"
#include "tallix/view.h"
#include "utils/c_api.h"

using namespace tx;

namespace {

// Adds a key's hash to the cell's sketch. A compact sketch that cannot grow
// (no memory) keeps what it held and fails the recording.
struct hll_add_hash_op : recording_op {
    uint64_t hash;
    // The metric's precision, known before the sketch is: the register and
    // rank are worked out while the cell is looked up, and the update waits
    // for the sketch only. A sketch of another precision takes the hash.
    unsigned precision;
    hll_add_hash_op(uint64_t h, unsigned p) noexcept : hash(h), precision(p) {}
    [[gnu::always_inline]] int apply(metric&, metric_measure_data& d) const noexcept {
        ST_hyperloglog* h = d.hll;
        const int r = h->cfg.precision == precision ? hll_add_hit(h, hll_hit_of(hash, precision), precision)
                                                    : hll_add_hash(h, hash);
        return r >= 0 ? int(TX_OK) : int(TX_ERR_FAILED);
    }
};

}  // namespace

TX_API int tallix_register_hll(tallix* instance, const char* metric_name, uint8_t precision) {
    if (int rc = check_before_register_metric(instance, metric_name, METRIC_TYPE_HLL)) return rc;
    if (!hll_precision_valid(precision)) return TX_ERR_INVALID_PARAM;
    return c_guard(int(TX_ERR_FAILED), [&] {
        return append_metric_to_instance(*instance, metric_hll_new(metric_name, precision));
    });
}

TX_API int tallix_hll_add(tallix* instance, int cube_id, int metric_id, const tallix_tag* tags, size_t n_tag,
                          const void* key, size_t key_len) {
    if (int rc = check_before_add(instance, cube_id, metric_id, METRIC_TYPE_HLL)) return rc;
    tx_cube& cube = *instance->cube[size_t(cube_id)];
    // Distinct counts are kept in comprehensive cubes only.
    if (cube.mode == SAMPLING_MODE_TOPK) return TX_ERR_INVALID_PARAM;
    if (key == nullptr && key_len != 0) return tags_are_valid_key(tags, n_tag) ? TX_ERR_INVALID_PARAM : TX_ERR_INVALID_TAG;
    return c_guard(int(TX_ERR_FAILED), [&] {
        // The key's hash first: it needs nothing of the cell, so it is worked
        // out while the cell is looked up, and the register update at the end
        // waits for the sketch only.
        const uint64_t hash = hll_hash_key(key, key_len);
        const unsigned precision = metric_hll_precision(*instance->metric_masters[size_t(metric_id)]);
        return record_cell(*instance, cube, metric_id, tags, n_tag, hll_add_hash_op(hash, precision));
    });
}

TX_API int tallix_hll_get(const tallix* instance, int cube_id, int metric_id, const tallix_tag_list* tags,
                          double* value) {
    return c_guard(int(TX_ERR_FAILED), [&] {
        used_metric m;
        int32_t id = -1;
        if (int rc = find_query_cell(instance, cube_id, metric_id, METRIC_TYPE_HLL, tags, &m, &id)) return rc;
        if (value == nullptr) return int(TX_ERR_INVALID_PARAM);
        if (id < 0) return int(TX_ERR_INVALID_TAG);
        const double x = metric_hll_get(m.container(), id);
        // The cell exists in the cube but holds no sketch of this metric.
        if (x < 0) return int(TX_ERR_INVALID_TAG);
        *value = x;
        return int(TX_OK);
    });
}
