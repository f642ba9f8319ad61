/*
 * Keeps one metric's values in an array indexed by cell id, beside a bitmap that tells which
 * entries are live. Array entries stay uninitialised until a value is stored, so the bitmap has to
 * be consulted before an entry is read or released. Values are built, merged and copied through
 * the table row chosen by info.type, while growth, presence and ownership are handled here. A new
 * value is built in a local and then stored bit for bit, which hands whatever it owns to the
 * container.
 */
#include "metrics/metric.h"

#include <algorithm>
#include <cassert>
#include <cstring>
#include <new>

namespace tx {

// ---- the counter row

bool metric_scheme_counter_new(metric_measure_data* out, const metric_parameter*) noexcept {
    out->counter = 0;
    return true;
}
void metric_scheme_counter_free(metric_measure_data*) noexcept {}
int metric_scheme_counter_merge(metric_measure_data* dst, const metric_measure_data* src) noexcept {
    // The sum is taken in uint64_t so that overflow wraps, INT64_MAX plus 1 giving INT64_MIN; the
    // signed addition would be undefined.
    dst->counter = int64_t(uint64_t(dst->counter) + uint64_t(src->counter));
    return 0;
}
int metric_scheme_counter_copy(metric_measure_data* dst, const metric_measure_data* src) noexcept {
    dst->counter = src->counter;
    return 0;
}

// Rows must stand in the order of the metric_type values, because make_container picks one by
// indexing with info.type.
const metric_scheme g_metric_scheme_table[3] = {
    {metric_scheme_counter_new, metric_scheme_counter_free, metric_scheme_counter_merge,
     metric_scheme_counter_copy},
    {metric_scheme_hll_new, metric_scheme_hll_free, metric_scheme_hll_merge, metric_scheme_hll_copy},
    {metric_scheme_histogram_new, metric_scheme_histogram_free, metric_scheme_histogram_merge,
     metric_scheme_histogram_copy},
};

// ---- the container

namespace {

// Each container owns its own block, so a fork or copy can outlive its source. Copying the union
// carries over whichever member is in use.
std::unique_ptr<metric_parameter> copy_parameters(const metric_parameter* p) {
    return p != nullptr ? std::make_unique<metric_parameter>(*p) : nullptr;
}

// A container with its description and an empty array of the given capacity.
std::unique_ptr<metric> make_container(const metric_info& info, size_t capacity) {
    auto m = std::make_unique<metric>();
    m->info.id = info.id;
    m->info.name = info.name;
    m->info.paras = copy_parameters(info.paras.get());
    m->info.type = info.type;
    m->scheme = &g_metric_scheme_table[info.type];
    m->data_array = std::make_unique_for_overwrite<metric_measure_data[]>(capacity);
    // Unlike the array above, the bitmap is zeroed, so every cell starts out absent; 1024 cells
    // take 16 words.
    m->present = std::make_unique<uint64_t[]>(metric_present_words(capacity));
    m->max_n_array_item = capacity;
    return m;
}

// Stopping at n_array_item is enough, since no presence bit is set at or beyond it. The bits stay
// set, so the caller must clear them or discard the container, or the values would be released
// twice.
void release_values(metric& m) noexcept {
    if (m.info.type == METRIC_TYPE_COUNTER) return;  // counters own nothing
    for (size_t i = 0; i < m.n_array_item; ++i)
        if (metric_present(m, i)) m.scheme->del(&m.data_array[i]);
}

}  // namespace

metric::~metric() {
    // present is still null when make_container throws before allocating the bitmap; no value can
    // exist then.
    if (present) release_values(*this);
}

std::unique_ptr<metric> metric_new(std::string_view name, metric_type type,
                                   std::unique_ptr<metric_parameter> para) {
    assert(type >= METRIC_TYPE_COUNTER && type <= METRIC_TYPE_HISTOGRAM);
    metric_info info;
    info.name.assign(name);
    info.type = type;
    auto m = make_container(info, kMetricInitialCells);
    // info.paras was null above, so make_container had nothing to copy, and the caller's block is
    // moved in rather than duplicated.
    m->info.paras = std::move(para);
    return m;
}

void metric_reset(metric& m) noexcept {
    release_values(m);
    // Runs after the release, which reads these bits, and before the count it depends on is
    // zeroed. With 65 items two words are cleared; later words are already zero.
    std::fill_n(m.present.get(), metric_present_words(m.n_array_item), uint64_t{0});
    m.n_array_item = 0;
}

std::unique_ptr<metric> metric_fork(const metric& src) { return make_container(src.info, src.max_n_array_item); }

std::unique_ptr<metric> metric_copy(const metric& src) {
    auto m = metric_fork(src);
    for (size_t i = 0; i < src.n_array_item; ++i) {
        if (!metric_present(src, i)) continue;
        metric_measure_data d;
        if (!src.scheme->new_(&d, src.info.paras.get())) throw std::bad_alloc();
        // A sketch of another precision than the container's is rebuilt by
        // the copy, which can fail: the copy then fails as a whole.
        if (src.scheme->copy(&d, &src.data_array[i]) != 0) {
            // m does not own d yet, so its destructor would not release it.
            src.scheme->del(&d);
            throw std::bad_alloc();
        }
        m->data_array[i] = d;
        metric_set_present(*m, i);
        // Raised with each stored cell, so that if a later one throws, m's destructor releases
        // those already copied.
        m->n_array_item = i + 1;
    }
    // The source's count can lie beyond its last live cell, as deleting a cell does not lower it.
    m->n_array_item = src.n_array_item;
    return m;
}

void metric_reserve(metric& m, size_t n) {
    if (n <= m.max_n_array_item) return;
    // Starting from at least 1 lets the doubling make progress from a capacity of 0. From 1024, a
    // request for 3000 ends at 4096.
    size_t cap = std::max<size_t>(m.max_n_array_item, 1);
    while (cap < n) cap *= 2;
    // Both allocations come before any change to m, so a throw leaves it intact.
    auto data = std::make_unique_for_overwrite<metric_measure_data[]>(cap);
    auto present = std::make_unique<uint64_t[]>(metric_present_words(cap));
    // Owned pointers move by plain copy, and freeing the old array releases none of them. Pointers
    // into the old array, such as those from metric_find_one_cell, dangle after growth.
    std::copy_n(m.data_array.get(), m.n_array_item, data.get());
    std::copy_n(m.present.get(), metric_present_words(m.n_array_item), present.get());
    m.data_array = std::move(data);
    m.present = std::move(present);
    m.max_n_array_item = cap;
}

void metric_add_one_cell(metric& m, int32_t cell_id, const metric_measure_data& value) {
    assert(cell_id >= 0);
    size_t i = size_t(cell_id);
    // Must precede the presence test, which would otherwise read past the bitmap for an id beyond
    // the capacity.
    metric_reserve(m, i + 1);
    assert(!metric_present(m, i) && "pthis->data_array[id] == NULL");
    m.data_array[i] = value;
    metric_set_present(m, i);
    if (i + 1 > m.n_array_item) m.n_array_item = i + 1;
}

metric_measure_data* metric_new_cell(metric& m, int32_t cell_id) {
    metric_reserve(m, size_t(cell_id) + 1);  // before building, so that nothing leaks on failure
    metric_measure_data d;
    if (!m.scheme->new_(&d, m.info.paras.get())) return nullptr;
    // Cannot throw, because the capacity is already there and the inner reserve returns at once.
    metric_add_one_cell(m, cell_id, d);
    return &m.data_array[size_t(cell_id)];
}

void metric_delete_cell(metric& m, int32_t cell_id) noexcept {
    metric_measure_data* d = metric_find_one_cell(m, cell_id);
    if (d == nullptr) return;
    m.scheme->del(d);
    // Without this the released value would still look live and be released again on reset or
    // destruction.
    metric_clear_present(m, size_t(cell_id));
}

int metric_merge_or_copy_cell(metric& dest, const metric& src, int32_t dest_cell_id, int32_t src_cell_id) {
    const metric_measure_data* s = metric_find_one_cell(src, src_cell_id);
    if (s == nullptr) return 1;
    if (metric_measure_data* d = metric_find_one_cell(dest, dest_cell_id)) {
        const int rc = dest.scheme->merge(d, s);
        if (rc == kMergeNoMemory) throw std::bad_alloc();
        return rc;
    }
    // Growing first means metric_add_one_cell below cannot throw and leak fresh.
    metric_reserve(dest, size_t(dest_cell_id) + 1);
    // The source's parameters built the source's value, so only memory can
    // be missing here: that fails the merge rather than dropping the value.
    metric_measure_data fresh;
    if (!src.scheme->new_(&fresh, src.info.paras.get())) throw std::bad_alloc();
    if (dest.scheme->copy(&fresh, s) != 0) {
        dest.scheme->del(&fresh);
        throw std::bad_alloc();
    }
    metric_add_one_cell(dest, dest_cell_id, fresh);
    return 0;
}

std::vector<int32_t> metric_get_cell_ids(const metric& m) {
    std::vector<int32_t> ids;
    for (size_t i = 0; i < m.n_array_item; ++i)
        if (metric_present(m, i)) ids.push_back(int32_t(i));
    return ids;
}

bool metric_get_plain_blob(const metric& m, int32_t cell_id, char** blob, size_t* blob_size) noexcept {
    *blob = nullptr;
    *blob_size = 0;
    const metric_measure_data* d = metric_find_one_cell(m, cell_id);
    if (d == nullptr) return true;
    switch (m.info.type) {
        case METRIC_TYPE_HLL:
            return metric_hll_blob(d, blob, blob_size);
        case METRIC_TYPE_HISTOGRAM:
            return metric_histogram_blob(d, blob, blob_size);
        // Counters have no blob form, so they report success with null and 0, just like an absent
        // cell.
        default:
            return true;
    }
}

std::unique_ptr<metric_parameter> construct_parameters(metric_type type, int precision) {
    assert(type == METRIC_TYPE_HLL && "0");
    (void)type;
    auto p = std::make_unique<metric_parameter>();
    // The cast keeps the value modulo 256, so 270 would be stored as 14.
    p->hll.precision = uint8_t(precision);
    return p;
}

std::unique_ptr<metric_parameter> construct_parameters(metric_type type, int64_t lowest_trackable_value,
                                                       int64_t highest_trackable_value,
                                                       int32_t significant_figures) {
    assert(type == METRIC_TYPE_HISTOGRAM && "0");
    (void)type;
    // The values are stored as given; whether they can form a histogram is decided when new_
    // builds a cell's value.
    auto p = std::make_unique<metric_parameter>();
    p->hdr.lowest_trackable_value = lowest_trackable_value;
    p->hdr.highest_trackable_value = highest_trackable_value;
    p->hdr.significant_figures = significant_figures;
    return p;
}

}  // namespace tx
