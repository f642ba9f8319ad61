// Top-K branches of the cell manager.
//
// The HeavyKeeper sketch decides which keys are members and owns their keys;
// the manager hands out cell ids to newcomers and keeps the id table (borrowed
// keys) that queries and exports walk.
//
// Ids between two resets: newcomers take next_cell_id, which only grows, so an
// evicted member's id is never handed out again by an addition. A merge gives
// merged-in members ids from the gaps below and the range above dest's ids in
// use; afterwards next_cell_id is raised above every id the merge handed out,
// so no newcomer is ever offered an id a living member holds.
//
// At most 8 * K ids are handed out by additions between two resets. Once they
// are used up the sketch still counts and admits keys, but a would-be newcomer
// is held without a cell (cell id -1): it has no table slot, is invisible to
// lookups and cell lists, and every recording into it is refused until the
// next reset.
#include <algorithm>
#include <cassert>
#include <cstdint>

#include "tags/cell_manager.h"
#include "tags/heavy_keeper.h"

namespace tx {

namespace {

// The sketch's weight for an occurrence: negative counts nothing, and beyond
// 32 bits the weight saturates rather than wrapping.
inline uint32_t topk_weight(int64_t occurrence) noexcept {
    if (occurrence <= 0) return 0;
    return occurrence >= int64_t{0xFFFFFFFF} ? 0xFFFFFFFFu : uint32_t(occurrence);
}

// Ids additions may hand out between two resets (never beyond the int range).
inline int64_t id_space(const cell_manager& cm) noexcept {
    return std::min<int64_t>(8 * int64_t{cm.max_cell_num}, INT32_MAX);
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

}  // namespace

cell_manager::cell_manager() = default;
cell_manager::~cell_manager() = default;

void cell_manager_topk_init(cell_manager& cm) {
    cm.topk_tag_id_map = heavy_keeper_with_data_new(std::max(cm.max_cell_num, int32_t{1}));
}

int cell_manager_add_cell_topk(cell_manager& cm, const tag_key_view& key, int64_t occurrence,
                               int* evicted_cell_id) {
    heavy_keeper& hk = *cm.topk_tag_id_map;
    const int offered = cm.next_cell_id;
    const uint32_t weight = topk_weight(occurrence);
    heap_entry* e = sorted_set_find_entry(*hk.top_K_heap, key);
    // The common case first: a living member (which never holds the offered
    // id) raised by a positive weight keeps its cell, whatever it is.
    if (e != nullptr && !sorted_set_entry_dying(e) && weight != 0 && e->value.cell_id != offered) {
        *evicted_cell_id = -1;
        return heavy_keeper_add_to_member(hk, e, key, weight);
    }
    const bool exhausted = offered >= id_space(cm);
    // The table grows only for a key that is about to take the offered id,
    // and before the sketch changes, so nothing fails half-way.
    struct room {
        static void make(void* ctx, int cell_id) { cell_manager_reserve_id(*static_cast<cell_manager*>(ctx), cell_id); }
    };
    const heavy_keeper_admit_hook admit{room::make, &cm};

    int member_id = -1;
    const int r = heavy_keeper_add_found(hk, e, key, weight, offered, evicted_cell_id, &member_id,
                                         exhausted ? nullptr : &admit);
    if (r == kHeavyKeeperNotMember) {
        *evicted_cell_id = -1;
        return -1;
    }
    if (r == kHeavyKeeperMemberOther) {
        *evicted_cell_id = -1;
        return member_id;  // -1 for a member held without a cell
    }
    // Admitted or revived under the offered id.
    if (exhausted) {
        clear_slot(cm, *evicted_cell_id);
        heavy_keeper_set_cell_id(hk, key, -1);
        return -1;
    }
    clear_slot(cm, *evicted_cell_id);
    const stored_key* own = heavy_keeper_get_true_pst_tag(hk, key);
    assert(own != nullptr);
    cell_manager_id_tag_array_add(cm, offered, own->ref());
    ++cm.next_cell_id;
    return offered;
}

int cell_manager_find_topk(const cell_manager& cm, const tag_key_view& key) noexcept {
    int cell_id = -1;
    heavy_keeper_query_one(*cm.topk_tag_id_map, key, nullptr, &cell_id);
    return cell_id;
}

int cell_manager_get_cardinality_topk(const cell_manager& cm) noexcept {
    return int(heavy_keeper_get_cardinality(*cm.topk_tag_id_map));
}

void cell_manager_reset_topk(cell_manager& cm) noexcept { heavy_keeper_reset(*cm.topk_tag_id_map); }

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

    cell_id_popped.swap(popped);
    cell_id_old.swap(old_ids);
    cell_id_added.swap(added);
    return 0;
}

}  // namespace tx
