// The metric registry, lazily created containers and the counter recording calls.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "tags/compound_key_build.h"
#include "tallix/tallix_internal.h"
#include "utils/c_api.h"

namespace tx {

// Keeps the metric masters and their name-to-id map in step, and turns tagged counter calls into
// per-cell values. Registration checks a name and stores a master whose index becomes the metric
// id. A recording call validates its ids, builds the tags' key in the instance's key buffer and
// trades it for a cell id from the cube's cell manager; the value lives under that id in the
// cube's container for the metric. Containers are forked from masters on first use, so
// registration must come first. In top-K cubes the primary counter's rise ranks the cell, and an
// evicted cell is deleted from every container.
bool clashes_with_delta_field(const tallix& t, std::string_view name, metric_type type) {
    constexpr std::string_view suffix = "_delta";
    // The name of an existing counter's delta field.
    if (name.ends_with(suffix)) {
        // Registering "hits_delta" looks up "hits" here and clashes only if that is a counter; a
        // histogram named "hits" does not matter.
        auto it = t.metric_name_id_map.find(name.substr(0, name.size() - suffix.size()));
        if (it != t.metric_name_id_map.end()) {
            const metric* m = master_at(t, it->second);
            if (m != nullptr && m->info.type == METRIC_TYPE_COUNTER) return true;
        }
    }
    // A counter whose delta field would be named like an existing metric.
    if (type == METRIC_TYPE_COUNTER) {
        // The opposite order of registration: a new counter "hits" is refused when "hits_delta"
        // already exists, whatever the type of that metric.
        std::string field;
        field.reserve(name.size() + suffix.size());
        field.append(name).append(suffix);
        if (t.metric_name_id_map.contains(std::string_view(field))) return true;
    }
    return false;
}

int check_before_register_metric(const tallix* t, const char* metric_name, metric_type type) noexcept {
    if (t == nullptr) return TX_ERR_NULL_HANDLE;
    if (metric_name == nullptr) return TX_ERR_INVALID_PARAM;
    const std::string_view name(metric_name);
    if (t->metric_name_id_map.contains(name)) return TX_ERR_INVALID_KEY;
    // The clash test builds a string and so can throw, which must not leave this noexcept
    // function; the guard turns it into TX_ERR_FAILED.
    return c_guard(int(TX_ERR_FAILED),
                   [&] { return clashes_with_delta_field(*t, name, type) ? int(TX_ERR_INVALID_KEY) : 0; });
}

void add_metric_to_instance(tallix& t, std::unique_ptr<metric> master, int metric_id) {
    const size_t id = size_t(metric_id);
    // At least doubles, so that appends stay cheap: 4 slots and id 4 give max(8, 5) = 8, and an
    // empty array with id 0 gives max(0, 1) = 1. The added slots are null, hence the null checks
    // wherever masters are walked.
    if (id >= t.metric_masters.size()) t.metric_masters.resize(std::max(t.metric_masters.size() * 2, id + 1));
    // The name is read before the master is moved away below. Whatever can throw comes before that
    // move, so a failure leaves at most spare null slots.
    t.metric_name_id_map.emplace(master->info.name, int32_t(metric_id));
    t.metric_masters[id] = std::move(master);
    if (id >= t.n_metric_master) t.n_metric_master = id + 1;
}

int append_metric_to_instance(tallix& t, std::unique_ptr<metric> master) {
    // One past the highest id in use, so an append never lands on an existing master.
    int id = int(t.n_metric_master);
    add_metric_to_instance(t, std::move(master), id);
    return id;
}

namespace {

// Room in the cube's container array for metric_id; the new entries are null.
void reserve_metric_slot(tx_cube& cube, int metric_id) {
    const size_t id = size_t(metric_id);
    if (id < cube.metrics.size()) return;
    // Doubles from at least 1 until the id fits: an empty array and id 5 go 1, 2, 4, 8.
    // valid_metric_arr_len is left alone, since the new slots hold nothing yet.
    size_t cap = std::max<size_t>(cube.metrics.size(), 1);
    while (cap <= id) cap *= 2;
    cube.metrics.resize(cap);
}

}  // namespace

void add_metric_to_cube(tx_cube& cube, std::unique_ptr<metric> m, int metric_id) {
    reserve_metric_slot(cube, metric_id);
    cube.metrics[size_t(metric_id)] = std::move(m);
    // Only ever raised: it bounds the loops over the containers, which skip the null gaps below
    // it.
    cube.valid_metric_arr_len = std::max(cube.valid_metric_arr_len, size_t(metric_id) + 1);
}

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
    // A null result with *err_code at 0 means that the cube exists but has no container for this
    // metric.
    return container_at(*cube, metric_id);
}

container_slot::container_slot(tallix& t, tx_cube& cube, int metric_id, const tag_key_view& key)
    : cube_(cube), metric_id_(metric_id), m_(container_at(cube, metric_id)) {
    if (m_ == nullptr) {
        // The master is dereferenced unchecked, so metric_id must already have been validated, as
        // check_before_add does.
        pending_ = metric_fork(*t.metric_masters[size_t(metric_id_)]);
        // Makes the slot now, while throwing is still harmless: the cube gains only null entries
        // and the fork is released with pending_.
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
    // Nothing is held when the cube already had the container, or after an earlier install, so
    // calling this again is harmless.
    if (!pending_) return;
    cube_.metrics[size_t(metric_id_)] = std::move(pending_);
    cube_.valid_metric_arr_len = std::max(cube_.valid_metric_arr_len, size_t(metric_id_) + 1);
}

// Returns the cell id, or TX_ERR_FAILED when the cell manager gives none. A comprehensive cube
// ignores occurrence and evicts nothing.
int cube_add(tallix&, tx_cube& cube, const tag_key_view& key, int64_t occurrence) {
    cell_manager& cm = *cube.cell_manager;
    if (cube.mode == SAMPLING_MODE_COMPREHENSIVE) {
        int id = cell_manager_add_cell(cm, key);
        return id >= 0 ? id : TX_ERR_FAILED;
    }
    int evicted = -1;
    int id = cell_manager_add_cell_topk(cm, key, occurrence, &evicted);
    // The values must go before the id can serve another key, or the newcomer would inherit them.
    // This is checked even if the add itself gave no id.
    if (evicted >= 0) {
        for (size_t i = 0; i < cube.valid_metric_arr_len; ++i)
            if (cube.metrics[i]) metric_delete_cell(*cube.metrics[i], evicted);
    }
    return id >= 0 ? id : TX_ERR_FAILED;
}

name_id_map name_id_map_copy(const name_id_map& map) { return map; }

}  // namespace tx

using namespace tx;

TX_API int tallix_register_counter(tallix* instance, const char* metric_name) {
    if (int rc = check_before_register_metric(instance, metric_name, METRIC_TYPE_COUNTER)) return rc;
    return c_guard(int(TX_ERR_FAILED),
                   [&] { return append_metric_to_instance(*instance, metric_counter_new(metric_name)); });
}

TX_API int tallix_cube_add(tallix* instance, int cube_id, const tallix_tag* tags, size_t n_tag, int64_t occurrence) {
    if (instance == nullptr) return TX_ERR_NULL_HANDLE;
    tx_cube* cube = cube_at(*instance, cube_id);
    if (cube == nullptr) return TX_ERR_INVALID_CUBE_ID;
    return c_guard(int(TX_ERR_FAILED), [&] {
        tag_key_view key;
        // The key is a view tied to the instance's key buffer, so it has to be used before another
        // key is built there.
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
            // Refused before any cell is touched. Other counters, and counters in comprehensive
            // cubes, may take negative increments.
            if (increment < 0) return int(TX_ERR_INVALID_PARAM);
            occurrence = increment;
        }
        return record_cell(*instance, cube, metric_id, key, occurrence,
                           [increment](metric&, metric_measure_data& d) {
                               // Added as unsigned because signed overflow is undefined: INT64_MAX
                               // plus 1 becomes INT64_MIN.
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
                // A missing cell, or a cell without a value for this metric, gives null and falls
                // through to the slower path below.
                if (metric_measure_data* d = metric_find_one_cell(*m, cell_manager_find(*cube.cell_manager, key))) {
                    d->counter = value;
                    return int(TX_OK);
                }
            }
        }
        // The container exists from here on, also when the call is then refused;
        // it is stored only once nothing can fail any more.
        container_slot slot(*instance, cube, metric_id, key);
        // Stays valid across install(), which moves the owning pointer and not the metric itself.
        metric& m = slot.get();
        int64_t occurrence = 0;
        if (cube.mode == SAMPLING_MODE_TOPK && metric_id == cube.primary_metric_id) {
            // The primary counter of a top-K cube only moves upwards.
            int64_t old = 0;
            // Only a lookup: a refused set must not create a cell. A cell without a value counts
            // as 0, so a first set to -5 is refused.
            const metric_measure_data* d = metric_find_one_cell(m, cell_manager_find(*cube.cell_manager, key));
            if (d != nullptr) old = d->counter;
            if (value < old) {
                slot.install();
                return int(TX_ERR_INVALID_PARAM);
            }
            // The raise is exact in 64 unsigned bits (value >= old); beyond
            // the occurrence's range it saturates, as the weight does anyway.
            const uint64_t raise = uint64_t(value) - uint64_t(old);
            // The weight is the difference, not the new value: from 10 to 25 it is 15. From
            // INT64_MIN to INT64_MAX the raise is 2^64 - 1, which is cut to INT64_MAX.
            occurrence = raise > uint64_t{INT64_MAX} ? INT64_MAX : int64_t(raise);
        }
        // Runs before install(), so if it throws, a held fork never reaches the cube. An eviction
        // here misses nothing in that fork, as it has no values yet.
        int id = cube_add(*instance, cube, key, occurrence);
        // Comes before the id check, so that the container also stays when the cell is refused.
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
    // Steers later recordings only: the weights that cells already have are not recomputed. No
    // container is needed yet, just a registered counter.
    cube->primary_metric_id = metric_id;
    return TX_OK;
}
