// Read-only queries: counters, blobs, and the lists of metrics and cells.
#include "tallix/instance.h"
#include "utils/c_api.h"

namespace tx {

const metric* tallix_find_metric(const tallix* t, int cube_id, int metric_id, int* err_code) noexcept {
    if (t == nullptr) {
        *err_code = TX_ERR_NULL_HANDLE;
        return nullptr;
    }
    const tx_cube* cube = cube_at(*t, cube_id);
    if (cube == nullptr) {
        *err_code = TX_ERR_INVALID_CUBE_ID;
        return nullptr;
    }
    *err_code = 0;
    return container_at(*cube, metric_id);
}

bool find_cell_by_tag_list(const tallix& t, int cube_id, const tallix_tag_list* tags, int* cell_id) {
    if (tags == nullptr) return false;
    query_key_buffer buf;
    tag_key_view key;
    if (!buf.build_checked(tags->tag, tags->n_tag, &key)) return false;
    *cell_id = cell_manager_find(*t.cube[size_t(cube_id)]->cell_manager, key);
    return true;
}

namespace {

// A C-allocated list of the cells behind the given ids, in their order.
// Ids without a key give an entry with no tags. False (nothing handed out)
// when an allocation fails.
template <typename KeyAt>
bool build_cell_list(size_t n, KeyAt key_at, tallix_tag_list** out, size_t* n_out) noexcept {
    tallix_tag_list* list = c_alloc_array<tallix_tag_list>(n);
    if (list == nullptr) return false;
    for (size_t i = 0; i < n; ++i) {
        list[i] = {nullptr, 0};
        key_ref k = key_at(i);
        if (k && !k.to_tallix_tags(&list[i].tag, &list[i].n_tag)) {
            tallix_tag_list_arr_free(list, i);
            return false;
        }
    }
    *out = list;
    *n_out = n;
    return true;
}

}  // namespace

}  // namespace tx

using namespace tx;

TX_API int tallix_counter_get(const tallix* instance, int cube_id, int metric_id, const tallix_tag_list* tags,
                              int64_t* value) {
    if (value != nullptr) *value = 0;
    int rc = 0;
    const metric* m = tallix_find_metric(instance, cube_id, metric_id, &rc);
    if (rc != 0) return rc;
    if (m == nullptr || metric_get_type(*m) != METRIC_TYPE_COUNTER) return TX_ERR_INVALID_METRIC_ID;
    return c_guard(int(TX_ERR_FAILED), [&] {
        int id = -1;
        if (!find_cell_by_tag_list(*instance, cube_id, tags, &id)) return int(TX_ERR_INVALID_TAG);
        if (value == nullptr) return int(TX_ERR_INVALID_PARAM);
        if (id < 0) return int(TX_ERR_INVALID_TAG);
        return metric_counter_get(*m, id, value) == 0 ? int(TX_OK) : int(TX_ERR_INVALID_TAG);
    });
}

TX_API void tallix_get_metrics(const tallix* instance, int** metric_id_out, size_t* n_metric) {
    if (metric_id_out == nullptr || n_metric == nullptr) return;
    *metric_id_out = nullptr;
    *n_metric = 0;
    if (instance == nullptr) return;
    const size_t n = instance->n_metric_master;
    int* ids = c_alloc_array<int>(n);
    if (ids == nullptr) return;
    for (size_t i = 0; i < n; ++i) ids[i] = int(i);
    *metric_id_out = ids;
    *n_metric = n;
}

TX_API int tallix_get_metrics_used_by_cube(const tallix* instance, int cube_id, int** metric_id_out,
                                           size_t* n_metric) {
    if (metric_id_out != nullptr) *metric_id_out = nullptr;
    if (n_metric != nullptr) *n_metric = 0;
    if (instance == nullptr) return TX_ERR_NULL_HANDLE;
    const tx_cube* cube = cube_at(*instance, cube_id);
    if (cube == nullptr) return TX_ERR_INVALID_CUBE_ID;
    if (metric_id_out == nullptr || n_metric == nullptr) return TX_ERR_INVALID_PARAM;
    size_t n = 0;
    for (size_t i = 0; i < cube->valid_metric_arr_len; ++i) n += cube->metrics[i] != nullptr;
    if (n == 0) return TX_OK;
    int* ids = c_alloc_array<int>(n);
    if (ids == nullptr) return TX_ERR_FAILED;
    size_t k = 0;
    for (size_t i = 0; i < cube->valid_metric_arr_len; ++i)
        if (cube->metrics[i]) ids[k++] = int(i);
    *metric_id_out = ids;
    *n_metric = n;
    return TX_OK;
}

TX_API void tallix_get_cells_used_by_metric(const tallix* instance, int cube_id, int metric_id,
                                            tallix_tag_list** tag_list, size_t* n_cell) {
    if (tag_list == nullptr || n_cell == nullptr) return;
    *tag_list = nullptr;
    *n_cell = 0;
    int rc = 0;
    const metric* m = tallix_find_metric(instance, cube_id, metric_id, &rc);
    if (rc != 0 || m == nullptr) return;
    const cell_manager& cm = *instance->cube[size_t(cube_id)]->cell_manager;
    c_guard_void([&] {
        const std::vector<int32_t> ids = metric_get_cell_ids(*m);
        if (ids.empty()) return;
        build_cell_list(
            ids.size(), [&](size_t i) { return cell_manager_get_tag_by_cell_id(cm, ids[i]); }, tag_list, n_cell);
    });
}

TX_API void tallix_get_cells_used_by_cube(const tallix* instance, int cube_id, tallix_tag_list** tag_list,
                                          size_t* n_cell) {
    if (tag_list == nullptr || n_cell == nullptr) return;
    if (instance == nullptr) {
        *tag_list = nullptr;
        *n_cell = 0;
        return;
    }
    const tx_cube* cube = cube_at(*instance, cube_id);
    if (cube == nullptr) return;  // outputs left as the caller set them
    *tag_list = nullptr;
    *n_cell = 0;
    int32_t len = 0;
    const key_ref* slots = cell_manager_dump(*cube->cell_manager, &len);
    c_guard_void([&] {
        std::vector<key_ref> keys;
        for (int32_t i = 0; i < len; ++i)
            if (slots[i]) keys.push_back(slots[i]);
        if (keys.empty()) return;
        build_cell_list(keys.size(), [&](size_t i) { return keys[i]; }, tag_list, n_cell);
    });
}

TX_API const char* tallix_get_metric_name(const tallix* instance, int metric_id) {
    if (instance == nullptr) return nullptr;
    const metric* master = master_at(*instance, metric_id);
    return master != nullptr ? metric_get_name(*master) : nullptr;
}

TX_API int tallix_get_metric_type(const tallix* instance, int metric_id) {
    if (instance == nullptr) return TX_ERR_NULL_HANDLE;
    const metric* master = master_at(*instance, metric_id);
    return master != nullptr ? int(metric_get_type(*master)) : -1;
}

TX_API void tallix_get_serialized_blob(const tallix* instance, int cube_id, int metric_id,
                                       const tallix_tag_list* tags, char** blob, size_t* blob_size) {
    if (blob == nullptr || blob_size == nullptr) return;
    *blob = nullptr;
    *blob_size = 0;
    int rc = 0;
    const metric* m = tallix_find_metric(instance, cube_id, metric_id, &rc);
    if (rc != 0 || m == nullptr) return;
    const metric_type type = metric_get_type(*m);
    if (type != METRIC_TYPE_HLL && type != METRIC_TYPE_HISTOGRAM) return;
    c_guard_void([&] {
        int id = -1;
        if (find_cell_by_tag_list(*instance, cube_id, tags, &id) && id >= 0)
            metric_get_plain_blob(*m, id, blob, blob_size);
    });
}

TX_API void tallix_tag_list_arr_free(tallix_tag_list* tag_list, size_t n_cell) {
    if (tag_list == nullptr) return;
    for (size_t i = 0; i < n_cell; ++i) tallixtag_list_free(tag_list[i].tag, tag_list[i].n_tag);
    std::free(tag_list);
}
