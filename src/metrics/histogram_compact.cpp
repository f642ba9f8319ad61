// Histogram cells: the compact form, its switch to the dense form, and the
// operations that take either.
#include "metrics/histogram_compact.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <memory>
#include <new>

#include "utils/base64.h"
#include "utils/c_api.h"

namespace tx {

namespace {

std::atomic<bool> g_start_dense{false};
std::atomic<uint32_t> g_entry_cap{0};

constexpr uint32_t kFirstCapacity = compact_bucket;
// The compact form's counts add up to at most this (see the header).
constexpr int64_t kMaxCompactTotal = int64_t{1} << 62;

constexpr size_t compact_bytes(uint32_t capacity) noexcept {
    return sizeof(compact_histogram) + size_t{capacity} * (sizeof(uint32_t) + sizeof(int64_t));
}
constexpr size_t dense_bytes(int32_t counts_len) noexcept {
    return sizeof(hdr_histogram) + static_cast<size_t>(counts_len) * sizeof(int64_t);
}
// Entries a table of this capacity takes: seven eighths, so that there is
// always a free entry, at which every lookup of a missing key ends.
constexpr uint32_t max_entries(uint32_t capacity) noexcept { return capacity - capacity / 8; }

// Entries the cell's table may take before it must grow (or turn dense).
uint32_t room_of(const compact_histogram& h) noexcept {
    const uint32_t cap = g_entry_cap.load(std::memory_order_relaxed);
    const uint32_t room = max_entries(h.capacity);
    return cap != 0 && cap < room ? cap : room;
}

// The capacity that holds `needed` entries, or 0 when the table would take
// more than half of the dense histogram (or more entries than the cap for
// tests allows): then the dense form is the one to take.
uint32_t capacity_for(int32_t counts_len, uint32_t needed) noexcept {
    const uint32_t cap = g_entry_cap.load(std::memory_order_relaxed);
    if (cap != 0 && needed > cap) return 0;
    const size_t budget = dense_bytes(counts_len) / 2;
    for (uint32_t c = kFirstCapacity; compact_bytes(c) <= budget; c *= 2)
        if (max_entries(c) >= needed) return c;
    return 0;
}

// A new empty block with the layout of `like` and this capacity, or null.
compact_histogram* compact_alloc(const compact_histogram& like, uint32_t capacity) noexcept {
    try {
        auto block = std::make_unique_for_overwrite<std::byte[]>(compact_bytes(capacity));
        compact_histogram* h = std::construct_at(reinterpret_cast<compact_histogram*>(block.get()), like);
        block.release();
        h->total_count = 0;
        h->n = 0;
        h->capacity = capacity;
        std::fill_n(h->keys(), capacity, 0u);
        return h;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void compact_release(compact_histogram* h) noexcept { std::unique_ptr<std::byte[]> owned(reinterpret_cast<std::byte*>(h)); }

// The entry of a key, or the free entry where it would go.
uint32_t compact_find(const compact_histogram& h, uint32_t key) noexcept {
    uint32_t entry;
    compact_lookup(h, key, &entry);
    return entry;
}

// Adds count to a key's entry, taking a free one when it has none (there is room).
void compact_add(compact_histogram& h, uint32_t key, int64_t count) noexcept {
    const uint32_t i = compact_find(h, key);
    if (h.keys()[i] == 0) {
        h.keys()[i] = key;
        h.counts()[i] = 0;
        ++h.n;
    }
    h.counts()[i] += count;
    h.total_count += count;
}

// HdrHistogram's record of the layout (no counts) for its slot arithmetic.
hdr_histogram layout_of(const compact_histogram& c) noexcept {
    hdr_histogram h{};
    h.TALLIX_HDR_LOWEST_FIELD = c.lowest_trackable_value;
    h.highest_trackable_value = c.highest_trackable_value;
    h.unit_magnitude = c.unit_magnitude;
    h.significant_figures = c.significant_figures;
    h.sub_bucket_half_count_magnitude = c.sub_bucket_half_count_magnitude;
    h.sub_bucket_half_count = int32_t{1} << c.sub_bucket_half_count_magnitude;
    h.sub_bucket_mask = c.sub_bucket_mask;
    h.sub_bucket_count = int32_t{2} << c.sub_bucket_half_count_magnitude;
    h.bucket_count = c.counts_len / h.sub_bucket_half_count - 1;
    h.min_value = std::numeric_limits<int64_t>::max();
    h.max_value = 0;
    h.normalizing_index_offset = 0;
    h.conversion_ratio = 1.0;
    h.counts_len = c.counts_len;
    h.total_count = c.total_count;
    h.counts = nullptr;
    return h;
}

// Calls f(slot, count) for every non-empty slot of the compact form, in no order.
template <typename F>
void for_each_entry(const compact_histogram& c, F&& f) {
    const uint32_t* keys = c.keys();
    const int64_t* counts = c.counts();
    for (uint32_t i = 0; i < c.capacity; ++i)
        if (keys[i] != 0) f(static_cast<int32_t>(keys[i] - 1), counts[i]);
}

int32_t highest_slot(const compact_histogram& c) noexcept {
    int32_t top = 0;
    for_each_entry(c, [&](int32_t slot, int64_t) { top = std::max(top, slot); });
    return top;
}

// HdrHistogram's highest equivalent value, wrapping past 2^63 - 1 as its own
// arithmetic does.
int64_t highest_equivalent(const hdr_histogram& layout, int64_t value) noexcept {
    return static_cast<int64_t>(static_cast<uint64_t>(hdr_next_non_equivalent_value(&layout, value)) - 1);
}

// A dense histogram with the compact form's counts; minimum and maximum as
// hdr_add leaves them when it adds those slots to an empty histogram.
histogram_ptr dense_of(const compact_histogram& c) noexcept {
    histogram_ptr d = histogram_make(c.lowest_trackable_value, c.highest_trackable_value, c.significant_figures);
    if (!d) return nullptr;
    for_each_entry(c, [&](int32_t slot, int64_t count) {
        d->counts[slot] = count;
        const int64_t v = hdr_value_at_index(d.get(), slot);
        if (v != 0 && v < d->min_value) d->min_value = v;
        if (v > d->max_value) d->max_value = v;
    });
    d->total_count = c.total_count;
    return d;
}

bool compact_to_dense(histogram_cell& cell) noexcept {
    histogram_ptr d = dense_of(*cell.compact());
    if (!d) return false;
    compact_release(cell.compact());
    cell = histogram_cell::of(d.release());
    return true;
}

// Makes room for `needed` entries: a larger table, or the dense form when
// that is the one to take. False when memory runs out (cell unchanged).
bool compact_make_room(histogram_cell& cell, uint32_t needed) noexcept {
    const compact_histogram& h = *cell.compact();
    if (needed <= room_of(h)) return true;
    const uint32_t cap = capacity_for(h.counts_len, needed);
    if (cap == 0) return compact_to_dense(cell);
    compact_histogram* g = compact_alloc(h, cap);
    if (g == nullptr) return false;
    for_each_entry(h, [&](int32_t slot, int64_t count) {
        const uint32_t i = compact_find(*g, static_cast<uint32_t>(slot) + 1);
        g->keys()[i] = static_cast<uint32_t>(slot) + 1;
        g->counts()[i] = count;
    });
    g->n = h.n;
    g->total_count = h.total_count;
    compact_release(cell.compact());
    cell = histogram_cell::of(g);
    return true;
}

bool same_layout(const compact_histogram& c, const hdr_histogram& h) noexcept {
    return c.lowest_trackable_value == h.TALLIX_HDR_LOWEST_FIELD &&
           c.highest_trackable_value == h.highest_trackable_value && c.significant_figures == h.significant_figures;
}

// Calls f(slot, count) for every non-empty slot of a cell, in no order.
template <typename F>
void for_each_slot(const histogram_cell& cell, F&& f) {
    if (cell.is_compact()) return for_each_entry(*cell.compact(), f);
    const hdr_histogram& h = *cell.dense();
    for (int32_t i = 0; i < h.counts_len; ++i)
        if (h.counts[i] != 0) f(i, h.counts[i]);
}

// src into a dense dst: hdr_add, for a compact src slot by slot (the order
// of the slots changes nothing of the outcome).
void merge_into_dense(hdr_histogram& dst, const histogram_cell& src) noexcept {
    if (!src.is_compact()) {
        hdr_add(&dst, src.dense());
        return;
    }
    const hdr_histogram layout = layout_of(*src.compact());
    for_each_entry(*src.compact(), [&](int32_t slot, int64_t count) {
        hdr_record_values(&dst, hdr_value_at_index(&layout, slot), count);
    });
}

int merge_into_compact(histogram_cell& dst, const histogram_cell& src) noexcept {
    // What the source holds: its total, and whether its counts are all
    // positive (a dense histogram's can have wrapped after 2^63 values).
    int64_t src_total = 0;
    bool ordinary = true;
    for_each_slot(src, [&](int32_t, int64_t count) {
        if (count < 0 || __builtin_add_overflow(src_total, count, &src_total)) ordinary = false;
    });
    // Read before the destination may move to a larger block.
    const compact_histogram& d = *dst.compact();
    const int32_t dst_len = d.counts_len;
    if (!ordinary || src_total > kMaxCompactTotal - d.total_count) {
        if (!compact_to_dense(dst)) return histogram_merge_no_memory;
        merge_into_dense(*dst.dense(), src);
        return 0;
    }

    // Where each source slot lands: the same slot in the same layout; in
    // another, the slot of its lowest value, or nowhere (dropped) when that
    // lies past the destination's last slot.
    const hdr_histogram src_layout = src.is_compact() ? layout_of(*src.compact()) : *src.dense();
    const hdr_histogram dst_layout = layout_of(d);
    const bool same = same_layout(d, src_layout);
    auto landing = [&](int32_t slot) -> int32_t {
        if (same) return slot;
        const int64_t v = hdr_value_at_index(&src_layout, slot);
        const int32_t s = histogram_slot_of(dst_layout, v);
        return s >= 0 && s < dst_len ? s : -1;
    };

    // Room first, so that nothing fails half-way: the slots the destination
    // does not hold yet (several source slots of another layout may share one).
    uint32_t fresh = 0;
    if (same) {
        for_each_slot(src, [&](int32_t slot, int64_t) {
            if (d.keys()[compact_find(d, static_cast<uint32_t>(slot) + 1)] == 0) ++fresh;
        });
    } else {
        std::vector<int32_t> landed;
        try {
            for_each_slot(src, [&](int32_t slot, int64_t) {
                const int32_t s = landing(slot);
                if (s >= 0 && d.keys()[compact_find(d, static_cast<uint32_t>(s) + 1)] == 0) landed.push_back(s);
            });
        } catch (const std::bad_alloc&) {
            return histogram_merge_no_memory;
        }
        std::sort(landed.begin(), landed.end());
        fresh = static_cast<uint32_t>(std::unique(landed.begin(), landed.end()) - landed.begin());
    }
    const uint64_t needed = uint64_t{d.n} + fresh;
    if (needed > std::numeric_limits<uint32_t>::max() || !compact_make_room(dst, static_cast<uint32_t>(needed)))
        return histogram_merge_no_memory;
    if (!dst.is_compact()) {
        merge_into_dense(*dst.dense(), src);
        return 0;
    }
    compact_histogram& g = *dst.compact();
    for_each_slot(src, [&](int32_t slot, int64_t count) {
        const int32_t s = landing(slot);
        if (s >= 0) compact_add(g, static_cast<uint32_t>(s) + 1, count);
    });
    return 0;
}

int64_t compact_value_at_percentile(const compact_histogram& c, double percentile) noexcept {
    // histogram_value_at_percentile and hdr_value_at_percentile, over the
    // table: the same counts in double, the same slot answers.
    if (c.total_count == 0) return 0;
    if (percentile < 0.0) percentile = 0.0;
    const hdr_histogram layout = layout_of(c);
    const double p = percentile < 100.0 ? percentile : 100.0;
    const double count = p / 100 * static_cast<double>(c.total_count) + 0.5;
    if (count >= 0x1p63 || static_cast<int64_t>(count) >= c.total_count)
        return highest_equivalent(layout, hdr_value_at_index(&layout, highest_slot(c)));
    const int64_t wanted = std::max<int64_t>(static_cast<int64_t>(count), 1);
    // The first slot at which the running count reaches `wanted`: bisection
    // over the slots, each step one pass over the table.
    const uint32_t* keys = c.keys();
    const int64_t* counts = c.counts();
    auto running = [&](int32_t upto) {
        int64_t sum = 0;
        for (uint32_t i = 0; i < c.capacity; ++i)
            if (keys[i] != 0 && static_cast<int32_t>(keys[i] - 1) <= upto) sum += counts[i];
        return sum;
    };
    int32_t lo = 0, hi = highest_slot(c);
    while (lo < hi) {
        const int32_t mid = lo + (hi - lo) / 2;
        if (running(mid) >= wanted)
            hi = mid;
        else
            lo = mid + 1;
    }
    return highest_equivalent(layout, hdr_value_at_index(&layout, lo));
}

std::vector<uint8_t> compact_encode_v2_buf(const compact_histogram& c) {
    // The slots in ascending order, each with the entry that holds it.
    std::vector<uint64_t> order;
    order.reserve(c.n);
    for (uint32_t i = 0; i < c.capacity; ++i)
        if (c.keys()[i] != 0) order.push_back(uint64_t{c.keys()[i] - 1} << 32 | i);
    std::sort(order.begin(), order.end());
    // Per slot at most a run of empty slots before it and its count; an
    // empty histogram writes one run.
    std::vector<uint8_t> buf(histogram_blob_header_size + histogram_blob_trailer_size + 9 * (2 * order.size() + 1));
    uint8_t* const payload = buf.data() + histogram_blob_header_size;
    size_t len = 0;
    uint64_t next = 0;  // the first slot not written
    for (uint64_t e : order) {
        const uint64_t slot = e >> 32;
        if (slot > next) len += histogram_put_payload_value(payload + len, -static_cast<int64_t>(slot - next));
        len += histogram_put_payload_value(payload + len, c.counts()[e & 0xFFFFFFFFu]);
        next = slot + 1;
    }
    if (order.empty()) len += histogram_put_payload_value(payload, -1);
    histogram_put_header(buf.data(), len, layout_of(c));
    buf.resize(histogram_blob_header_size + len + histogram_blob_trailer_size);
    return buf;
}

}  // namespace

void histogram_cells_start_dense(bool on) noexcept { g_start_dense.store(on, std::memory_order_relaxed); }
bool histogram_cells_start_dense() noexcept { return g_start_dense.load(std::memory_order_relaxed); }
void histogram_compact_entry_cap(uint32_t max_entries) noexcept {
    g_entry_cap.store(max_entries, std::memory_order_relaxed);
}

bool histogram_cell_make(histogram_cell* out, int64_t lowest, int64_t highest, int32_t significant_figures) noexcept {
    hdr_histogram_bucket_config cfg{};
    if (!histogram_bucket_config(lowest, highest, significant_figures, &cfg)) return false;
    if (histogram_cells_start_dense() || capacity_for(cfg.counts_len, 1) == 0) {
        histogram_ptr h = histogram_make(lowest, highest, significant_figures);
        if (!h) return false;
        *out = histogram_cell::of(h.release());
        return true;
    }
    compact_histogram like{};
    like.lowest_trackable_value = cfg.lowest_trackable_value;
    like.highest_trackable_value = cfg.highest_trackable_value;
    like.sub_bucket_mask = cfg.sub_bucket_mask;
    like.counts_len = cfg.counts_len;
    like.unit_magnitude = static_cast<uint8_t>(cfg.unit_magnitude);
    like.sub_bucket_half_count_magnitude = static_cast<uint8_t>(cfg.sub_bucket_half_count_magnitude);
    like.significant_figures = static_cast<uint8_t>(cfg.significant_figures);
    compact_histogram* h = compact_alloc(like, kFirstCapacity);
    if (h == nullptr) return false;
    *out = histogram_cell::of(h);
    return true;
}

void histogram_cell_free(histogram_cell& cell) noexcept {
    if (cell.is_compact())
        compact_release(cell.compact());
    else
        hdr_close(cell.dense());
    cell = histogram_cell{};
}

histogram_recorded compact_record_new_slot(histogram_cell& cell, int64_t value, uint32_t key,
                                           uint32_t free_entry) noexcept {
    compact_histogram& h = *cell.compact();
    if (h.n < room_of(h)) {
        h.keys()[free_entry] = key;
        h.counts()[free_entry] = 1;
        ++h.n;
        ++h.total_count;
        return histogram_recorded::yes;
    }
    if (!compact_make_room(cell, h.n + 1)) return histogram_recorded::no_memory;
    return histogram_cell_record(cell, value);  // into the larger table, or the dense form
}

int histogram_cell_merge(histogram_cell& dst, const histogram_cell& src) noexcept {
    if (!dst.is_compact()) {
        merge_into_dense(*dst.dense(), src);
        return 0;
    }
    return merge_into_compact(dst, src);
}

int64_t histogram_cell_value_at_percentile(const histogram_cell& cell, double percentile) noexcept {
    if (!cell.is_compact()) return histogram_value_at_percentile(cell.dense(), percentile);
    return compact_value_at_percentile(*cell.compact(), percentile);
}

int64_t histogram_cell_count_le_value(const histogram_cell& cell, int64_t value) noexcept {
    if (!cell.is_compact()) return histogram_count_le_value(cell.dense(), value);
    const compact_histogram& c = *cell.compact();
    const hdr_histogram layout = layout_of(c);
    int64_t n = 0;
    for_each_entry(c, [&](int32_t slot, int64_t) {
        if (hdr_value_at_index(&layout, slot) <= value) ++n;
    });
    return n;
}

std::vector<uint8_t> histogram_cell_encode_v2_buf(const histogram_cell& cell) {
    if (!cell.is_compact()) return histogram_encode_v2_buf(*cell.dense());
    return compact_encode_v2_buf(*cell.compact());
}

bool histogram_cell_encode_into_b64(const histogram_cell& cell, char** text, size_t* len) noexcept {
    if (!cell.is_compact()) return histogram_encode_into_b64(*cell.dense(), text, len);
    *text = nullptr;
    *len = 0;
    return c_guard(false, [&] {
        const std::vector<uint8_t> record = compact_encode_v2_buf(*cell.compact());
        *text = b64_encode(record.data(), record.size(), len);
        return *text != nullptr;
    });
}

histogram_ptr histogram_cell_to_dense(const histogram_cell& cell) noexcept {
    if (cell.is_compact()) return dense_of(*cell.compact());
    const hdr_histogram& h = *cell.dense();
    histogram_ptr d = histogram_make(h.TALLIX_HDR_LOWEST_FIELD, h.highest_trackable_value, h.significant_figures);
    if (!d) return nullptr;
    std::copy_n(h.counts, h.counts_len, d->counts);
    d->min_value = h.min_value;
    d->max_value = h.max_value;
    d->total_count = h.total_count;
    return d;
}

size_t histogram_cell_bytes(const histogram_cell& cell) noexcept {
    if (cell.is_compact()) return compact_bytes(cell.compact()->capacity);
    return dense_bytes(cell.dense()->counts_len);
}

}  // namespace tx
