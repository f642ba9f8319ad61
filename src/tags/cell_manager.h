// Cell maps and the cube manager.
//
// A cell_manager gives every distinct cell key of a cube a small dense cell
// id, under which the cube's metric containers keep their values, and answers
// the reverse question through a table indexed by cell id. The key-to-id side
// is a hash map in comprehensive mode and a HeavyKeeper sketch in top-K mode.
//
// Comprehensive mode: every key gets a cell until the limit is reached. A
// reset does not free entries: it marks them dying (no id, no slot) and frees
// only those that were already dying, so a steady set of cells that is reset
// and refilled every period needs no new key copies and no insertions.
//
// Every operation that can allocate either succeeds or throws std::bad_alloc
// with the manager unchanged.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <boost/unordered/unordered_flat_map.hpp>

#include "tags/cell_key_table.h"
#include "tags/free_id_set.h"
#include "tags/my_ut_hash.h"
#include "utils/glibc_rand.h"
#include "tallix/tallix.h"

namespace tx {

// Hash and equality of stored keys, with lookups by tag_key_view. The hash is
// the key's stored hashv (spread to 64 bits): no key is rehashed.
struct key_hash {
    using is_transparent = void;
    using is_avalanching = void;
    size_t operator()(const stored_key& k) const noexcept { return spread_key_hash(k.hashv()); }
    size_t operator()(const tag_key_view& v) const noexcept { return spread_key_hash(v.hashv); }
};
struct key_equal {
    using is_transparent = void;
    bool operator()(const stored_key& a, const stored_key& b) const noexcept { return a.equals(b); }
    bool operator()(const stored_key& a, const tag_key_view& b) const noexcept { return a.equals(b); }
    bool operator()(const tag_key_view& a, const stored_key& b) const noexcept { return b.equals(a); }
};

// The comprehensive map: key -> (id, dying), with short keys in its slots
// (tags/cell_key_table.h).
using tag_id_map = cell_key_table;

struct heavy_keeper;  // the top-K sketch, defined with the top-K sampling

struct cell_manager {
    cell_manager();
    ~cell_manager();  // defined beside the top-K branches, where heavy_keeper is complete
    cell_manager(const cell_manager&) = delete;
    cell_manager& operator=(const cell_manager&) = delete;

    tag_id_map comprehensive_tag_id_map;            // comprehensive mode
    std::unique_ptr<heavy_keeper> topk_tag_id_map;  // top-K mode
    // Cell id -> key, borrowed from the map entries or from the sketch; an
    // empty ref is a slot without a cell.
    std::unique_ptr<key_ref[]> id_tag_array;
    int32_t id_tag_array_len = 0;
    int32_t max_cell_id = -1;   // highest id placed since creation or the last reset
    sampling_mode mode = SAMPLING_MODE_COMPREHENSIVE;
    int32_t max_cell_num = 0;   // the cell limit; K in top-K mode
    int32_t current_cell_num = 0;  // ids placed since creation or the last reset
    int32_t next_cell_id = 0;      // the id the next new cell receives
    // Top-K, once next_cell_id has reached the end of the id space: the ids
    // of the space that no living member holds. Kept up to date by the
    // recordings while `free_ids_current`; a merge, a copy or a reset leaves
    // it stale, and the next newcomer rebuilds it from the members.
    free_id_set free_ids;
    bool free_ids_current = false;
};

// New manager; in top-K mode with its sketch (K = limit).
std::unique_ptr<cell_manager> cell_manager_new(sampling_mode mode, int32_t limit);
// New manager with the common part only: table of min(limit, 4096) slots (at least one).
std::unique_ptr<cell_manager> cell_manager_new_without_map(sampling_mode mode, int32_t limit);
// Comprehensive mode: the key's cell id, creating the cell when the limit allows; -1 when refused.
int cell_manager_add_cell(cell_manager& cm, const tag_key_view& key);
// The key's cell id, or -1; never creates a cell. Both modes.
int cell_manager_find(const cell_manager& cm, const tag_key_view& key) noexcept;
// cell_manager_find for a comprehensive manager, inline for the recording path.
// A dying entry's id is -1.
inline int cell_manager_find_comprehensive(const cell_manager& cm, const tag_key_view& key) noexcept {
    const cell_key_table::slot* s = cm.comprehensive_tag_id_map.find(key);
    static_assert(cell_key_table::kDying == -1);
    return s != nullptr ? s->cell_id : -1;
}
// The key in that slot, or an empty ref; ids outside the table give an empty ref too.
key_ref cell_manager_get_tag_by_cell_id(const cell_manager& cm, int32_t cell_id) noexcept;
// The id table itself (borrowed) and max_cell_id + 1 as its length; empty slots may occur.
const key_ref* cell_manager_dump(const cell_manager& cm, int32_t* array_len) noexcept;
// Number of cells held now. Both modes.
int cell_manager_get_cardinality(const cell_manager& cm) noexcept;
// Forgets every cell; ids restart at 0 and memory is kept. Both modes.
void cell_manager_reset(cell_manager& cm) noexcept;
// Independent copy with the same cells, ids and next_cell_id. Both modes.
std::unique_ptr<cell_manager> cell_manager_copy(const cell_manager& src);
// Places a borrowed key at a slot (growing the table), raises max_cell_id, counts the cell.
void cell_manager_id_tag_array_add(cell_manager& cm, int32_t cell_id, key_ref key);
// Grows the table so that it has a slot for cell_id; no other change.
void cell_manager_reserve_id(cell_manager& cm, int32_t cell_id);
// One past the highest cell id that the next add can return: containers that
// reserve this much store the value of the add without allocating.
inline int32_t cell_manager_id_bound(const cell_manager& cm) noexcept {
    if (cm.mode == SAMPLING_MODE_COMPREHENSIVE)
        return cm.current_cell_num < cm.max_cell_num ? cm.next_cell_id + 1 : cm.next_cell_id;
    return std::max(cm.next_cell_id + 1, cm.max_cell_id + 1);
}
// The same bound for an add of this key: a key that already has a cell (in
// top-K mode: a living member with a cell) gets that cell back, so one past
// its id is enough.
int32_t cell_manager_id_bound(const cell_manager& cm, const tag_key_view& key) noexcept;

// ---- top-K branches (defined in cell_manager_topk.cpp)
//
// In top-K mode the sketch decides membership and owns the members' keys (as
// stored_keys, so key_refs to them stay valid while they are members); the
// table borrows them. Ids between two resets stay below 8 * K (the id space):
// newcomers take next_cell_id, 0, 1, 2 ..., until it reaches the end of the
// space, and from then on the smallest id that no living member holds (its
// last holder was evicted, and the caller deleted that cell's values then).
// No function below takes over the caller's key.

// Creates the sketch with K = cm.max_cell_num. Throws std::bad_alloc.
void cell_manager_topk_init(cell_manager& cm);
// Feeds the key with the occurrence as its weight: 0 for an occurrence <= 0,
// saturating at 4294967295 beyond 32 bits. Returns the key's cell id (>= 0),
// or -1 when it has no cell. The id offered to a newcomer is chosen before the
// update: next_cell_id while it is below the id space, else the smallest id
// no living member holds (a member this very update evicts still holds its
// id then). *evicted_cell_id receives the id of the member
// evicted by this call (its values must be deleted from every container, also
// when the call returns -1), or -1. The table grows only for a key that takes
// a new id, never for a living member. Throws std::bad_alloc; the manager and
// its sketch are then exactly as before (nothing is evicted).
int cell_manager_add_cell_topk(cell_manager& cm, const tag_key_view& key, int64_t occurrence,
                               int* evicted_cell_id);
// The key's cell id while it is a living member, or -1.
int cell_manager_find_topk(const cell_manager& cm, const tag_key_view& key) noexcept;
// Number of living members of the sketch.
int cell_manager_get_cardinality_topk(const cell_manager& cm) noexcept;
// Where the sketch finds the generator of its decay draws (see
// heavy_keeper::random_source); copies start without one.
void cell_manager_set_random_source_topk(cell_manager& cm, glibc_rand* const* source) noexcept;
// Resets the sketch (the common part is already reset by cell_manager_reset).
void cell_manager_reset_topk(cell_manager& cm) noexcept;
// Fills dst (fresh from cell_manager_new_without_map, next_cell_id copied)
// with a copy of src's sketch and registers its members' ids and keys.
// Newcomers then take the ids src would give them.
void cell_manager_copy_topk(const cell_manager& src, cell_manager& dst);
// Merges src's sketch into dest's and rebuilds dest's table. Outputs (cleared
// first): cell_id_popped, dest cell ids evicted by the merge (their values must
// be deleted); cell_id_old[i] / cell_id_added[i], src cell id and the dest cell
// it now lives in. The caller merges the pairs first and deletes the popped
// cells afterwards (a src member can be admitted and evicted within one merge).
// Returns 0, or -1 when the sketches do not merge (different K or shape:
// nothing changes). Afterwards next_cell_id is above every id dest's members
// hold. Throws std::bad_alloc with dest unchanged.
int cell_manager_merge_topk(cell_manager& dest, const cell_manager& src,
                            std::vector<int>& cell_id_popped, std::vector<int>& cell_id_old,
                            std::vector<int>& cell_id_added);

// ---- cube manager: shared-tag key -> cube id

struct cube_manager {
    boost::unordered_flat_map<stored_key, int32_t, key_hash, key_equal> head;
};

// Stores a copy of the key with the id (no check for an equal key). Throws std::bad_alloc.
void cube_manager_add(cube_manager& m, const tag_key_view& key, int32_t id);
// The id stored under an equal key, or -1.
int cube_manager_find(const cube_manager& m, const tag_key_view& key) noexcept;
// Removes the entry with an equal key; nothing when there is none.
void cube_manager_delete(cube_manager& m, const tag_key_view& key) noexcept;
// Independent copy.
cube_manager cube_manager_copy(const cube_manager& m);

}  // namespace tx
