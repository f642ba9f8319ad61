// The instance, its cube registry (slots, versions, the cube manager) and its
// metric registry.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

#include "tallix/instance.h"
#include "utils/c_api.h"

namespace tx {

// The tables start with empty slots instead of no slots: add_cube_to_position grows by doubling
// the current size, and doubling zero would never reach the wanted slot. The used part is tracked
// apart from these sizes, in valid_cube_arr_length and n_metric_master.
std::unique_ptr<tallix> tallix_make() {
    auto t = std::make_unique<tallix>();
    t->cube.resize(kInitialCubeSlots);
    t->cube_version.resize(kInitialCubeSlots);
    t->metric_masters.resize(kInitialMetricMasters);
    return t;
}

// Builds the cube without a cell manager, which cube_new adds. A cube left in this state is
// refused by tallix_append_cube_to_instance, since later calls dereference cell_manager unchecked.
std::unique_ptr<tx_cube> cube_info_init(const tag_key_view& key, sampling_mode mode, size_t max_n_cell) {
    auto cube = std::make_unique<tx_cube>();
    cube->mode = mode;
    cube->max_n_cell = max_n_cell;
    cube->key_tag = stored_key::make(key);
    cube->metrics.resize(kInitialCubeMetrics);
    return cube;
}

namespace {

// A C caller may pass any integer as the mode: read it as one.
bool mode_is_valid(const sampling_mode& mode) noexcept {
    std::underlying_type_t<sampling_mode> raw;
    static_assert(sizeof(raw) == sizeof(mode));
    // Copying the bytes avoids loading a value the enum may not be able to represent, which the
    // compiler could otherwise assume never occurs.
    std::memcpy(&raw, &mode, sizeof(raw));
    return raw == SAMPLING_MODE_COMPREHENSIVE || raw == SAMPLING_MODE_TOPK;
}

}  // namespace

std::unique_ptr<tx_cube> cube_info_init(const tallix_tag* shared_tags, size_t n_tag, sampling_mode mode,
                                        size_t max_n_cell) {
    // The view that build returns points into this local buffer, so the key has to be turned into
    // the cube's own stored_key before the function returns.
    local_key_buffer<512> buf;
    return cube_info_init(buf.build(shared_tags, shared_tags == nullptr ? 0 : n_tag), mode, max_n_cell);
}

std::unique_ptr<tx_cube> cube_new(const tag_key_view& key, sampling_mode mode, size_t max_n_cell) {
    auto cube = cube_info_init(key, mode, max_n_cell);
    cube->cell_manager = cell_manager_new(mode, cell_limit(max_n_cell));
    return cube;
}

std::unique_ptr<tx_cube> cube_new(const tallix_tag* shared_tags, size_t n_tag, sampling_mode mode,
                                  size_t max_n_cell) {
    local_key_buffer<512> buf;
    return cube_new(buf.build(shared_tags, shared_tags == nullptr ? 0 : n_tag), mode, max_n_cell);
}

// Places a cube at a chosen id and starts that slot's version at 0. append_cube_to_instance comes
// here only when no slot below valid_cube_arr_length is empty, so a reused slot does not lose its
// version.
void add_cube_to_position(tallix& t, std::unique_ptr<tx_cube> cube, int cube_id) {
    const size_t slot = size_t(cube_id);
    // Doubles until the slot fits: with 4 slots, id 4 gives 8, and id 20 goes 8, 16, 32.
    if (slot >= t.cube.size()) {
        // Growing keeps every entry; a failure leaves a larger, equivalent table at most.
        size_t cap = t.cube.size() * 2;
        while (cap <= slot) cap *= 2;
        // The version table grows first. The test above looks at cube.size(), so if the second
        // resize throws, cube_version is merely longer than needed and never shorter than cube.
        t.cube_version.resize(cap);
        t.cube.resize(cap);
    }
    // Registration reads the key through the cube pointer, so it must come before the move into
    // the slot below.
    cube_manager_add(t.shared_tag_cube_manager, cube->key_tag.view(), cube_id);
    random_bind(t, *cube);
    t.cube[slot] = std::move(cube);
    t.cube_version[slot] = 0;
    t.valid_cube_arr_length = std::max(t.valid_cube_arr_length, slot + 1);
}

// Fills the lowest empty slot first, then extends the array. With cubes 0, 1 and 2 and cube 1
// freed, the next cube gets id 1 and the one after it id 3.
int append_cube_to_instance(tallix& t, std::unique_ptr<tx_cube> cube) {
    for (size_t i = 0; i < t.valid_cube_arr_length; ++i) {
        if (t.cube[i]) continue;
        // A reused slot keeps the count of earlier destructions.
        cube_manager_add(t.shared_tag_cube_manager, cube->key_tag.view(), int32_t(i));
        random_bind(t, *cube);
        t.cube[i] = std::move(cube);
        return int(i);
    }
    int id = int(t.valid_cube_arr_length);
    add_cube_to_position(t, std::move(cube), id);
    return id;
}

// Empties the slot but leaves valid_cube_arr_length alone, so the other cubes keep their ids. The
// slot's version is not touched here; tallix_destroy_cube raises it.
void cube_free(tallix& t, int cube_id) noexcept {
    tx_cube* cube = cube_at(t, cube_id);
    if (cube == nullptr) return;
    // Only the entry that names this cube goes: a key held by another slot stays.
    if (cube_manager_find(t.shared_tag_cube_manager, cube->key_tag.view()) == cube_id)
        cube_manager_delete(t.shared_tag_cube_manager, cube->key_tag.view());
    // This destroys key_tag, so the manager lookups that borrow a view of it have to be finished
    // by now.
    t.cube[size_t(cube_id)].reset();
}

// Counts first, then allocates exactly that many ids and fills them in ascending order. An
// instance without cubes succeeds with a null array; false means the allocation failed, and the
// outputs are then still null and 0.
bool get_cube_ids(const tallix& t, int** cube_ids, int* n_cube) noexcept {
    *cube_ids = nullptr;
    *n_cube = 0;
    size_t n = 0;
    for (size_t i = 0; i < t.valid_cube_arr_length; ++i) n += t.cube[i] != nullptr;
    if (n == 0) return true;
    int* ids = c_alloc_array<int>(n);
    if (ids == nullptr) return false;
    size_t k = 0;
    for (size_t i = 0; i < t.valid_cube_arr_length; ++i)
        if (t.cube[i]) ids[k++] = int(i);
    *cube_ids = ids;
    *n_cube = int(n);
    return true;
}

// ---- metric registry

bool clashes_with_delta_field(const tallix& t, std::string_view name, metric_type type) {
    // Guards both directions: with counter "hits" registered, "hits_delta" is refused, and with
    // "hits_delta" registered, a new counter "hits" is refused.
    constexpr std::string_view suffix = "_delta";
    // The name of an existing counter's delta field.
    if (name.ends_with(suffix)) {
        auto it = t.metric_name_id_map.find(name.substr(0, name.size() - suffix.size()));
        if (it != t.metric_name_id_map.end()) {
            // The suffix matters only when the base metric is a counter; a base of another type
            // does not block the name.
            const metric* m = master_at(t, it->second);
            if (m != nullptr && m->info.type == METRIC_TYPE_COUNTER) return true;
        }
    }
    // A counter whose delta field would be named like an existing metric.
    if (type == METRIC_TYPE_COUNTER) {
        std::string field;
        field.reserve(name.size() + suffix.size());
        field.append(name).append(suffix);
        if (t.metric_name_id_map.contains(std::string_view(field))) return true;
    }
    return false;
}

// Returns 0 when the name may be used, otherwise an error code. The instance is only read, so a
// refused registration leaves no trace.
int check_before_register_metric(const tallix* t, const char* metric_name, metric_type type) noexcept {
    if (t == nullptr) return TX_ERR_NULL_HANDLE;
    if (metric_name == nullptr) return TX_ERR_INVALID_PARAM;
    const std::string_view name(metric_name);
    if (t->metric_name_id_map.contains(name)) return TX_ERR_INVALID_KEY;
    // The clash test may build a std::string, whose allocation can throw. The guard turns that
    // into TX_ERR_FAILED, as this function is noexcept.
    return c_guard(int(TX_ERR_FAILED),
                   [&] { return clashes_with_delta_field(*t, name, type) ? int(TX_ERR_INVALID_KEY) : 0; });
}

void add_metric_to_instance(tallix& t, std::unique_ptr<metric> master, int metric_id) {
    const size_t id = size_t(metric_id);
    // Taking the larger of the doubled size and id + 1 also covers an empty table: size 0 with id
    // 0 gives 1, size 8 with id 8 gives 16.
    if (id >= t.metric_masters.size()) t.metric_masters.resize(std::max(t.metric_masters.size() * 2, id + 1));
    // The name is read from the master here, before the next line moves the master away.
    t.metric_name_id_map.emplace(master->info.name, int32_t(metric_id));
    t.metric_masters[id] = std::move(master);
    if (id >= t.n_metric_master) t.n_metric_master = id + 1;
}

// Ids are handed out in sequence from n_metric_master, so unlike cube slots an earlier id is not
// searched for and reused.
int append_metric_to_instance(tallix& t, std::unique_ptr<metric> master) {
    int id = int(t.n_metric_master);
    add_metric_to_instance(t, std::move(master), id);
    return id;
}

// Grows a cube's metric array until metric_id is a valid index, leaving new slots null. Nothing
// else changes, so a caller can do the allocation ahead of the insertion.
void reserve_metric_slot(tx_cube& cube, int metric_id) {
    const size_t id = size_t(metric_id);
    if (id < cube.metrics.size()) return;
    // Starting from at least 1 keeps the doubling from looping forever on an empty array. From
    // size 4, id 9 goes 8, then 16.
    size_t cap = std::max<size_t>(cube.metrics.size(), 1);
    while (cap <= id) cap *= 2;
    cube.metrics.resize(cap);
}

void add_metric_to_cube(tx_cube& cube, std::unique_ptr<metric> m, int metric_id) {
    reserve_metric_slot(cube, metric_id);
    cube.metrics[size_t(metric_id)] = std::move(m);
    cube.valid_metric_arr_len = std::max(cube.valid_metric_arr_len, size_t(metric_id) + 1);
}

name_id_map name_id_map_copy(const name_id_map& map) { return map; }

}  // namespace tx

using namespace tx;

TX_API tallix* tallix_new(void) {
    return c_guard<tallix*>(nullptr, [] { return tallix_make().release(); });
}

TX_API void tallix_free(tallix* instance) {
    std::unique_ptr<tallix> owned(instance);
}

// Clears the data but keeps the cubes, their ids, their keys and the registered metrics. Cube
// versions stay as they are; cell_version rises, so a caller comparing tallix_get_version can
// notice the reset.
TX_API void tallix_reset(tallix* instance) {
    if (instance == nullptr) return;
    for (size_t i = 0; i < instance->valid_cube_arr_length; ++i) {
        tx_cube* cube = instance->cube[i].get();
        if (cube == nullptr) continue;
        for (size_t m = 0; m < cube->valid_metric_arr_len; ++m)
            if (cube->metrics[m]) metric_reset(*cube->metrics[m]);
        // Dereferenced without a check: a placed cube has a cell manager, because cube_new creates
        // one and tallix_append_cube_to_instance rejects a cube lacking it.
        cell_manager_reset(*cube->cell_manager);
    }
    ++instance->cell_version;
}

TX_API uint64_t tallix_get_version(const tallix* instance) {
    return instance == nullptr ? 0 : instance->cell_version;
}

TX_API int tallix_create_cube(tallix* instance, const tallix_tag* shared_tags, size_t n_tag, sampling_mode mode,
                              size_t max_n_cell) {
    if (instance == nullptr) return TX_ERR_NULL_HANDLE;
    if (shared_tags == nullptr) n_tag = 0;  // a null array is the empty list
    if (!tags_are_valid_key(shared_tags, n_tag)) return TX_ERR_INVALID_TAG;
    if (!mode_is_valid(mode)) return TX_ERR_INVALID_PARAM;
    // This must precede the defaulting of 0 below: a zero limit is an error for TOPK, while in
    // comprehensive mode it means kMaxCellLimit.
    if (mode == SAMPLING_MODE_TOPK && max_n_cell == 0) return TX_ERR_INVALID_PARAM;
    if (max_n_cell > kMaxCellLimit) return TX_ERR_INVALID_PARAM;
    if (max_n_cell == 0) max_n_cell = kMaxCellLimit;
    return c_guard(int(TX_ERR_FAILED), [&] {
        // The key is built in the instance's shared buffer, so this call writes to the instance
        // even when it then refuses a duplicate key.
        const tag_key_view key = instance->key_buf.build(shared_tags, n_tag);
        if (cube_manager_find(instance->shared_tag_cube_manager, key) >= 0) return int(TX_ERR_INVALID_KEY);
        return append_cube_to_instance(*instance, cube_new(key, mode, max_n_cell));
    });
}

TX_API int tallix_destroy_cube(tallix* instance, int cube_id) {
    if (instance == nullptr) return TX_ERR_NULL_HANDLE;
    if (cube_at(*instance, cube_id) == nullptr) return TX_ERR_INVALID_CUBE_ID;
    cube_free(*instance, cube_id);
    // Raised after the slot is emptied and kept when the slot is reused: a cube created in slot 0,
    // destroyed and replaced there leaves version 1, which tells a holder of id 0 that the cube
    // changed.
    ++instance->cube_version[size_t(cube_id)];
    return TX_OK;
}

TX_API int64_t tallix_get_cube_version(const tallix* instance, int cube_id) {
    if (instance == nullptr) return TX_ERR_NULL_HANDLE;
    if (cube_id < 0 || size_t(cube_id) >= instance->valid_cube_arr_length) return TX_ERR_INVALID_CUBE_ID;
    const uint64_t version = instance->cube_version[size_t(cube_id)];
    // An empty slot still reports its version once a cube was destroyed there through
    // tallix_destroy_cube; with version 0 there is no destruction to report, so the id is invalid.
    if (!instance->cube[size_t(cube_id)] && version == 0) return TX_ERR_INVALID_CUBE_ID;
    return int64_t(version);
}

TX_API int tallix_find_cube(const tallix* instance, const tallix_tag* shared_tags, size_t n_shared_tags) {
    if (instance == nullptr) return TX_ERR_NULL_HANDLE;
    if (shared_tags == nullptr) n_shared_tags = 0;
    return c_guard(int(TX_ERR_FAILED), [&] {
        // A read: the key is built in a buffer of this call's own.
        query_key_buffer buf;
        tag_key_view key;
        if (!buf.build_checked(shared_tags, n_shared_tags, &key)) return int(TX_ERR_INVALID_TAG);
        int id = cube_manager_find(instance->shared_tag_cube_manager, key);
        return id >= 0 ? id : int(TX_ERR_INVALID_KEY);
    });
}

TX_API void tallix_get_cubes(const tallix* instance, int** cube_ids, int* n_cube) {
    if (cube_ids == nullptr || n_cube == nullptr) return;
    *cube_ids = nullptr;
    *n_cube = 0;
    // The result is ignored because a failed allocation leaves the outputs at null and 0, which
    // the caller cannot tell from an instance without cubes.
    if (instance != nullptr) get_cube_ids(*instance, cube_ids, n_cube);
}

TX_API tallix_tag_list* tallix_get_shared_tags(const tallix* instance, int cube_id) {
    if (instance == nullptr) return nullptr;
    const tx_cube* cube = cube_at(*instance, cube_id);
    if (cube == nullptr) return nullptr;
    tallix_tag_list* list = c_alloc_array<tallix_tag_list>(1);
    if (list == nullptr) return nullptr;
    if (!cube->key_tag.to_tallix_tags(&list->tag, &list->n_tag)) {
        // Only the list struct is released here, since the caller gets null and would have no
        // pointer left to free it with.
        std::free(list);
        return nullptr;
    }
    return list;
}

// Tells two cases apart: an id outside the used range gives TX_ERR_FAILED, an empty slot within it
// TX_ERR_INVALID_CUBE_ID.
TX_API int tallix_get_used_sampling(const tallix* instance, int cube_id) {
    if (instance == nullptr) return TX_ERR_NULL_HANDLE;
    if (cube_id < 0 || size_t(cube_id) >= instance->valid_cube_arr_length) return TX_ERR_FAILED;
    const tx_cube* cube = instance->cube[size_t(cube_id)].get();
    if (cube == nullptr) return TX_ERR_INVALID_CUBE_ID;
    return cell_manager_get_cardinality(*cube->cell_manager);
}

TX_API void tallix_free_tag_array(tallix_tag* tags, size_t n_tags) { tallixtag_list_free(tags, n_tags); }

// ---- lower-level cube operations: what they check and what they trust is
// stated in tallix.h.

TX_API tx_cube* tallix_cube_info_init(const tallix_tag* shared_tags, size_t n_tag, sampling_mode mode,
                                      size_t max_n_cell) {
    if (shared_tags == nullptr) n_tag = 0;
    if (!tags_are_valid_key(shared_tags, n_tag) || !mode_is_valid(mode)) return nullptr;
    return c_guard<tx_cube*>(nullptr, [&] { return cube_info_init(shared_tags, n_tag, mode, max_n_cell).release(); });
}

TX_API tx_cube* tallix_cube_new(const tallix_tag* shared_tags, size_t n_tag, sampling_mode mode, size_t max_n_cell) {
    if (shared_tags == nullptr) n_tag = 0;
    if (!tags_are_valid_key(shared_tags, n_tag) || !mode_is_valid(mode)) return nullptr;
    if (mode == SAMPLING_MODE_TOPK && max_n_cell == 0) return nullptr;  // a sketch of no cells
    return c_guard<tx_cube*>(nullptr, [&] { return cube_new(shared_tags, n_tag, mode, max_n_cell).release(); });
}

// The instance takes the cube over in every case: it is freed when it cannot be placed.
TX_API int tallix_append_cube_to_instance(tallix* instance, tx_cube* cube) {
    // Ownership is taken before any check, so the early returns free the cube too. The caller must
    // not use or free its pointer after this call, whatever the result.
    std::unique_ptr<tx_cube> owned(cube);
    if (instance == nullptr) return TX_ERR_NULL_HANDLE;
    if (!owned || !owned->cell_manager) return TX_ERR_INVALID_PARAM;
    return c_guard(int(TX_ERR_FAILED), [&] { return append_cube_to_instance(*instance, std::move(owned)); });
}

TX_API void tallix_cube_free(tallix* instance, int cube_id) {
    // Unlike tallix_destroy_cube, this reports nothing for an empty or invalid id and leaves the
    // slot's version unchanged.
    if (instance != nullptr) cube_free(*instance, cube_id);
}

TX_API int tallix_register_counter(tallix* instance, const char* metric_name) {
    // The check also rejects a null instance and a null name, so both can be used below without
    // another test.
    if (int rc = check_before_register_metric(instance, metric_name, METRIC_TYPE_COUNTER)) return rc;
    return c_guard(int(TX_ERR_FAILED),
                   [&] { return append_metric_to_instance(*instance, metric_counter_new(metric_name)); });
}
