// Read-only queries: counters, blobs, and the lists of metrics and cells,
// all read through the instance's view.
#include <vector>

#include "metrics/metric.h"
#include "tallix/view.h"
#include "utils/c_api.h"

namespace tx {

namespace {

// A C-allocated list of n cells, in their order; cell_at(i, &cell) gives the
// i-th, false for an id without a cell (an entry with no tags). False
// (nothing handed out) when an allocation fails.
template <typename CellAt>
bool build_cell_list(size_t n, CellAt cell_at, tallix_tag_list** out, size_t* n_out) noexcept {
    // Both callers return early when there is nothing to list, so n is at least 1 here and null
    // means the allocation failed.
    tallix_tag_list* list = c_alloc_array<tallix_tag_list>(n);
    if (list == nullptr) return false;
    for (size_t i = 0; i < n; ++i) {
        // Emptied before the lookup, so an id without a cell keeps its position as an entry with
        // null tags.
        list[i] = {nullptr, 0};
        cell_view cell;
        if (cell_at(i, &cell) && !cell.tags.copy(&list[i].tag, &list[i].n_tag)) {
            // Passing i frees the tags of the entries before it, and the array; a copy failing at
            // i = 2 releases entries 0 and 1.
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
    // Zeroed before any check, so every error leaves 0 behind. A null value is rejected only after
    // the lookup, whose own error code therefore takes precedence.
    if (value != nullptr) *value = 0;
    return c_guard(int(TX_ERR_FAILED), [&] {
        used_metric m;
        int32_t id = -1;
        if (int rc = find_query_cell(instance, cube_id, metric_id, METRIC_TYPE_COUNTER, tags, &m, &id)) return rc;
        if (value == nullptr) return int(TX_ERR_INVALID_PARAM);
        // The lookup can succeed and still leave id negative, when no cell matches the tags.
        if (id < 0) return int(TX_ERR_INVALID_TAG);
        return metric_counter_get(m.container(), id, value) == 0 ? int(TX_OK) : int(TX_ERR_INVALID_TAG);
    });
}

TX_API void tallix_get_metrics(const tallix* instance, int** metric_id_out, size_t* n_metric) {
    if (metric_id_out == nullptr || n_metric == nullptr) return;
    *metric_id_out = nullptr;
    *n_metric = 0;
    if (instance == nullptr) return;
    const size_t n = instance_view(*instance).n_metrics();
    // The list is simply the range 0 to n - 1: three metrics give 0, 1, 2. If the allocation
    // fails, the outputs stay null and 0.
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
    cube_view cube;
    if (!instance_view(*instance).cube(cube_id, &cube)) return TX_ERR_INVALID_CUBE_ID;
    if (metric_id_out == nullptr || n_metric == nullptr) return TX_ERR_INVALID_PARAM;
    size_t n = 0;
    used_metric m;
    // First of two identical walks: this one counts, the second fills. Each step resumes from the
    // id just returned, starting at -1.
    for (int after = -1; cube.next_metric(after, &m); after = m.id()) ++n;
    // A cube without metrics is a success with null and 0, which keeps it distinct from a failed
    // allocation.
    if (n == 0) return TX_OK;
    int* ids = c_alloc_array<int>(n);
    if (ids == nullptr) return TX_ERR_FAILED;
    size_t k = 0;
    // Must yield as many ids as the counting walk, or ids overflows; the instance may not change
    // between the two.
    for (int after = -1; cube.next_metric(after, &m); after = m.id()) ids[k++] = m.id();
    *metric_id_out = ids;
    *n_metric = n;
    return TX_OK;
}

TX_API void tallix_get_cells_used_by_metric(const tallix* instance, int cube_id, int metric_id,
                                            tallix_tag_list** tag_list, size_t* n_cell) {
    if (tag_list == nullptr || n_cell == nullptr) return;
    *tag_list = nullptr;
    *n_cell = 0;
    cube_view cube;
    used_metric m;
    if (find_used_metric(instance, cube_id, metric_id, &cube, &m) != 0 || !m) return;
    // Building the id vector can throw, and the guard keeps that from reaching a C caller. The
    // result of build_cell_list can be ignored because it writes the outputs only on success.
    c_guard_void([&] {
        const std::vector<int32_t> ids = metric_get_cell_ids(m.container());
        if (ids.empty()) return;
        const cells_view cells = cube.cells();
        build_cell_list(
            ids.size(), [&](size_t i, cell_view* cell) { return cells.at(ids[i], cell); }, tag_list, n_cell);
    });
}

TX_API void tallix_get_cells_used_by_cube(const tallix* instance, int cube_id, tallix_tag_list** tag_list,
                                          size_t* n_cell) {
    if (tag_list == nullptr || n_cell == nullptr) return;
    // Cleared in this branch rather than up front, because the bad cube id path below must not
    // touch the outputs.
    if (instance == nullptr) {
        *tag_list = nullptr;
        *n_cell = 0;
        return;
    }
    cube_view cube;
    if (!instance_view(*instance).cube(cube_id, &cube)) return;  // outputs left as the caller set them
    *tag_list = nullptr;
    *n_cell = 0;
    const cells_view cells = cube.cells();
    size_t n = 0;
    for (auto it = cells.begin(); it != cells.end(); ++it) ++n;
    if (n == 0) return;
    // The lambda ignores its index and advances this shared iterator, which works because
    // build_cell_list calls it exactly once per entry, in order.
    auto it = cells.begin();
    build_cell_list(
        n,
        [&](size_t, cell_view* cell) {
            *cell = *it;
            ++it;
            return true;
        },
        tag_list, n_cell);
}

TX_API const char* tallix_get_metric_name(const tallix* instance, int metric_id) {
    if (instance == nullptr) return nullptr;
    metric_view m;
    // No copy is made: the caller gets the view's own pointer and must not free it.
    return instance_view(*instance).metric(metric_id, &m) ? m.name.data() : nullptr;
}

TX_API int tallix_get_metric_type(const tallix* instance, int metric_id) {
    if (instance == nullptr) return TX_ERR_NULL_HANDLE;
    metric_view m;
    return instance_view(*instance).metric(metric_id, &m) ? int(m.type) : -1;
}

TX_API void tallix_get_serialized_blob(const tallix* instance, int cube_id, int metric_id,
                                       const tallix_tag_list* tags, char** blob, size_t* blob_size) {
    if (blob == nullptr || blob_size == nullptr) return;
    *blob = nullptr;
    *blob_size = 0;
    cube_view cube;
    used_metric m;
    if (find_used_metric(instance, cube_id, metric_id, &cube, &m) != 0 || !m) return;
    const metric_type type = m.type();
    // Other types, counters included, return with the blob null and the size 0.
    if (type != METRIC_TYPE_HLL && type != METRIC_TYPE_HISTOGRAM) return;
    c_guard_void([&] {
        int32_t id = -1;
        if (cube.find_cell(tags, &id) && id >= 0) cube.blob(m, id, blob, blob_size);
    });
}

// n_cell must be the count handed out with the list, since it decides how many entries have their
// tags freed before the array itself goes.
TX_API void tallix_tag_list_arr_free(tallix_tag_list* tag_list, size_t n_cell) {
    if (tag_list == nullptr) return;
    for (size_t i = 0; i < n_cell; ++i) tallix_free_tag_array(tag_list[i].tag, tag_list[i].n_tag);
    std::free(tag_list);
}
