// A min-heap of opaque node pointers with a fixed capacity.
//
// The heap knows nothing of its nodes: the owner supplies the ordering (a
// strict less-than) and two callbacks through which every node records its own
// slot, so that a node whose sort key changed can be re-sifted from where it
// is, without a search. The heap never allocates or frees a node.
//
// Slot i has its parent at (i - 1) / 2 and its children at 2i + 1 and 2i + 2.
// Ties are settled the same way everywhere: a node equal to its parent stays
// below it, a node equal to its smaller child keeps sinking below it, and
// between two equal children the right one is taken.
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
    minheap_cmp cmp = nullptr;
    minheap_getindex get = nullptr;
    minheap_setindex set = nullptr;
};
using min_heap_t = minheap;

// 0, or -1 when the node array cannot be allocated. `cmp` must be given.
int init_heap(minheap* heap, int max_size, minheap_cmp cmp, minheap_getindex get,
              minheap_setindex set) noexcept;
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

// The sift routines once, for any ordering and slot callback: the functions
// above run them through the heap's function pointers, and an owner that
// knows its node type can run them with its own inlined callables (same
// order, same ties, same slots).
namespace minheap_sift {

inline unsigned parent_of(unsigned hole) noexcept { return (hole - 1u) / 2u; }

template <typename Set>
inline void place(minheap* s, unsigned hole, void* node, Set& set) noexcept {
    s->nodes[hole] = node;
    set(static_cast<int>(hole), node);
}

template <typename Less, typename Set>
inline void up(minheap* s, unsigned hole, void* node, Less& less, Set& set) noexcept {
    while (hole > 0 && less(node, s->nodes[parent_of(hole)])) {
        unsigned p = parent_of(hole);
        place(s, hole, s->nodes[p], set);
        hole = p;
    }
    place(s, hole, node, set);
}

template <typename Less, typename Set>
inline void up_unconditional(minheap* s, unsigned hole, void* node, Less& less, Set& set) noexcept {
    do {
        unsigned p = parent_of(hole);
        place(s, hole, s->nodes[p], set);
        hole = p;
    } while (hole > 0 && less(node, s->nodes[parent_of(hole)]));
    place(s, hole, node, set);
}

template <typename Less, typename Set>
inline void down(minheap* s, unsigned hole, void* node, Less& less, Set& set) noexcept {
    const unsigned size = static_cast<unsigned>(s->cur_size);
    unsigned child = 2u * (hole + 1u);
    while (child <= size) {
        if (child == size || less(s->nodes[child - 1u], s->nodes[child])) --child;
        if (less(node, s->nodes[child])) break;
        place(s, hole, s->nodes[child], set);
        hole = child;
        child = 2u * (hole + 1u);
    }
    place(s, hole, node, set);
}

// adjust_heap_node for a node known to sit in slot i.
template <typename Less, typename Set>
inline void adjust(minheap* s, unsigned i, void* node, Less& less, Set& set) noexcept {
    if (i > 0 && less(node, s->nodes[parent_of(i)])) {
        up_unconditional(s, i, node, less, set);
    } else {
        down(s, i, node, less, set);
    }
}

}  // namespace minheap_sift

}  // namespace tx
