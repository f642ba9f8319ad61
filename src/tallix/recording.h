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

// ---- the top-K primary rule

// How a recording moves a counter: a fall, or a rise by an exact amount
// (unbounded by the int64 range, so nothing wraps).
struct counter_rise {
    bool falls;
    uint64_t amount;  // when it rises
};
// An increment rises by itself.
inline counter_rise rise_by(int64_t increment) noexcept { return {increment < 0, uint64_t(increment)}; }
// A set rises from the old value to the new one: exact in 64 unsigned bits when it rises.
inline counter_rise rise_to(int64_t old_value, int64_t value) noexcept {
    return {value < old_value, uint64_t(value) - uint64_t(old_value)};
}
// What a recording of a top-K cube's primary counter gives the cell's weight:
// the counter's rise, saturating at INT64_MAX (the cell map saturates further,
// at 4294967295). The primary counter only rises: a fall is refused (false).
inline bool primary_weight(counter_rise rise, int64_t* weight) noexcept {
    if (rise.falls) return false;
    *weight = rise.amount > uint64_t{INT64_MAX} ? INT64_MAX : int64_t(rise.amount);
    return true;
}

// ---- recording operations
//
// What record_cell does to a cell's value, and what it needs to know of it:
//   int apply(metric&, metric_measure_data&) const: the change (TX_OK, or the code of a value that refuses it);
//   kCounter: a counter operation, which ranks the cells of a top-K cube when it records the primary metric;
//   counter_rise rise(const metric_measure_data* old) const (counters): how the value moves; old is the
//     cell's value, null when it has none;
//   kReadsOld: rise() needs old (record_cell then looks the cell up before adding it);
//   kContainerFirst: the container is created before anything can fail, so that it stays also when the
//     call is refused.

struct recording_op {
    static constexpr bool kCounter = false;
    static constexpr bool kReadsOld = false;
    static constexpr bool kContainerFirst = false;
};

// tallix_counter_incrby: wraps around in two's complement.
struct counter_add : recording_op {
    static constexpr bool kCounter = true;
    int64_t increment;
    explicit counter_add(int64_t n) noexcept : increment(n) {}
    counter_rise rise(const metric_measure_data*) const noexcept { return rise_by(increment); }
    int apply(metric&, metric_measure_data& d) const noexcept {
        d.counter = int64_t(uint64_t(d.counter) + uint64_t(increment));
        return TX_OK;
    }
};

// tallix_counter_set.
struct counter_assign : recording_op {
    static constexpr bool kCounter = true;
    static constexpr bool kReadsOld = true;
    static constexpr bool kContainerFirst = true;
    int64_t value;
    explicit counter_assign(int64_t v) noexcept : value(v) {}
    counter_rise rise(const metric_measure_data* old) const noexcept {
        return rise_to(old != nullptr ? old->counter : 0, value);
    }
    int apply(metric&, metric_measure_data& d) const noexcept {
        d.counter = value;
        return TX_OK;
    }
};

// ---- the write path

// The one path of every recording call, after check_before_add, inlined into
// each (the fast paths keep the key and the container in registers): adds the
// cell (a top-K cube's primary counter gives it the weight of primary_weight;
// any other recording none), makes sure the container holds a value for it
// and applies op to that value. A fall of a top-K cube's primary counter gives
// TX_ERR_INVALID_PARAM and a refused cell TX_ERR_FAILED; neither records
// anything, and neither leaves a new container unless op is kContainerFirst.
// A value the type cannot build gives TX_ERR_FAILED. Throws std::bad_alloc
// with the instance unchanged (a kContainerFirst container aside).
// This form takes the key already built in t.key_buf.
template <typename Op>
[[gnu::always_inline]] inline int record_cell(tallix& t, tx_cube& cube, int metric_id, const tag_key_view& key,
                                              const Op& op) {
    // Whether the recording ranks the cell: a top-K cube's primary counter.
    const bool ranks = Op::kCounter && cube.mode == SAMPLING_MODE_TOPK && metric_id == cube.primary_metric_id;
    int64_t weight = 0;
    if constexpr (Op::kCounter && !Op::kReadsOld) {
        if (ranks && !primary_weight(op.rise(nullptr), &weight)) return TX_ERR_INVALID_PARAM;
    }
    if (cube.mode == SAMPLING_MODE_COMPREHENSIVE) {
        // Existing cell with a value: one lookup, one array access.
        if (metric* m = container_at(cube, metric_id)) {
            int id = cell_manager_find_comprehensive(*cube.cell_manager, key);
            if (metric_measure_data* d = metric_find_one_cell(*m, id)) return op.apply(*m, *d);
        }
    } else if (metric* m = container_at(cube, metric_id);
               m != nullptr && m->info.type == METRIC_TYPE_COUNTER &&
               m->max_n_array_item >= size_t(cell_manager_id_bound(*cube.cell_manager))) {
        // Top-K cube whose counter container already has room for every id
        // the add can return: the add is the only step that can fail or
        // throw, and a new counter (0) is stored without allocating.
        if constexpr (Op::kCounter && Op::kReadsOld) {
            if (ranks) {
                const metric_measure_data* old = metric_find_one_cell(*m, cell_manager_find(*cube.cell_manager, key));
                if (!primary_weight(op.rise(old), &weight)) return TX_ERR_INVALID_PARAM;
            }
        }
        int id = cube_add(t, cube, key, weight);
        if (id < 0) return TX_ERR_FAILED;
        metric_measure_data* d = metric_find_one_cell(*m, id);
        if (d == nullptr) {
            metric_measure_data zero;
            zero.counter = 0;
            metric_add_one_cell(*m, id, zero);
            d = &m->data_array[size_t(id)];
        }
        return op.apply(*m, *d);
    }
    container_slot slot(t, cube, metric_id, key);
    metric& m = slot.get();
    // On a refusal: a kContainerFirst container stays.
    auto refuse = [&slot](int rc) {
        if constexpr (Op::kContainerFirst) slot.install();
        return rc;
    };
    if constexpr (Op::kCounter && Op::kReadsOld) {
        if (ranks) {
            const metric_measure_data* old = metric_find_one_cell(m, cell_manager_find(*cube.cell_manager, key));
            if (!primary_weight(op.rise(old), &weight)) return refuse(TX_ERR_INVALID_PARAM);
        }
    }
    // The value is built before the cell is added, so that a failure changes nothing.
    metric_measure_data fresh;
    if (!m.scheme->new_(&fresh, m.info.paras.get())) return refuse(TX_ERR_FAILED);
    // Released unless stored, also when cube_add throws.
    struct fresh_guard {
        const metric_scheme* scheme;
        metric_measure_data* value;
        bool stored = false;
        ~fresh_guard() {
            if (!stored) scheme->del(value);
        }
    } guard{m.scheme, &fresh};
    int id = cube_add(t, cube, key, weight);
    if (id < 0) return refuse(TX_ERR_FAILED);
    metric_measure_data* d = metric_find_one_cell(m, id);
    slot.install();
    if (d == nullptr) {
        metric_add_one_cell(m, id, fresh);  // room reserved: does not allocate
        guard.stored = true;
        d = &m.data_array[size_t(id)];
    }
    return op.apply(m, *d);
}

// This form builds the key of the caller's tags in t.key_buf, checking them
// in the same pass (one pass over the strings): TX_ERR_INVALID_TAG for bad
// tags.
template <typename Op>
[[gnu::always_inline]] inline int record_cell(tallix& t, tx_cube& cube, int metric_id, const tallix_tag* tags,
                                              size_t n_tag, const Op& op) {
    tag_key_view key;
    if (!t.key_buf.build_inline<true>(tags, n_tag, &key)) return TX_ERR_INVALID_TAG;
    return record_cell(t, cube, metric_id, key, op);
}

}  // namespace tx
