// A min-heap of node pointers with a fixed capacity.
//
// Slot i has its parent at (i - 1) / 2 and its children at 2i + 1 and 2i + 2.
// Ties are settled one way (minheap_sift::must_rise and must_sink): a node
// equal to its parent stays below it, a node equal to its smaller child keeps
// sinking below it, and between two equal children the right one is taken.
//
// The sift routines are written once, as templates over the slots they move
// nodes between (minheap_sift below). The `minheap` functions run them with
// the owner's callbacks: a strict less-than, and a setter through which every
// node records its own slot, so that a node whose sort key changed can be
// re-sifted from where it is, without a search. An owner that knows its node
// type runs them with inlined slots of its own instead (the sorted set keeps
// each slot's count beside its node). The heap never allocates or frees a node.
#pragma once

#include <vector>

namespace tx {

// True when `a` must sit above `b`.
using minheap_cmp = bool (*)(const void* a, const void* b);
// Reads the slot number stored in a node.
using minheap_getindex = int (*)(const void* node);
// Stores the slot number in a node.
using minheap_setindex = void (*)(int index, void* node);

struct minheap {
    int max_size = 0;
    int cur_size = 0;
    // Slots 0 .. cur_size - 1 are in use. Room for a modest capacity is taken
    // at once; a very large capacity is grown into as members arrive.
    std::vector<void*> nodes;
    // Null for a heap that its owner sifts through slots of its own.
    minheap_cmp cmp = nullptr;
    minheap_getindex get = nullptr;
    minheap_setindex set = nullptr;
};
using min_heap_t = minheap;

// 0, or -1 when the node array cannot be allocated. `cmp` must be given.
int init_heap(minheap* heap, int max_size, minheap_cmp cmp, minheap_getindex get,
              minheap_setindex set) noexcept;
// The same without callbacks, for an owner that moves the nodes through
// minheap_sift with slots of its own.
int init_heap_slots(minheap* heap, int max_size) noexcept;
// 0, or -1 (the node is not placed) when the heap is full.
int push_heap(minheap* heap, void* node) noexcept;
// The node in slot 0, or null when the heap is empty. The popped node's
// stored slot is left as it was.
void* pop_heap(minheap* heap) noexcept;
// Restores the order after the node's sort key changed, in either direction.
int adjust_heap_node(minheap* heap, void* node) noexcept;
// The node's slot, verified against the heap.
int get_node_index(const minheap* heap, const void* node) noexcept;

// Sift routines: `node` goes into the hole at slot `hole` and moves from there.
void min_heap_shift_up_(minheap* s, unsigned hole, void* node) noexcept;
// For a hole whose parent is known to be greater than the node.
void min_heap_shift_up_unconditional_(minheap* s, unsigned hole, void* node) noexcept;
void min_heap_shift_down_(minheap* s, unsigned hole, void* node) noexcept;

// The heap's routines for any slots. A Slots type `S` provides, for its
// node type `S::item` (what moves between slots) and sort key `S::key`:
//   minheap& heap() const            the record: sizes and the node array
//   key key_at(unsigned slot) const  the sort key of the node in a slot
//   key key_of(const item&) const    the sort key of a node
//   bool less(key a, key b) const    true when a must sit above b (strict)
//   item at(unsigned slot) const     the node in a slot (item{} is "none")
//   void place(unsigned slot, const item&)  writes the node into the slot
//                                    and tells the node its slot
//   bool make_room(unsigned slot)    storage for that slot; false when it
//                                    cannot be had (push only)
// Same order, same ties, same slots for every Slots type.
namespace minheap_sift {

inline unsigned parent_of(unsigned hole) noexcept { return (hole - 1u) / 2u; }

// Whether a node of key k in `hole` must rise above its parent: only when it
// is strictly smaller, so a node equal to its parent stays below it.
template <typename Slots, typename Key>
inline bool must_rise(const Slots& s, unsigned hole, const Key& k) noexcept {
    return hole > 0 && s.less(k, s.key_at(parent_of(hole)));
}

// Whether a node of key k in `hole` must sink, and if so into which child
// slot; `size` is the number of slots in use. The smaller child is taken,
// the right one between equals, and the node sinks unless it is strictly
// smaller than that child.
template <typename Slots, typename Key>
inline bool must_sink(const Slots& s, unsigned hole, const Key& k, unsigned size, unsigned& child) noexcept {
    child = 2u * (hole + 1u);
    if (child > size) return false;
    if (child == size || s.less(s.key_at(child - 1u), s.key_at(child))) --child;
    return !s.less(k, s.key_at(child));
}

template <typename Slots, typename Item>
inline void up(Slots& s, unsigned hole, const Item& node) noexcept {
    const auto k = s.key_of(node);
    while (must_rise(s, hole, k)) {
        const unsigned p = parent_of(hole);
        s.place(hole, s.at(p));
        hole = p;
    }
    s.place(hole, node);
}

// For a hole whose parent is known to be greater than the node.
template <typename Slots, typename Item>
inline void up_unconditional(Slots& s, unsigned hole, const Item& node) noexcept {
    const auto k = s.key_of(node);
    do {
        const unsigned p = parent_of(hole);
        s.place(hole, s.at(p));
        hole = p;
    } while (must_rise(s, hole, k));
    s.place(hole, node);
}

template <typename Slots, typename Item>
inline void down(Slots& s, unsigned hole, const Item& node) noexcept {
    const unsigned size = static_cast<unsigned>(s.heap().cur_size);
    const auto k = s.key_of(node);
    unsigned child;
    while (must_sink(s, hole, k, size, child)) {
        s.place(hole, s.at(child));
        hole = child;
    }
    s.place(hole, node);
}

// adjust_heap_node for a node known to sit in slot i.
template <typename Slots, typename Item>
inline void adjust(Slots& s, unsigned i, const Item& node) noexcept {
    if (must_rise(s, i, s.key_of(node))) {
        up_unconditional(s, i, node);
    } else {
        down(s, i, node);
    }
}

// push_heap: 0, or -1 (nothing changes) when the heap is full or the slot
// cannot be had.
template <typename Slots, typename Item>
inline int push(Slots& s, const Item& node) noexcept {
    minheap& h = s.heap();
    if (h.cur_size >= h.max_size) return -1;
    const unsigned hole = static_cast<unsigned>(h.cur_size);
    if (!s.make_room(hole)) return -1;
    ++h.cur_size;
    up(s, hole, node);
    return 0;
}

// pop_heap: the node of slot 0, or item{} when the heap is empty.
template <typename Slots>
inline auto pop(Slots& s) noexcept {
    using item = decltype(s.at(0));
    minheap& h = s.heap();
    if (h.cur_size <= 0) return item{};
    const item top = s.at(0);
    const unsigned last = static_cast<unsigned>(--h.cur_size);
    if (last > 0) down(s, 0, s.at(last));
    h.nodes[last] = nullptr;
    return top;
}

}  // namespace minheap_sift

}  // namespace tx
