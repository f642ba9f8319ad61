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

}  // namespace tx
