#include "tags/sorted_set.h"

#include <algorithm>
#include <cassert>
#include <new>

namespace tx {

namespace {

// Stored value of a living entry with this count (counts saturate so that
// count + 1 never wraps to the dying mark).
inline uint32_t stored_value_of(uint32_t cnt) noexcept {
    return std::min(cnt, kSortedSetMaxCount) + 1u;
}

using slot_item = sorted_set_slots::item;

// Writes a raw stored value and restores the heap order from the entry's
// slot, in either direction (as adjust_heap_node does).
void sorted_set_entry_set_key(sorted_set& s, heap_entry* e, uint32_t stored) noexcept {
    e->key = stored;
    assert(e->index >= 0 && e->index < s.heap.cur_size && s.heap.nodes[size_t(e->index)] == e);
    sorted_set_slots slots(s);
    minheap_sift::adjust(slots, static_cast<unsigned>(e->index), slot_item{e, sorted_set_entry_get_count(e)});
}

// push_heap and pop_heap over the set's slots. 0, or -1 when the heap is
// full or a slot cannot be allocated (nothing changes then).
int entry_push(sorted_set& s, heap_entry* e) noexcept {
    sorted_set_slots slots(s);
    return minheap_sift::push(slots, slot_item{e, sorted_set_entry_get_count(e)});
}

heap_entry* entry_pop(sorted_set& s) noexcept {
    sorted_set_slots slots(s);
    return minheap_sift::pop(slots).e;
}

// Takes a recycled entry or a new one from the pool.
heap_entry* acquire_entry(sorted_set& s) {
    if (!s.free_entries.empty()) {
        heap_entry* e = s.free_entries.back();
        s.free_entries.pop_back();
        return e;
    }
    // Room to give it back without allocating, grown by doubling (reserving
    // one more each time would reallocate the list for every new entry).
    if (s.free_entries.capacity() < s.pool.size() + 1)
        s.free_entries.reserve(std::max(2 * s.free_entries.capacity(), s.pool.size() + 1));
    return &s.pool.emplace_back();
}

void release_entry(sorted_set& s, heap_entry* e) noexcept {
    e->value.key = stored_key();
    e->value.cell_id = -1;
    e->value.hashes = {};
    e->key = 0;
    s.free_entries.push_back(e);  // capacity reserved in acquire_entry
}

// Inserts a newcomer whose key is already copied, making room first when the
// heap is full: its root leaves, reported as sorted_set_pop_and_record_popped_back
// does.
// Everything that can fail happens before the root leaves, so a failure
// (std::bad_alloc) changes nothing.
// `hashes`: fnv1a_hash3 of the key, or null to compute them.
heap_entry* sorted_set_insert_to_available_heap(sorted_set& s, stored_key&& key, uint32_t cnt, int cell_id,
                            int* popped_cell_id, const fnv1a_triple* hashes) {
    heap_entry* e = acquire_entry(s);
    e->value.key = std::move(key);
    e->value.cell_id = cell_id;
    e->value.hashes = hashes != nullptr ? *hashes : fnv1a_hash3(e->value.key.bytes(), e->value.key.len());
    e->key = stored_value_of(cnt);
    try {
        s.hash_tbl.insert(e);
    } catch (...) {
        release_entry(s, e);
        throw;
    }
    if (sorted_set_check_is_full(s)) {
        sorted_set_pop_and_record_popped_back(s, popped_cell_id);
        entry_push(s, e);  // the root's slot is free: cannot fail
    } else if (entry_push(s, e) != 0) {
        s.hash_tbl.erase(e);
        release_entry(s, e);
        throw std::bad_alloc();
    }
    ++s.n_living_entry;
    return e;
}

}  // namespace

bool sorted_set_slots::grow(unsigned slot) noexcept {
    try {
        if (s->heap.nodes.size() <= slot) s->heap.nodes.push_back(nullptr);
        if (s->slot_counts.size() <= slot) s->slot_counts.push_back(0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    nodes = s->heap.nodes.data();
    counts = s->slot_counts.data();
    return true;
}

sorted_set::sorted_set(int set_size) {
    if (init_heap_slots(&heap, std::max(set_size, 1)) != 0) throw std::bad_alloc();
    slot_counts.reserve(heap.nodes.capacity());
    hash_tbl.reserve(heap.nodes.capacity());
    // The pool holds at most one entry more than the heap (a newcomer is
    // taken before the root leaves): room for all of them to come back, so
    // that the set's memory does not depend on the order of its insertions.
    free_entries.reserve(heap.nodes.capacity() + 1);
}

std::unique_ptr<sorted_set> sorted_set_new(int set_size) {
    return std::make_unique<sorted_set>(set_size);
}

uint32_t sorted_set_pop_and_record_popped_back(sorted_set& s, int* popped_cell_id) noexcept {
    heap_entry* e = entry_pop(s);
    if (e == nullptr) return 0;
    s.hash_tbl.erase(e);
    if (sorted_set_entry_dying(e)) {
        *popped_cell_id = -1;
    } else {
        *popped_cell_id = e->value.cell_id;
        --s.n_living_entry;
    }
    const uint32_t count = sorted_set_entry_get_count(e);
    release_entry(s, e);
    return count;
}

int sorted_set_insert(sorted_set& s, const tag_key_view& tag, uint32_t cnt, int cell_id,
                      const fnv1a_triple* hashes) {
    if (sorted_set_check_is_full(s)) {
        if (sorted_set_get_min_count(s) >= cnt) return 0;
    }
    // The key is copied before anything leaves the set.
    int ignored = -1;
    sorted_set_insert_to_available_heap(s, stored_key::make(tag), cnt, cell_id, &ignored, hashes);
    return 1;
}

namespace {

// Places a tag whose entry `e` (null, or one of the tag's, living or dying)
// the caller looked up: a dying entry is revived, a newcomer's stored key
// make_key() gives only once it is certain to go in. `placed`, when given,
// receives the entry placed or revived.
template <class MakeKey>
int insert_and_record_popped_back(sorted_set& s, heap_entry* e, MakeKey&& make_key, uint32_t cnt, int cell_id,
                                  int* popped_user_data, const fnv1a_triple* hashes, heap_entry** placed) {
    if (e != nullptr) {
        if (!sorted_set_entry_dying(e)) return kSortedSetAlreadyMember;
        sorted_set_entry_set_key(s, e, stored_value_of(cnt));
        e->value.cell_id = cell_id;
        ++s.n_living_entry;
        if (placed != nullptr) *placed = e;
        return kSortedSetRevived;
    }
    const bool full = sorted_set_check_is_full(s);
    if (full && sorted_set_get_min_count(s) >= cnt) return kSortedSetRefused;
    int popped = -1;
    heap_entry* in = sorted_set_insert_to_available_heap(s, make_key(), cnt, cell_id, &popped, hashes);
    if (placed != nullptr) *placed = in;
    if (!full) return kSortedSetInserted;
    *popped_user_data = popped;
    return popped != -1 ? kSortedSetInsertedEvicting : kSortedSetInserted;
}

}  // namespace

int sorted_set_insert_and_record_popped_back(sorted_set& s, const tag_key_view& tag, uint32_t cnt,
                                             int cell_id, int* popped_user_data,
                                             const fnv1a_triple* hashes) {
    return insert_and_record_popped_back(
        s, sorted_set_find_entry(s, tag), [&] { return stored_key::make(tag); }, cnt, cell_id, popped_user_data,
        hashes, nullptr);
}

int sorted_set_insert_found_and_record_popped_back(sorted_set& s, heap_entry* found, const tag_key_view& tag,
                                                   uint32_t cnt, int cell_id, int* popped_user_data,
                                                   const fnv1a_triple* hashes, heap_entry** placed) {
    assert(found == sorted_set_find_entry(s, tag));
    return insert_and_record_popped_back(
        s, found, [&] { return stored_key::make(tag); }, cnt, cell_id, popped_user_data, hashes, placed);
}

void sorted_set_entry_sink(sorted_set& s, heap_entry* e) noexcept {
    sorted_set_slots slots(s);
    minheap_sift::down(slots, static_cast<unsigned>(e->index), slot_item{e, sorted_set_entry_get_count(e)});
}

int sorted_set_incrby(sorted_set& s, const tag_key_view& tag, uint32_t count) noexcept {
    heap_entry* e = sorted_set_find_entry(s, tag);
    // Raising a dying entry would make it living behind the set's back.
    if (e == nullptr || sorted_set_entry_dying(e)) return -1;
    sorted_set_entry_incrby(s, e, count);
    return 0;
}

uint32_t sorted_set_get_count(const sorted_set& s, const tag_key_view& tag) noexcept {
    if (s.n_living_entry == 0) return 0;
    const heap_entry* e = sorted_set_find_entry(s, tag);
    return e == nullptr ? 0 : sorted_set_entry_get_count(e);
}

int sorted_set_get_cell_id(const sorted_set& s, const tag_key_view& tag) noexcept {
    if (s.n_living_entry == 0) return -1;
    const heap_entry* e = sorted_set_find_entry(s, tag);
    return e == nullptr || sorted_set_entry_dying(e) ? -1 : e->value.cell_id;
}

const stored_key* sorted_set_get_true_pst_tag(const sorted_set& s,
                                              const tag_key_view& tag) noexcept {
    if (s.n_living_entry == 0) return nullptr;
    const heap_entry* e = sorted_set_find_entry(s, tag);
    return e == nullptr || sorted_set_entry_dying(e) ? nullptr : &e->value.key;
}

namespace {

// Living members, highest count first; among equal counts, lower cell id
// first. Both dumps sort the heap's living entries, taken in slot order, by
// that order packed into one 64-bit key per entry (count inverted above the
// cell id with its sign bit flipped): every comparison answers as the pair
// comparison does, so the sort makes the same moves, and both dumps give
// the same order.
template <typename Item, typename Make>
std::vector<Item> living_in_order(const sorted_set& s, Make make) {
    struct keyed {
        uint64_t order;
        heap_entry* e;
    };
    std::vector<keyed> order;
    order.reserve(static_cast<size_t>(s.n_living_entry));
    for (int i = 0; i < s.heap.cur_size; ++i) {
        auto* e = static_cast<heap_entry*>(s.heap.nodes[static_cast<size_t>(i)]);
        if (sorted_set_entry_dying(e)) continue;
        const uint64_t count = ~sorted_set_entry_get_count(e);
        const uint64_t cell = static_cast<uint32_t>(e->value.cell_id) ^ 0x80000000u;
        order.push_back({(count << 32) | cell, e});
    }
    std::sort(order.begin(), order.end(), [](const keyed& a, const keyed& b) { return a.order < b.order; });
    std::vector<Item> out;
    out.reserve(order.size());
    for (const keyed& k : order) out.push_back(make(k.e));
    return out;
}

}  // namespace

std::vector<sorted_set_member> sorted_set_dump(const sorted_set& s) {
    return living_in_order<sorted_set_member>(s, [](const heap_entry* e) {
        return sorted_set_member{sorted_set_entry_get_count(e), &e->value.key, e->value.cell_id, e->value.hashes};
    });
}

std::vector<heap_entry*> sorted_set_living_entries(sorted_set& s) {
    return living_in_order<heap_entry*>(s, [](heap_entry* e) { return e; });
}

int sorted_set_insert_key_and_record_popped_back(sorted_set& s, stored_key& key, uint32_t cnt, int cell_id,
                                                 int* popped_user_data, const fnv1a_triple& hashes) {
    return insert_and_record_popped_back(
        s, sorted_set_find_entry(s, key.view()), [&] { return std::move(key); }, cnt, cell_id, popped_user_data,
        &hashes, nullptr);
}

void sorted_set_reserve_for_rebuild(sorted_set& s, int inserts) {
    const size_t n = static_cast<size_t>(std::max(inserts, 0));
    // At most this many entries are held at once: the heap's own (up to its
    // capacity) and the newcomer placed before the root leaves.
    const size_t held = std::min(static_cast<size_t>(s.heap.max_size), n) + 1;
    s.heap.nodes.reserve(std::min(static_cast<size_t>(s.heap.max_size), held));
    s.slot_counts.reserve(s.heap.nodes.capacity());
    // Emptying the table restores its full load limit; every eviction of the
    // rebuild may then lower it by one (boost's anti-drift rule), so the
    // table holds room for them on top. It is resized only when too small:
    // reserve() would shrink a larger one.
    const size_t table_room = held + n;
    if (float(table_room) > s.hash_tbl.max_load_factor() * float(s.hash_tbl.bucket_count()))
        s.hash_tbl.reserve(table_room);
    // Released entries go back to the free list without allocating.
    s.free_entries.reserve(std::max(held, s.pool.size()));
    while (s.pool.size() < held) s.free_entries.push_back(&s.pool.emplace_back());
}

void sorted_set_empty_for_rebuild(sorted_set& s) noexcept {
    for (int i = 0; i < s.heap.cur_size; ++i) {
        auto* e = static_cast<heap_entry*>(s.heap.nodes[static_cast<size_t>(i)]);
        if (sorted_set_entry_dying(e)) release_entry(s, e);
        s.heap.nodes[static_cast<size_t>(i)] = nullptr;
    }
    s.heap.cur_size = 0;
    s.hash_tbl.clear();
    s.n_living_entry = 0;
}

void sorted_set_reinsert(sorted_set& s, heap_entry* e, uint32_t cnt) noexcept {
    assert(!sorted_set_check_is_full(s) && s.hash_tbl.size() < s.hash_tbl.max_load());
    e->key = stored_value_of(cnt);
    s.hash_tbl.insert(e);  // room reserved: no rehash
    entry_push(s, e);      // heap slots reserved and not full
    ++s.n_living_entry;
}

std::unique_ptr<sorted_set> sorted_set_copy(const sorted_set& s) {
    auto copy = sorted_set_new(s.heap.max_size);
    for (int i = 0; i < s.heap.cur_size; ++i) {
        const auto* e = static_cast<const heap_entry*>(s.heap.nodes[static_cast<size_t>(i)]);
        if (sorted_set_entry_dying(e)) continue;
        int ignored = -1;
        sorted_set_insert_to_available_heap(*copy, e->value.key.copy(), sorted_set_entry_get_count(e), e->value.cell_id,
                        &ignored, &e->value.hashes);
    }
    return copy;
}

void sorted_set_reset(sorted_set& s) noexcept {
    for (int i = 0; i < s.heap.cur_size; ++i) {
        static_cast<heap_entry*>(s.heap.nodes[static_cast<size_t>(i)])->key = 0;
        s.slot_counts[static_cast<size_t>(i)] = 0;
    }
    s.n_living_entry = 0;
}

}  // namespace tx
