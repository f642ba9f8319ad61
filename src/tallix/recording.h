// The write path of the instance: the validation of every recording call,
// the cell step (a key becomes a cell id; top-K cubes rank it and evict), and
// record_cell, the one path by which every recording reaches a value. Inline,
// as it runs on every recording call; recording.cpp holds its out-of-line
// parts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "tags/compound_key_build.h"
#include "tallix/instance.h"

namespace tx {

// Validation of every recording call: TX_ERR_NULL_HANDLE, TX_ERR_INVALID_CUBE_ID,
// TX_ERR_INVALID_METRIC_ID (unregistered or another type), or 0. Inline, as
// it runs on every recording call of every metric type.
inline int check_before_add(const tallix* t, int cube_id, int metric_id, metric_type type) noexcept {
    if (t == nullptr) return TX_ERR_NULL_HANDLE;
    if (cube_at(*t, cube_id) == nullptr) return TX_ERR_INVALID_CUBE_ID;
    const metric* master = master_at(*t, metric_id);
    if (master == nullptr || master->info.type != type) return TX_ERR_INVALID_METRIC_ID;
    return 0;
}

// ---- cells

// The cell of a (validated) key in a cube, creating it when the cube allows;
// top-K cubes take occurrence as weight (saturating at 4294967295) and an
// evicted cell loses its value in every container. Returns the cell id or TX_ERR_FAILED.
int cube_add(tallix& t, tx_cube& cube, const tag_key_view& key, int64_t occurrence);
// A container to record into, prepared so that recording cannot fail half-way:
// the cube's existing container, or a fork of the master held aside until
// install(); both reserved for the cell id that an add of the key can return,
// so that a key whose cell exists never grows the container.
class container_slot {
public:
    // Throws std::bad_alloc with the instance unchanged.
    container_slot(tallix& t, tx_cube& cube, int metric_id, const tag_key_view& key);
    metric& get() noexcept { return *m_; }
    // Stores a held fork in the cube (no allocation: room was made beforehand).
    void install() noexcept;

private:
    tx_cube& cube_;
    int metric_id_;
    metric* m_;
    std::unique_ptr<metric> pending_;
};

// The shared recording path, after check_before_add: adds the cell (with
// occurrence as its top-K weight), makes sure the container holds a value for
// it and calls fn(metric&, metric_measure_data&) -> int on that value. A value
// the type cannot build gives TX_ERR_FAILED. A refused cell gives TX_ERR_FAILED
// and creates no container. Throws std::bad_alloc with the instance unchanged.
// This form takes the key already built in t.key_buf.
template <typename Fn>
int record_cell(tallix& t, tx_cube& cube, int metric_id, const tag_key_view& key, int64_t occurrence, Fn&& fn) {
    if (cube.mode == SAMPLING_MODE_COMPREHENSIVE) {
        // Existing cell with a value: one lookup, one array access.
        if (metric* m = container_at(cube, metric_id)) {
            int id = cell_manager_find_comprehensive(*cube.cell_manager, key);
            if (metric_measure_data* d = metric_find_one_cell(*m, id)) return fn(*m, *d);
        }
    } else if (metric* m = container_at(cube, metric_id);
               m != nullptr && m->info.type == METRIC_TYPE_COUNTER &&
               m->max_n_array_item >= size_t(cell_manager_id_bound(*cube.cell_manager))) {
        // Top-K cube whose counter container already has room for every id
        // the add can return: the add is the only step that can fail or
        // throw, and a new counter (0) is stored without allocating.
        int id = cube_add(t, cube, key, occurrence);
        if (id < 0) return TX_ERR_FAILED;
        metric_measure_data* d = metric_find_one_cell(*m, id);
        if (d == nullptr) {
            metric_measure_data zero;
            zero.counter = 0;
            metric_add_one_cell(*m, id, zero);
            d = &m->data_array[size_t(id)];
        }
        return fn(*m, *d);
    }
    container_slot slot(t, cube, metric_id, key);
    metric& m = slot.get();
    // The value is built before the cell is added, so that a failure changes nothing.
    metric_measure_data fresh;
    if (!m.scheme->new_(&fresh, m.info.paras.get())) return TX_ERR_FAILED;
    // Released unless stored, also when cube_add throws.
    struct fresh_guard {
        const metric_scheme* scheme;
        metric_measure_data* value;
        bool stored = false;
        ~fresh_guard() {
            if (!stored) scheme->del(value);
        }
    } guard{m.scheme, &fresh};
    int id = cube_add(t, cube, key, occurrence);
    if (id < 0) return TX_ERR_FAILED;
    metric_measure_data* d = metric_find_one_cell(m, id);
    slot.install();
    if (d == nullptr) {
        metric_add_one_cell(m, id, fresh);  // room reserved: does not allocate
        guard.stored = true;
        d = &m.data_array[size_t(id)];
    }
    return fn(m, *d);
}

// This form builds the key of the caller's tags in t.key_buf, checking them
// in the same pass (one pass over the strings): TX_ERR_INVALID_TAG for bad
// tags. Its callers include tags/compound_key_build.h, the inline builder.
template <typename Fn>
int record_cell(tallix& t, tx_cube& cube, int metric_id, const tallix_tag* tags, size_t n_tag,
                int64_t occurrence, Fn&& fn) {
    tag_key_view key;
    if (!t.key_buf.build_inline<true>(tags, n_tag, &key)) return TX_ERR_INVALID_TAG;
    return record_cell(t, cube, metric_id, key, occurrence, static_cast<Fn&&>(fn));
}

}  // namespace tx
