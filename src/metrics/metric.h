// The metric container: the values of one metric for the cells of one cube,
// in an array indexed directly by cell id, with one presence bit per cell.
// The same record is the metric master of an instance (name, type and
// parameters, never any cell). Everything that depends on the metric type
// goes through the operation table g_metric_scheme_table.
//
// Operations that can allocate throw std::bad_alloc and leave the container
// as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/metric_types.h"
#include "tallix/tallix.h"

namespace tx {

// The operation table, indexed by metric_type.
extern const metric_scheme g_metric_scheme_table[3];

struct metric_info {
    int32_t id = -1;  // carried over unchanged by fork and copy
    std::string name;
    std::unique_ptr<metric_parameter> paras;  // null for counters
    metric_type type = METRIC_TYPE_COUNTER;
};

struct metric {
    metric() = default;
    ~metric();  // releases every value through the table's del
    metric(const metric&) = delete;
    metric& operator=(const metric&) = delete;

    const metric_scheme* scheme = nullptr;  // the row of info.type
    metric_info info;
    std::unique_ptr<metric_measure_data[]> data_array;  // max_n_array_item entries
    // Bit i (of word i / 64) is set where cell i holds a value. A bitmap
    // rather than a byte per cell: recording into one of many cells tests it,
    // and at an eighth of the size it stays in the caches.
    std::unique_ptr<uint64_t[]> present;
    size_t max_n_array_item = 0;  // capacity; 1024 when new, only ever doubles
    size_t n_array_item = 0;      // one past the highest cell id stored since creation or reset
};

constexpr size_t kMetricInitialCells = 1024;

// Words of a presence bitmap for n cells.
constexpr size_t metric_present_words(size_t n) noexcept { return (n + 63) / 64; }
// Whether cell i (below the capacity) holds a value.
inline bool metric_present(const metric& m, size_t i) noexcept { return (m.present[i / 64] >> (i % 64)) & 1u; }
inline void metric_set_present(metric& m, size_t i) noexcept { m.present[i / 64] |= uint64_t{1} << (i % 64); }
inline void metric_clear_present(metric& m, size_t i) noexcept { m.present[i / 64] &= ~(uint64_t{1} << (i % 64)); }

// New container without cells; takes over para (null for counters).
std::unique_ptr<metric> metric_new(std::string_view name, metric_type type,
                                   std::unique_ptr<metric_parameter> para);
// New counter master.
inline std::unique_ptr<metric> metric_counter_new(std::string_view name) {
    return metric_new(name, METRIC_TYPE_COUNTER, nullptr);
}
// Drops every value; name, type, parameters and capacity stay.
void metric_reset(metric& m) noexcept;
// Empty copy: same name, type, parameters, id and capacity; no cells.
std::unique_ptr<metric> metric_fork(const metric& src);
// Deep copy, every cell rebuilt at the same id.
std::unique_ptr<metric> metric_copy(const metric& src);

// The cell's value, or null (every negative id and every id beyond the capacity included).
inline metric_measure_data* metric_find_one_cell(metric& m, int32_t cell_id) noexcept {
    size_t i = size_t(int64_t(cell_id));
    return i < m.max_n_array_item && metric_present(m, i) ? &m.data_array[i] : nullptr;
}
inline const metric_measure_data* metric_find_one_cell(const metric& m, int32_t cell_id) noexcept {
    size_t i = size_t(int64_t(cell_id));
    return i < m.max_n_array_item && metric_present(m, i) ? &m.data_array[i] : nullptr;
}
// Grows the capacity (by doubling) until it is at least n.
void metric_reserve(metric& m, size_t n);
// Stores a value at an empty cell (cell_id >= 0), growing the array.
void metric_add_one_cell(metric& m, int32_t cell_id, const metric_measure_data& value);
// Slow half of metric_find_or_new_cell: builds the value with the table's new_.
metric_measure_data* metric_new_cell(metric& m, int32_t cell_id);
// The cell's value, created when absent; null when the type cannot build one.
inline metric_measure_data* metric_find_or_new_cell(metric& m, int32_t cell_id) {
    if (metric_measure_data* d = metric_find_one_cell(m, cell_id)) return d;
    return metric_new_cell(m, cell_id);
}
// Releases the cell's value, if any; n_array_item stays.
void metric_delete_cell(metric& m, int32_t cell_id) noexcept;
// Folds src's cell into dest's: 1 when src has no value there, else the
// merge result, or 0 when dest's cell had to be built (with src's
// parameters). Throws std::bad_alloc with dest unchanged when that value
// cannot be built or the merge runs out of memory.
int metric_merge_or_copy_cell(metric& dest, const metric& src, int32_t dest_cell_id, int32_t src_cell_id);
// metric_merge_or_copy_cell with the common case of a merge inline: two
// counters whose cells both hold a value add up.
inline int metric_merge_cell(metric& dest, const metric& src, int32_t dest_cell_id, int32_t src_cell_id) {
    if (dest.info.type == METRIC_TYPE_COUNTER && src.info.type == METRIC_TYPE_COUNTER) {
        const metric_measure_data* s = metric_find_one_cell(src, src_cell_id);
        if (s == nullptr) return 1;
        if (metric_measure_data* d = metric_find_one_cell(dest, dest_cell_id)) {
            d->counter = int64_t(uint64_t(d->counter) + uint64_t(s->counter));
            return 0;
        }
    }
    return metric_merge_or_copy_cell(dest, src, dest_cell_id, src_cell_id);
}
// Ids of the cells holding a value, ascending.
std::vector<int32_t> metric_get_cell_ids(const metric& m);
// The cell's value as C-allocated Base64 text (HLL and histogram metrics);
// null and 0 when the cell has no value or the text cannot be produced. False
// only in the second case (no memory for the text).
bool metric_get_plain_blob(const metric& m, int32_t cell_id, char** blob, size_t* blob_size) noexcept;

inline const char* metric_get_name(const metric& m) noexcept { return m.info.name.c_str(); }
inline metric_type metric_get_type(const metric& m) noexcept { return m.info.type; }

// Parameter block of an HLL metric: the low 8 bits of precision.
std::unique_ptr<metric_parameter> construct_parameters(metric_type type, int precision);
// Parameter block of a histogram metric.
std::unique_ptr<metric_parameter> construct_parameters(metric_type type, int64_t lowest_trackable_value,
                                                       int64_t highest_trackable_value,
                                                       int32_t significant_figures);

// ---- counters: increments wrap around in two's complement, sets assign.
inline void metric_counter_incrby(metric& m, int32_t cell_id, int64_t increment) {
    metric_measure_data* d = metric_find_or_new_cell(m, cell_id);
    d->counter = int64_t(uint64_t(d->counter) + uint64_t(increment));
}
inline int metric_counter_set(metric& m, int32_t cell_id, int64_t value) {
    metric_find_or_new_cell(m, cell_id)->counter = value;
    return 0;
}
// 0 and the value, or -1 and 0 when the cell has no value.
inline int metric_counter_get(const metric& m, int32_t cell_id, int64_t* value) noexcept {
    const metric_measure_data* d = metric_find_one_cell(m, cell_id);
    *value = d != nullptr ? d->counter : 0;
    return d != nullptr ? 0 : -1;
}

}  // namespace tx
