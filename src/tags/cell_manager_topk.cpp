// Top-K branches of the cell manager.
//
// The HeavyKeeper sketch decides which keys are members and owns their keys;
// the manager hands out cell ids to newcomers and keeps the id table (borrowed
// keys) that queries and exports walk.
//
// Ids between two resets stay within the id space, 0 .. 8 * K - 1. Newcomers
// take next_cell_id, which only grows, until it reaches the end of the space;
// from then on each newcomer takes the smallest id that no living member
// holds, which a set of the free ids (free_id_set) gives without a search.
// Such an id was last held by an evicted member, whose values every
// container deleted when it went, so the newcomer starts from nothing. At
// most K ids are held at once, so one is always free (short of a cube of
// 2^31 - 1 members, whose space is all of the int range). A merge gives
// merged-in members ids from the gaps below and the range above dest's ids in
// use; afterwards next_cell_id is raised above every id the merge handed out,
// so no newcomer is ever offered an id a living member holds.
//
// A member held without a cell (no id was free when it came in) gets one at
// its next recording once an id is free; until then it is invisible to
// lookups and cell lists, and its recordings are refused.
#include <algorithm>
#include <cassert>
#include <cstdint>

#include "tags/cell_manager.h"
#include "tags/heavy_keeper.h"
#include "tags/heavy_keeper_update.h"

namespace tx {

namespace {

// The sketch's weight for an occurrence: negative counts nothing, and beyond
// 32 bits the weight saturates rather than wrapping.
inline uint32_t topk_weight(int64_t occurrence) noexcept {
    if (occurrence <= 0) return 0;
    return occurrence >= int64_t{0xFFFFFFFF} ? 0xFFFFFFFFu : uint32_t(occurrence);
}

// Ids additions may hand out between two resets: 8 per member of the sketch
// (which has at least one), never beyond the int range.
inline int32_t id_space(const cell_manager& cm) noexcept {
    return int32_t(std::min<int64_t>(8 * int64_t{std::max(cm.max_cell_num, int32_t{1})}, INT32_MAX));
}

void clear_slot(cell_manager& cm, int cell_id) noexcept {
    if (cell_id >= 0 && cell_id < cm.id_tag_array_len) cm.id_tag_array[cell_id] = key_ref();
}

// Registers every member that has a cell. Walks the member set in place and
// allocates nothing: the table must already have room.
void register_members(cell_manager& cm) noexcept {
    const sorted_set& set = *cm.topk_tag_id_map->top_K_heap;
    for (int i = 0; i < set.heap.cur_size; ++i) {
        const auto* e = static_cast<const heap_entry*>(set.heap.nodes[size_t(i)]);
        if (sorted_set_entry_dying(e) || e->value.cell_id < 0) continue;
        assert(e->value.cell_id < cm.id_tag_array_len);
        cell_manager_id_tag_array_add(cm, e->value.cell_id, e->value.key.ref());
    }
}

// The free ids of an exhausted id space, rebuilt from the members when a
// merge, a copy or a reset has passed since the recordings last kept them.
// Allocates only the first time (the space keeps its size). Throws
// std::bad_alloc with nothing changed but the (stale) set.
free_id_set& current_free_ids(cell_manager& cm) {
    if (cm.free_ids_current) return cm.free_ids;
    const int32_t space = id_space(cm);
    cm.free_ids.fill(space);
    const sorted_set& set = *cm.topk_tag_id_map->top_K_heap;
    for (int i = 0; i < set.heap.cur_size; ++i) {
        const auto* e = static_cast<const heap_entry*>(set.heap.nodes[size_t(i)]);
        if (!sorted_set_entry_dying(e)) cm.free_ids.take(e->value.cell_id);
    }
    cm.free_ids_current = true;
    return cm.free_ids;
}

}  // namespace

cell_manager::cell_manager() = default;
cell_manager::~cell_manager() = default;

void cell_manager_topk_init(cell_manager& cm) {
    cm.topk_tag_id_map = heavy_keeper_with_data_new(std::max(cm.max_cell_num, int32_t{1}));
}

namespace {

// The rest of cell_manager_add_cell_topk, for a key whose entry `e` is not
// a living member with a cell: a newcomer the set may take, a dying entry,
// a member without a cell, or weight 0. `staged`: the rows of a key without
// an entry, staged by hk_update::stage_newcomer, which found that the set
// may take it; null for the others. `free_ids`: the free ids once the id
// space is used up, else null. Out of line: few updates come here.
[[gnu::noinline]] int add_cell_topk_rest(cell_manager& cm, heap_entry* e, const tag_key_view& key, uint32_t weight,
                                         free_id_set* free_ids, const hk_update::staged_newcomer* staged,
                                         int* evicted_cell_id) {
    heavy_keeper& hk = *cm.topk_tag_id_map;
    const bool living = e != nullptr && !sorted_set_entry_dying(e);
    const bool sequential = free_ids == nullptr;
    const int offered = sequential ? cm.next_cell_id : free_ids->smallest();
    struct room {
        static void make(void* ctx, int cell_id) { cell_manager_reserve_id(*static_cast<cell_manager*>(ctx), cell_id); }
    };
    const heavy_keeper_admit_hook admit{room::make, &cm};
    heap_entry* member = nullptr;
    int r;
    if (staged != nullptr) {
        r = heavy_keeper_admit_staged(hk, *staged, key, offered, evicted_cell_id, offered >= 0 ? &admit : nullptr,
                                      &member);
    } else {
        // The table grows only for a key that is about to take the offered id,
        // and before the sketch changes, so nothing fails half-way.
        if (living && offered >= 0) cell_manager_reserve_id(cm, offered);
        r = heavy_keeper_add_found(hk, e, key, weight, offered, evicted_cell_id, nullptr,
                                   offered >= 0 ? &admit : nullptr, &member);
    }
    if (r == kHeavyKeeperNotMember) {
        *evicted_cell_id = -1;
        return -1;
    }
    // Admitted or revived under the offered id, or (living) a member without
    // a cell, which evicts nothing.
    assert(r == kHeavyKeeperMemberOffered || living);
    clear_slot(cm, *evicted_cell_id);
    if (offered < 0) {
        // Nothing was free: the key is held without a cell, and the id of a
        // member it evicted is free from now on.
        free_ids->give(*evicted_cell_id);
        return -1;
    }
    if (living) e->value.cell_id = offered;
    assert(member != nullptr && member == sorted_set_find_entry(*hk.top_K_heap, key));
    cell_manager_id_tag_array_add(cm, offered, member->value.key.ref());
    if (sequential) {
        ++cm.next_cell_id;
    } else {
        free_ids->take(offered);
        free_ids->give(*evicted_cell_id);
    }
    return offered;
}

}  // namespace

int cell_manager_add_cell_topk(cell_manager& cm, const tag_key_view& key, int64_t occurrence,
                               int* evicted_cell_id) {
    heavy_keeper& hk = *cm.topk_tag_id_map;
    const uint32_t weight = topk_weight(occurrence);
    heap_entry* e = sorted_set_find_entry(*hk.top_K_heap, key);
    // The common case first: a living member with a cell keeps it. A
    // positive weight raises it; weight 0 changes nothing in the sketch.
    if (e != nullptr && !sorted_set_entry_dying(e) && e->value.cell_id >= 0) {
        *evicted_cell_id = -1;
        return weight != 0 ? hk_update::add_to_member(hk, e, key, weight) : e->value.cell_id;
    }
    // A newcomer, a dying entry, or a member without a cell. Once the id
    // space is used up, the free ids are rebuilt here when stale, before
    // anything changes.
    free_id_set* free_ids = cm.next_cell_id < id_space(cm) ? nullptr : &current_free_ids(cm);
    if (e == nullptr && weight != 0 && hk.params.array_num == hk_update::kFusedRows) {
        // A key the set does not hold, the other common case: most such
        // updates end in the sketch, and only a key that the set may take
        // goes on to be offered an id.
        hk_update::staged_newcomer st;
        if (!hk_update::stage_newcomer(hk, key, weight, st)) {
            *evicted_cell_id = -1;
            return -1;
        }
        return add_cell_topk_rest(cm, e, key, weight, free_ids, &st, evicted_cell_id);
    }
    return add_cell_topk_rest(cm, e, key, weight, free_ids, nullptr, evicted_cell_id);
}

int cell_manager_find_topk(const cell_manager& cm, const tag_key_view& key) noexcept {
    int cell_id = -1;
    heavy_keeper_query_one(*cm.topk_tag_id_map, key, nullptr, &cell_id);
    return cell_id;
}

int cell_manager_get_cardinality_topk(const cell_manager& cm) noexcept {
    return int(heavy_keeper_get_cardinality(*cm.topk_tag_id_map));
}

void cell_manager_set_random_source_topk(cell_manager& cm, glibc_rand* const* source) noexcept {
    cm.topk_tag_id_map->random_source = source;
}

void cell_manager_reset_topk(cell_manager& cm) noexcept {
    heavy_keeper_reset(*cm.topk_tag_id_map);
    cm.free_ids_current = false;
}

void cell_manager_copy_topk(const cell_manager& src, cell_manager& dst) {
    dst.topk_tag_id_map = heavy_keeper_copy(*src.topk_tag_id_map);
    // src's living ids all have slots there, so the copy needs no more room.
    cell_manager_reserve_id(dst, std::max(src.max_cell_id, int32_t{0}));
    register_members(dst);
}

int cell_manager_merge_topk(cell_manager& dest, const cell_manager& src,
                            std::vector<int>& cell_id_popped, std::vector<int>& cell_id_old,
                            std::vector<int>& cell_id_added) {
    cell_id_popped.clear();
    cell_id_old.clear();
    cell_id_added.clear();
    heavy_keeper& dk = *dest.topk_tag_id_map;
    const heavy_keeper& sk = *src.topk_tag_id_map;
    if (dk.K != sk.K || dk.params.array_num != sk.params.array_num ||
        dk.params.max_bucket_num != sk.params.max_bucket_num) {
        return -1;
    }
    // Room in the table for every id the merge can give: dest's ids stay,
    // newcomers take the lowest ids that dest's members do not use.
    int32_t bound = std::max(dest.max_cell_id, int32_t{0});
    {
        const int64_t n_dest = int64_t(heavy_keeper_get_cardinality(dk));
        const int64_t n_src = int64_t(heavy_keeper_get_cardinality(sk));
        bound = int32_t(std::min<int64_t>(INT32_MAX - 1, std::max<int64_t>(bound, n_dest + n_src)));
        const sorted_set& set = *dk.top_K_heap;
        for (int i = 0; i < set.heap.cur_size; ++i) {
            const auto* e = static_cast<const heap_entry*>(set.heap.nodes[size_t(i)]);
            if (!sorted_set_entry_dying(e)) bound = std::max(bound, e->value.cell_id);
        }
    }
    cell_manager_reserve_id(dest, bound);

    std::vector<int> popped, old_ids, added;
    if (heavy_keeper_merge_recording_id_details(dk, sk, popped, old_ids, added) != 0) return -1;

    // The old member set is gone: rebuild the table from the new one.
    std::fill_n(dest.id_tag_array.get(), dest.id_tag_array_len, key_ref());
    register_members(dest);

    int32_t next = std::max(dest.next_cell_id, dest.max_cell_id + 1);
    for (int id : added) next = std::max(next, id + 1);
    for (int id : popped) next = std::max(next, id + 1);
    dest.next_cell_id = next;

    dest.free_ids_current = false;

    cell_id_popped.swap(popped);
    cell_id_old.swap(old_ids);
    cell_id_added.swap(added);
    return 0;
}

}  // namespace tx
