#include "tags/heavy_keeper.h"
#include "tags/heavy_keeper_update.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tx {

using namespace hk_update;

namespace {

size_t bucket_total(const heavy_keeper_options& p) noexcept {
    return static_cast<size_t>(p.array_num) * static_cast<size_t>(p.max_bucket_num);
}

std::unique_ptr<Bucket[]> new_sketch(const heavy_keeper_options& p) {
    return std::make_unique<Bucket[]>(bucket_total(p));  // zeroed
}

struct key_hashes {
    fnv1a_triple fused;
    uint32_t fp() const noexcept { return fused.h[0]; }
};

inline key_hashes hashes_of(const tag_key_view& tag) noexcept { return {row_hashes(tag.bytes, tag.len)}; }

// Column of the tag in row j.
inline uint32_t map_flow_id_hash_to_bucket(const tag_key_view& tag, const key_hashes& kh, int row,
                                           uint64_t magic, uint32_t w) noexcept {
    const uint32_t h = row < kFusedRows ? kh.fused.h[row]
                                        : fnv1a_hash(tag.bytes, tag.len, static_cast<uint32_t>(row));
    return fast_mod(h, magic, w);
}

// The thresholds of heavy_keeper::decay_thresholds for the default base:
// each found by bisection over the draws 0 .. RAND_MAX, with the power and
// the quotient computed as the decision computes them.
const uint32_t* default_decay_thresholds() noexcept {
    static const auto table = [] {
        std::array<uint32_t, kMaxDecayExponent + 1> t{};
        for (int k = 0; k <= kMaxDecayExponent; ++k) {
            const double p = std::pow(kDefaultDecayBase, -static_cast<double>(k));
            uint64_t lo = 0, hi = uint64_t{RAND_MAX} + 1;  // decays below lo, not at hi (or hi is past RAND_MAX)
            while (lo < hi) {
                const uint64_t mid = lo + (hi - lo) / 2;
                if (p > static_cast<double>(mid) / static_cast<double>(RAND_MAX))
                    lo = mid + 1;
                else
                    hi = mid;
            }
            t[size_t(k)] = static_cast<uint32_t>(lo);
        }
        return t;
    }();
    return table.data();
}

const uint32_t* decay_thresholds_for(const heavy_keeper_options& p) noexcept {
    return p.decay_exp_rate == kDefaultDecayBase ? default_decay_thresholds() : nullptr;
}

// The largest count of the tag's buckets that carry its fingerprint; kh are
// the tag's hashes.
uint32_t find_maxv_in_buckets(const Bucket* buckets, const heavy_keeper_options& p,
                              const tag_key_view& tag, const key_hashes& kh) noexcept {
    const uint32_t fp = kh.fp();
    const uint32_t w = static_cast<uint32_t>(p.max_bucket_num);
    const uint64_t magic = column_magic_of(w);
    uint32_t maxv = 0;
    for (int j = 0; j < p.array_num; ++j) {
        const Bucket& b = buckets[static_cast<size_t>(j) * w + map_flow_id_hash_to_bucket(tag, kh, j, magic, w)];
        if (b.finger_print == fp) maxv = my_max(maxv, b.count);
    }
    return maxv;
}

uint32_t find_maxv_in_buckets(const Bucket* buckets, const heavy_keeper_options& p,
                              const tag_key_view& tag) noexcept {
    return find_maxv_in_buckets(buckets, p, tag, hashes_of(tag));
}

// Equal fingerprints add up; otherwise the larger count stays (dest on ties).
// Without branches, so that the loop runs several buckets at a time.
void heavy_keeper_merge_sketch(Bucket* dest, const Bucket* src, size_t n) noexcept {
    for (size_t i = 0; i < n; ++i) {
        const uint32_t dfp = dest[i].finger_print, sfp = src[i].finger_print;
        const uint32_t dc = dest[i].count, sc = src[i].count;
        const bool same = dfp == sfp;
        const bool take = !same && dc < sc;
        const uint32_t sum = dc > ~sc ? 0xFFFFFFFFu : dc + sc;
        dest[i].finger_print = take ? sfp : dfp;
        dest[i].count = same ? sum : (take ? sc : dc);
    }
}

}  // namespace

heavy_keeper_options params_set_to_default(int K) noexcept {
    heavy_keeper_options p;
    const int k = std::min(std::max(K, 1), 1000);
    const double L = std::log(static_cast<double>(k)) / 2.3;
    p.array_num = L < 3.0 ? 3 : static_cast<int>(L);
    p.decay_exp_rate = kDefaultDecayBase;
    const int m = static_cast<int>((k * L) * 2);
    if (m < 150) {
        p.max_bucket_num = 150;
    } else if (m > 600) {
        p.max_bucket_num = m / 4 + 450;
    } else {
        p.max_bucket_num = m;
    }
    return p;
}

std::unique_ptr<heavy_keeper> heavy_keeper_new(int K, const heavy_keeper_options& params) {
    auto hk = std::make_unique<heavy_keeper>();
    hk->K = std::max(K, 1);
    hk->params = params;
    hk->params.array_num = std::max(params.array_num, 1);
    hk->params.max_bucket_num = std::max(params.max_bucket_num, 1);
    hk->column_magic = column_magic_of(static_cast<uint32_t>(hk->params.max_bucket_num));
    hk->decay_thresholds = decay_thresholds_for(hk->params);
    hk->sketch = new_sketch(hk->params);
    hk->row_scratch = std::make_unique<heavy_keeper::pending_bucket[]>(static_cast<size_t>(hk->params.array_num));
    hk->top_K_heap = sorted_set_new(hk->K);
    return hk;
}

std::unique_ptr<heavy_keeper> heavy_keeper_with_data_new(int max_query_num) {
    return heavy_keeper_new(max_query_num, params_set_to_default(max_query_num));
}

void heavy_keeper_reset(heavy_keeper& hk) noexcept {
    std::memset(static_cast<void*>(hk.sketch.get()), 0, bucket_total(hk.params) * sizeof(Bucket));
    sorted_set_reset(*hk.top_K_heap);
}

std::unique_ptr<heavy_keeper> heavy_keeper_copy(const heavy_keeper& hk) {
    auto copy = std::make_unique<heavy_keeper>();
    copy->K = hk.K;
    copy->params = hk.params;
    copy->column_magic = hk.column_magic;
    copy->decay_thresholds = hk.decay_thresholds;
    copy->sketch = std::make_unique_for_overwrite<Bucket[]>(bucket_total(hk.params));
    copy->row_scratch = std::make_unique<heavy_keeper::pending_bucket[]>(static_cast<size_t>(hk.params.array_num));
    std::memcpy(static_cast<void*>(copy->sketch.get()), hk.sketch.get(),
                bucket_total(hk.params) * sizeof(Bucket));
    copy->top_K_heap = sorted_set_copy(*hk.top_K_heap);
    return copy;
}

namespace {

// Every update but that of a living member by a positive weight: a newcomer,
// a dying entry, or weight 0. Kept out of line so that the member path stays
// small. The rows' new contents are worked out aside, and the sketch changes
// only once the set (which may fail to allocate a newcomer) has changed;
// a key that the set does not take (the common case) writes them back at
// once.
__attribute__((noinline)) int add_to_sketch(heavy_keeper& hk, heap_entry* e, const tag_key_view& tag,
                                            uint32_t count, int cell_id, int* popped_id_out,
                                            int* member_cell_id_out, const heavy_keeper_admit_hook* admit,
                                            heap_entry** member_out) {
    sorted_set& set = *hk.top_K_heap;
    const bool living = e != nullptr && !sorted_set_entry_dying(e);
    bool try_insert = false;
    uint32_t insert_count = 0;
    uint32_t maxv = 0;
    key_hashes kh{};
    bool have_kh = false;
    const int rows = hk.params.array_num;
    // The default shape stages its rows here, others in hk.row_scratch.
    heavy_keeper::pending_bucket fused[kFusedRows];
    heavy_keeper::pending_bucket* const pending = rows == kFusedRows ? fused : hk.row_scratch.get();
    auto write_rows = [&]() noexcept {
        if (rows == kFusedRows) {
            hk.sketch[fused[0].slot] = fused[0].bucket;
            hk.sketch[fused[1].slot] = fused[1].bucket;
            hk.sketch[fused[2].slot] = fused[2].bucket;
        } else {
            for (int j = 0; j < rows; ++j) hk.sketch[pending[j].slot] = pending[j].bucket;
        }
    };

    if (count == 0) {
        // Weight 0 leaves the buckets alone; it can only fill a free place.
        try_insert = !living && sorted_set_cardinality(set) < hk.K;
    } else {
        const uint32_t n_min = sorted_set_get_min_count(set);
        // An entry found for the tag (living or dying) holds the tag's own key.
        kh = e != nullptr ? key_hashes{e->value.hashes} : hashes_of(tag);
        have_kh = true;
        const uint32_t fp = kh.fp();
        const uint32_t w = static_cast<uint32_t>(hk.params.max_bucket_num);
        const uint64_t magic = hk.column_magic;
        auto stage = [&](int j, uint32_t column) noexcept {
            heavy_keeper::pending_bucket& p = pending[j];
            p.slot = static_cast<size_t>(j) * w + column;
            p.bucket = hk.sketch[p.slot];
            update_bucket(hk, p.bucket, fp, count, p.bucket.count <= n_min || living, maxv);
        };
        if (rows == kFusedRows) {
            stage(0, fast_mod(kh.fused.h[0], magic, w));
            stage(1, fast_mod(kh.fused.h[1], magic, w));
            stage(2, fast_mod(kh.fused.h[2], magic, w));
        } else {
            for (int j = 0; j < rows; ++j) stage(j, map_flow_id_hash_to_bucket(tag, kh, j, magic, w));
        }
        if (!living && !(sorted_set_cardinality(set) == hk.K &&
                         (count < static_cast<uint32_t>(maxv - n_min) || maxv == n_min))) {
            // Only a key whose estimate has just crossed the minimum by at
            // most this update's weight may displace a member of a full set.
            try_insert = true;
            insert_count = maxv;
        } else if (!living) {
            // Not taken: nothing can fail.
            write_rows();
            if (member_cell_id_out != nullptr) *member_cell_id_out = -1;
            if (member_out != nullptr) *member_out = nullptr;
            return kHeavyKeeperNotMember;
        }
    }

    heap_entry* member = living ? e : nullptr;
    if (try_insert && admit != nullptr && sorted_set_would_take(set, e, insert_count)) {
        admit->fn(admit->ctx, cell_id);
    }
    if (try_insert) {
        int local_popped = -1;
        heap_entry* placed = nullptr;
        const int r = sorted_set_insert_found_and_record_popped_back(set, e, tag, insert_count, cell_id,
                                                                     &local_popped, have_kh ? &kh.fused : nullptr,
                                                                     &placed);
        if (r == kSortedSetInsertedEvicting) *popped_id_out = local_popped;
        if (r == kSortedSetInserted || r == kSortedSetInsertedEvicting || r == kSortedSetRevived) member = placed;
    }
    // Nothing can fail from here on.
    if (count != 0) {
        write_rows();
        if (living) {
            const uint32_t current = sorted_set_entry_get_count(e);
            if (maxv > current) sorted_set_entry_incrby(set, e, maxv - current);
        }
    }
    const int member_id = member != nullptr ? member->value.cell_id : -1;
    if (member_cell_id_out != nullptr) *member_cell_id_out = member_id;
    if (member_out != nullptr) *member_out = member;
    if (member == nullptr) return kHeavyKeeperNotMember;
    return member_id == cell_id ? kHeavyKeeperMemberOffered : kHeavyKeeperMemberOther;
}

}  // namespace

int heavy_keeper_admit_staged(heavy_keeper& hk, const staged_newcomer& st, const tag_key_view& tag, int cell_id,
                              int* popped_id_out, const heavy_keeper_admit_hook* admit, heap_entry** member_out) {
    *popped_id_out = -1;
    sorted_set& set = *hk.top_K_heap;
    if (admit != nullptr && sorted_set_would_take(set, nullptr, st.maxv)) admit->fn(admit->ctx, cell_id);
    int local_popped = -1;
    heap_entry* placed = nullptr;
    const int r = sorted_set_insert_found_and_record_popped_back(set, nullptr, tag, st.maxv, cell_id, &local_popped,
                                                                 &st.hashes, &placed);
    // Nothing can fail from here on.
    write_staged(hk, st);
    if (r == kSortedSetInsertedEvicting) *popped_id_out = local_popped;
    const bool member = r == kSortedSetInserted || r == kSortedSetInsertedEvicting;
    if (member_out != nullptr) *member_out = member ? placed : nullptr;
    return member ? kHeavyKeeperMemberOffered : kHeavyKeeperNotMember;
}

int heavy_keeper_add_found(heavy_keeper& hk, heap_entry* e, const tag_key_view& tag, uint32_t count, int cell_id,
                           int* popped_id_out, int* member_cell_id_out, const heavy_keeper_admit_hook* admit,
                           heap_entry** member_out) {
    *popped_id_out = -1;
    if (e != nullptr && !sorted_set_entry_dying(e) && count != 0) {
        const int member_id = add_to_member(hk, e, tag, count);
        if (member_cell_id_out != nullptr) *member_cell_id_out = member_id;
        if (member_out != nullptr) *member_out = e;
        return member_id == cell_id ? kHeavyKeeperMemberOffered : kHeavyKeeperMemberOther;
    }
    if (e == nullptr && count != 0 && hk.params.array_num == kFusedRows) {
        staged_newcomer st;
        heap_entry* member = nullptr;
        const int r = stage_newcomer(hk, tag, count, st)
                          ? heavy_keeper_admit_staged(hk, st, tag, cell_id, popped_id_out, admit, &member)
                          : kHeavyKeeperNotMember;
        if (member_cell_id_out != nullptr) *member_cell_id_out = member != nullptr ? cell_id : -1;
        if (member_out != nullptr) *member_out = member;
        return r;
    }
    return add_to_sketch(hk, e, tag, count, cell_id, popped_id_out, member_cell_id_out, admit, member_out);
}

int heavy_keeper_add(heavy_keeper& hk, const tag_key_view& tag, uint32_t count, int cell_id,
                     int* popped_id_out, int* member_cell_id_out, const heavy_keeper_admit_hook* admit) {
    return heavy_keeper_add_found(hk, sorted_set_find_entry(*hk.top_K_heap, tag), tag, count, cell_id, popped_id_out,
                                  member_cell_id_out, admit);
}

int heavy_keeper_add_to_member(heavy_keeper& hk, heap_entry* e, const tag_key_view& tag, uint32_t count) noexcept {
    return add_to_member(hk, e, tag, count);
}

heavy_keeper_result heavy_keeper_query(const heavy_keeper& hk) {
    return sorted_set_dump(*hk.top_K_heap);
}

int heavy_keeper_query_one(const heavy_keeper& hk, const tag_key_view& tag, uint32_t* count_out,
                           int* cell_id_out) noexcept {
    const heap_entry* e = sorted_set_find_entry(*hk.top_K_heap, tag);
    const bool living = e != nullptr && !sorted_set_entry_dying(e);
    if (count_out != nullptr) *count_out = living ? sorted_set_entry_get_count(e) : 0;
    if (cell_id_out != nullptr) *cell_id_out = living ? e->value.cell_id : -1;
    return living ? 0 : -1;
}

size_t heavy_keeper_get_cardinality(const heavy_keeper& hk) noexcept {
    return static_cast<size_t>(sorted_set_cardinality(*hk.top_K_heap));
}

const stored_key* heavy_keeper_get_true_pst_tag(const heavy_keeper& hk,
                                                const tag_key_view& tag) noexcept {
    return sorted_set_get_true_pst_tag(*hk.top_K_heap, tag);
}

bool heavy_keeper_set_cell_id(heavy_keeper& hk, const tag_key_view& tag, int cell_id) noexcept {
    heap_entry* e = sorted_set_find_entry(*hk.top_K_heap, tag);
    if (e == nullptr || sorted_set_entry_dying(e)) return false;
    e->value.cell_id = cell_id;
    return true;
}

uint32_t find_maxv_in_sketch(const heavy_keeper& hk, const tag_key_view& tag) noexcept {
    return find_maxv_in_buckets(hk.sketch.get(), hk.params, tag);
}

int find_next_unused_cell_id(const int* sorted_cell_id_arr, int arr_len, int last_find_result,
                             int* next_idx) noexcept {
    if (arr_len <= 0) return last_find_result < 0 ? 0 : last_find_result + 1;
    const int largest = sorted_cell_id_arr[arr_len - 1];
    if (*next_idx >= arr_len) {
        return last_find_result > largest ? last_find_result + 1 : largest + 1;
    }
    int i = last_find_result + 1;
    for (int p = *next_idx; p < arr_len; ++p) {
        if (sorted_cell_id_arr[p] == i) {
            ++i;
        } else if (sorted_cell_id_arr[p] > i) {
            *next_idx = p;
            return i;
        }
    }
    // Every entry is now below i, so i is free (and at least largest + 1).
    *next_idx = arr_len;
    return i;
}

int heavy_keeper_merge_recording_id_details(heavy_keeper& dest, const heavy_keeper& src,
                                            std::vector<int>& popped, std::vector<int>& src_ids,
                                            std::vector<int>& dest_ids) {
    if (dest.params.array_num != src.params.array_num ||
        dest.params.max_bucket_num != src.params.max_bucket_num || dest.K != src.K) {
        return -1;
    }
    // Every allocation comes first (room in dest's member set for every
    // insertion, copies of the keys of src members that dest does not hold,
    // the outputs), so a failed one leaves dest as it was. Then, without
    // allocating, src's buckets are merged into dest's, and dest's set is
    // rebuilt in place: emptied, its members put back with their estimates
    // from the merged sketch (keeping their entries and keys), and src's
    // members inserted, exactly as into a fresh set.
    sorted_set& set = *dest.top_K_heap;
    const std::vector<heap_entry*> dest_members = sorted_set_living_entries(set);
    const heavy_keeper_result src_members = sorted_set_dump(*src.top_K_heap);

    // Per src member: the cell id of its living entry in dest (read now: the
    // entry may be evicted and reused during the rebuild), or else its own
    // copy of the key.
    constexpr int kNotInDest = INT32_MIN;
    std::vector<int> dest_cell(src_members.size(), kNotInDest);
    std::vector<stored_key> src_keys(src_members.size());
    for (size_t i = 0; i < src_members.size(); ++i) {
        const heap_entry* e = sorted_set_find_entry(set, src_members[i].tag->view());
        if (e != nullptr && !sorted_set_entry_dying(e))
            dest_cell[i] = e->value.cell_id;
        else
            src_keys[i] = src_members[i].tag->copy();
    }
    sorted_set_reserve_for_rebuild(set, static_cast<int>(dest_members.size() + src_members.size()));
    std::vector<int> used;
    used.reserve(dest_members.size());
    std::vector<int> out_popped, out_src, out_dest;
    out_popped.reserve(src_members.size());
    out_src.reserve(src_members.size());
    out_dest.reserve(src_members.size());

    // Nothing allocates or fails from here on.
    heavy_keeper_merge_sketch(dest.sketch.get(), src.sketch.get(), bucket_total(dest.params));
    const Bucket* merged = dest.sketch.get();
    sorted_set_empty_for_rebuild(set);
    for (heap_entry* e : dest_members) {
        const entry_data& d = e->value;
        sorted_set_reinsert(set, e, find_maxv_in_buckets(merged, dest.params, d.key.view(), key_hashes{d.hashes}));
        if (d.cell_id >= 0) used.push_back(d.cell_id);
    }
    std::sort(used.begin(), used.end());
    used.erase(std::unique(used.begin(), used.end()), used.end());
    const int n_used = static_cast<int>(used.size());

    int last = -1;
    int pos = 0;
    auto next_candidate = [&](int* candidate_pos) {
        *candidate_pos = pos;
        return find_next_unused_cell_id(used.data(), n_used, last, candidate_pos);
    };

    for (size_t i = 0; i < src_members.size(); ++i) {
        const sorted_set_member& m = src_members[i];
        const tag_key_view t = m.tag->view();
        if (dest_cell[i] != kNotInDest) {
            if (m.cell_id < 0) continue;  // the src member has no values to bring
            const int d = dest_cell[i];
            if (d >= 0) {
                out_src.push_back(m.cell_id);
                out_dest.push_back(d);
                continue;
            }
            // A dest member without a cell gets one now, if it is still held.
            heap_entry* held = sorted_set_find_entry(set, t);
            if (held == nullptr) continue;
            int candidate_pos = 0;
            const int candidate = next_candidate(&candidate_pos);
            held->value.cell_id = candidate;
            last = candidate;
            pos = candidate_pos;
            out_src.push_back(m.cell_id);
            out_dest.push_back(candidate);
            continue;
        }
        // A src member held without a cell (no id was free for it in src)
        // gets a cell here like any newcomer.
        const uint32_t v = find_maxv_in_buckets(merged, dest.params, t, key_hashes{m.hashes});
        int candidate_pos = pos;
        const int candidate = next_candidate(&candidate_pos);
        int evicted = -1;
        const int r = sorted_set_insert_key_and_record_popped_back(set, src_keys[i], v, candidate, &evicted, m.hashes);
        if (r == kSortedSetInsertedEvicting && evicted >= 0) out_popped.push_back(evicted);
        if (r == kSortedSetRefused) continue;
        last = candidate;
        pos = candidate_pos;
        if (m.cell_id < 0) continue;  // no values to bring
        out_src.push_back(m.cell_id);
        out_dest.push_back(candidate);
    }

    popped.swap(out_popped);
    src_ids.swap(out_src);
    dest_ids.swap(out_dest);
    return 0;
}

}  // namespace tx
