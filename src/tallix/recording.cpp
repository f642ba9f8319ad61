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
        return record_cell(*instance, *instance->cube[size_t(cube_id)], metric_id, tags, n_tag,
                           counter_add(increment));
    });
}

TX_API int tallix_counter_set(tallix* instance, int cube_id, int metric_id, const tallix_tag* tags, size_t n_tag,
                              int64_t value) {
    if (int rc = check_before_add(instance, cube_id, metric_id, METRIC_TYPE_COUNTER)) return rc;
    return c_guard(int(TX_ERR_FAILED), [&] {
        return record_cell(*instance, *instance->cube[size_t(cube_id)], metric_id, tags, n_tag,
                           counter_assign(value));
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
