// The instance and cube records, and the helpers of the instance API that
// place, find and free cubes and register metrics. Public entry points
// validate first and then call these; none of the helpers validates more
// than its comment says. The write path is in tallix/recording.h, the read
// view in tallix/view.h.
//
// Allocation failure: helpers that allocate throw std::bad_alloc and leave
// the instance as it was; the C entry points turn that into TX_ERR_FAILED or
// a null result through tx::c_guard.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "metrics/metric.h"
#include "tags/cell_manager.h"
#include "tags/my_ut_hash.h"
#include "tallix/random.h"
#include "tallix/tallix.h"

namespace tx {

// Metric name -> metric id; names hashed with SuperFastHash, compared byte for byte.
struct name_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept {
        return super_fast_hash(reinterpret_cast<const uint8_t*>(s.data()), s.size());
    }
};
struct name_equal {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};
using name_id_map = boost::unordered_flat_map<std::string, int32_t, name_hash, name_equal>;
// Independent copy with the same (name, id) pairs.
name_id_map name_id_map_copy(const name_id_map& map);

constexpr size_t kInitialCubeSlots = 128;
constexpr size_t kInitialMetricMasters = 64;
constexpr size_t kInitialCubeMetrics = 64;
constexpr size_t kMaxCellLimit = 2147483647;

}  // namespace tx

struct tx_cube {
    sampling_mode mode = SAMPLING_MODE_COMPREHENSIVE;
    std::unique_ptr<tx::cell_manager> cell_manager;
    size_t max_n_cell = 0;
    int32_t primary_metric_id = 0;
    // The cube's identity; its shared tags are rebuilt from it when asked for.
    tx::stored_key key_tag;
    // Containers by metric id (null where the metric was never used here);
    // metrics.size() is the capacity.
    std::vector<std::unique_ptr<tx::metric>> metrics;
    size_t valid_metric_arr_len = 0;
};

struct tallix {
    // Slot tables by cube id; cube.size() == cube_version.size() is the capacity.
    std::vector<std::unique_ptr<tx_cube>> cube;
    std::vector<uint64_t> cube_version;  // destructions per slot
    uint64_t cell_version = 0;           // resets of the instance
    size_t valid_cube_arr_length = 0;
    // Masters by metric id; metric_masters.size() is the capacity.
    std::vector<std::unique_ptr<tx::metric>> metric_masters;
    size_t n_metric_master = 0;
    tx::name_id_map metric_name_id_map;
    tx::cube_manager shared_tag_cube_manager;
    // What the top-K sketches draw their decay decisions from (tallix_set_random_seed).
    tx::instance_random random;
    // Scratch for the compound key of the recording or cube call in progress
    // (calls that change an instance are serialised), so recording into
    // existing cells allocates nothing. Reads never touch it: they build
    // their keys in buffers of their own, so that threads may read an
    // instance at once.
    tx::compound_key_buffer key_buf;
};

namespace tx {

// ---- instance and cubes

// Empty instance with the initial slot and master capacities.
std::unique_ptr<tallix> tallix_make();
// The live cube at cube_id, or null (bad id or empty slot).
inline tx_cube* cube_at(const tallix& t, int cube_id) noexcept {
    if (cube_id < 0 || size_t(cube_id) >= t.valid_cube_arr_length) return nullptr;
    return t.cube[size_t(cube_id)].get();
}
// Cube without a cell map: own copy of the key (another cube's key_tag.view() will do), no containers.
std::unique_ptr<tx_cube> cube_info_init(const tag_key_view& key, sampling_mode mode, size_t max_n_cell);
// Cube without a cell map: own key from the shared tags (tags_are_valid_key), no containers.
std::unique_ptr<tx_cube> cube_info_init(const tallix_tag* shared_tags, size_t n_tag, sampling_mode mode,
                                        size_t max_n_cell);
// Cube with a fresh cell map: own copy of the key, no containers.
std::unique_ptr<tx_cube> cube_new(const tag_key_view& key, sampling_mode mode, size_t max_n_cell);
// Cube with a fresh cell map, keyed by the shared tags (tags_are_valid_key).
std::unique_ptr<tx_cube> cube_new(const tallix_tag* shared_tags, size_t n_tag, sampling_mode mode,
                                  size_t max_n_cell);
// Places a cube in the lowest empty slot (or appends it) and registers its
// key; returns the id. A cube placed in an instance, by these two or
// otherwise, has its top-K sketch pointed at the instance's generator slot
// (random_bind).
int append_cube_to_instance(tallix& t, std::unique_ptr<tx_cube> cube);
// Places a cube at a slot (the tables grow as needed), sets its version to 0, registers its key.
void add_cube_to_position(tallix& t, std::unique_ptr<tx_cube> cube, int cube_id);
// Frees the cube in a slot and empties it (the version is not touched).
void cube_free(tallix& t, int cube_id) noexcept;
// The cell-map limit of a cube's max_n_cell (which callers keep within int32).
inline int32_t cell_limit(size_t max_n_cell) noexcept {
    return max_n_cell > kMaxCellLimit ? int32_t(kMaxCellLimit) : int32_t(max_n_cell);
}
// The live cube ids, ascending, as tallix_get_cubes hands them out; null
// and 0 when there are none. False (outputs null and 0) only when the array
// could not be allocated.
bool get_cube_ids(const tallix& t, int** cube_ids, int* n_cube) noexcept;

// ---- metric registry

// Whether a metric of this type and name would share a field name with a
// counter's delta field ("<counter>_delta") in the export: the name is an
// existing counter's name followed by "_delta", or the metric is a counter and
// its name followed by "_delta" is registered. Throws std::bad_alloc.
bool clashes_with_delta_field(const tallix& t, std::string_view name, metric_type type);
// TX_ERR_NULL_HANDLE, TX_ERR_INVALID_PARAM (null name), TX_ERR_INVALID_KEY
// (name taken, or clashing with a counter's delta field), TX_ERR_FAILED (out
// of memory), or 0.
int check_before_register_metric(const tallix* t, const char* metric_name, metric_type type) noexcept;
// Stores a master at id n_metric_master and returns the id.
int append_metric_to_instance(tallix& t, std::unique_ptr<metric> master);
// Stores a master at an id (at most one doubling past the capacity) and maps its name to it.
void add_metric_to_instance(tallix& t, std::unique_ptr<metric> master, int metric_id);
// Stores a container at a metric id whose slot is empty, growing the array.
void add_metric_to_cube(tx_cube& cube, std::unique_ptr<metric> m, int metric_id);
// Room in the cube's container array for metric_id; the new entries are null.
void reserve_metric_slot(tx_cube& cube, int metric_id);
// The registered master of a metric id, or null.
inline const metric* master_at(const tallix& t, int metric_id) noexcept {
    if (metric_id < 0 || size_t(metric_id) >= t.n_metric_master) return nullptr;
    return t.metric_masters[size_t(metric_id)].get();
}
// The cube's container at a metric id, or null.
inline metric* container_at(const tx_cube& cube, int metric_id) noexcept {
    if (metric_id < 0 || size_t(metric_id) >= cube.valid_metric_arr_len) return nullptr;
    return cube.metrics[size_t(metric_id)].get();
}

}  // namespace tx
