// The out-of-line parts of the write path (container preparation, the cell
// step) and the counter recording calls.
#include <algorithm>
#include <cstdint>

#include "tallix/recording.h"
#include "utils/c_api.h"

namespace tx {

container_slot::container_slot(tallix& t, tx_cube& cube, int metric_id, const tag_key_view& key)
    : cube_(cube), metric_id_(metric_id), m_(container_at(cube, metric_id)) {
    if (m_ == nullptr) {
        pending_ = metric_fork(*t.metric_masters[size_t(metric_id_)]);
        reserve_metric_slot(cube_, metric_id_);
        m_ = pending_.get();
    }
    const cell_manager& cm = *cube_.cell_manager;
    int32_t id_bound = cell_manager_id_bound(cm);
    // Only when that would grow the container is the key looked up: a key
    // that already has a cell gets it back and needs no more room.
    if (size_t(id_bound) > m_->max_n_array_item) id_bound = cell_manager_id_bound(cm, key);
    metric_reserve(*m_, size_t(id_bound));
}

void container_slot::install() noexcept {
    if (!pending_) return;
    cube_.metrics[size_t(metric_id_)] = std::move(pending_);
    cube_.valid_metric_arr_len = std::max(cube_.valid_metric_arr_len, size_t(metric_id_) + 1);
}

int cube_add(tallix&, tx_cube& cube, const tag_key_view& key, int64_t occurrence) {
    cell_manager& cm = *cube.cell_manager;
    if (cube.mode == SAMPLING_MODE_COMPREHENSIVE) {
        int id = cell_manager_add_cell(cm, key);
        return id >= 0 ? id : TX_ERR_FAILED;
    }
    int evicted = -1;
    int id = cell_manager_add_cell_topk(cm, key, occurrence, &evicted);
    if (evicted >= 0) {
        for (size_t i = 0; i < cube.valid_metric_arr_len; ++i)
            if (cube.metrics[i]) metric_delete_cell(*cube.metrics[i], evicted);
    }
    return id >= 0 ? id : TX_ERR_FAILED;
}

}  // namespace tx

using namespace tx;

TX_API int tallix_cube_add(tallix* instance, int cube_id, const tallix_tag* tags, size_t n_tag, int64_t occurrence) {
    if (instance == nullptr) return TX_ERR_NULL_HANDLE;
    tx_cube* cube = cube_at(*instance, cube_id);
    if (cube == nullptr) return TX_ERR_INVALID_CUBE_ID;
    return c_guard(int(TX_ERR_FAILED), [&] {
        tag_key_view key;
        if (!instance->key_buf.build_checked(tags, n_tag, &key)) return int(TX_ERR_INVALID_TAG);
        return cube_add(*instance, *cube, key, occurrence);
    });
}

TX_API int tallix_counter_incrby(tallix* instance, int cube_id, int metric_id, const tallix_tag* tags, size_t n_tag,
                                 int64_t increment) {
    if (int rc = check_before_add(instance, cube_id, metric_id, METRIC_TYPE_COUNTER)) return rc;
    return c_guard(int(TX_ERR_FAILED), [&] {
        // The tags are checked while their key is built (one pass over the strings).
        tag_key_view key;
        if (!instance->key_buf.build_inline<true>(tags, n_tag, &key)) return int(TX_ERR_INVALID_TAG);
        tx_cube& cube = *instance->cube[size_t(cube_id)];
        int64_t occurrence = 0;
        if (cube.mode == SAMPLING_MODE_TOPK && metric_id == cube.primary_metric_id) {
            if (increment < 0) return int(TX_ERR_INVALID_PARAM);
            occurrence = increment;
        }
        return record_cell(*instance, cube, metric_id, key, occurrence,
                           [increment](metric&, metric_measure_data& d) {
                               d.counter = int64_t(uint64_t(d.counter) + uint64_t(increment));
                               return int(TX_OK);
                           });
    });
}

TX_API int tallix_counter_set(tallix* instance, int cube_id, int metric_id, const tallix_tag* tags, size_t n_tag,
                              int64_t value) {
    if (int rc = check_before_add(instance, cube_id, metric_id, METRIC_TYPE_COUNTER)) return rc;
    return c_guard(int(TX_ERR_FAILED), [&] {
        tag_key_view key;
        if (!instance->key_buf.build_checked(tags, n_tag, &key)) return int(TX_ERR_INVALID_TAG);
        tx_cube& cube = *instance->cube[size_t(cube_id)];
        if (cube.mode == SAMPLING_MODE_COMPREHENSIVE) {
            // Existing cell with a value: one lookup, one store.
            if (metric* m = container_at(cube, metric_id)) {
                if (metric_measure_data* d = metric_find_one_cell(*m, cell_manager_find(*cube.cell_manager, key))) {
                    d->counter = value;
                    return int(TX_OK);
                }
            }
        }
        // The container exists from here on, also when the call is then refused;
        // it is stored only once nothing can fail any more.
        container_slot slot(*instance, cube, metric_id, key);
        metric& m = slot.get();
        int64_t occurrence = 0;
        if (cube.mode == SAMPLING_MODE_TOPK && metric_id == cube.primary_metric_id) {
            // The primary counter of a top-K cube only moves upwards.
            int64_t old = 0;
            const metric_measure_data* d = metric_find_one_cell(m, cell_manager_find(*cube.cell_manager, key));
            if (d != nullptr) old = d->counter;
            if (value < old) {
                slot.install();
                return int(TX_ERR_INVALID_PARAM);
            }
            // The raise is exact in 64 unsigned bits (value >= old); beyond
            // the occurrence's range it saturates, as the weight does anyway.
            const uint64_t raise = uint64_t(value) - uint64_t(old);
            occurrence = raise > uint64_t{INT64_MAX} ? INT64_MAX : int64_t(raise);
        }
        int id = cube_add(*instance, cube, key, occurrence);
        slot.install();
        if (id < 0) return int(TX_ERR_FAILED);
        metric_counter_set(m, id, value);  // room reserved: does not allocate
        return int(TX_OK);
    });
}

TX_API int tallix_cube_set_primary_metric(tallix* instance, int cube_id, int metric_id) {
    if (instance == nullptr) return TX_ERR_NULL_HANDLE;
    tx_cube* cube = cube_at(*instance, cube_id);
    if (cube == nullptr) return TX_ERR_INVALID_CUBE_ID;
    if (cube->mode != SAMPLING_MODE_TOPK) return TX_ERR_INVALID_PARAM;
    const metric* master = master_at(*instance, metric_id);
    if (master == nullptr) return TX_ERR_INVALID_METRIC_ID;
    if (master->info.type != METRIC_TYPE_COUNTER) return TX_ERR_INVALID_PARAM;
    cube->primary_metric_id = metric_id;
    return TX_OK;
}
