#include "tags/minheap.h"

#include <algorithm>
#include <cassert>
#include <new>

namespace tx {

namespace {

// Room taken at creation; capacities above it grow on demand, so a huge K
// does not reserve memory that no member will ever use.
constexpr int kInitialSlots = 1 << 16;

}  // namespace

int init_heap(minheap* heap, int max_size, minheap_cmp cmp, minheap_getindex get,
              minheap_setindex set) noexcept {
    assert(cmp);
    heap->max_size = std::max(max_size, 0);
    heap->cur_size = 0;
    heap->cmp = cmp;
    heap->get = get;
    heap->set = set;
    try {
        heap->nodes.clear();
        heap->nodes.reserve(static_cast<size_t>(std::min(heap->max_size, kInitialSlots)));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

namespace {

// The heap's own callbacks, as callables for the sift routines.
struct heap_less {
    const minheap* s;
    bool operator()(const void* a, const void* b) const noexcept { return s->cmp(a, b); }
};
struct heap_set {
    const minheap* s;
    void operator()(int i, void* node) const noexcept { s->set(i, node); }
};

}  // namespace

void min_heap_shift_up_(minheap* s, unsigned hole, void* node) noexcept {
    assert(s->set);
    heap_less less{s};
    heap_set set{s};
    minheap_sift::up(s, hole, node, less, set);
}

void min_heap_shift_up_unconditional_(minheap* s, unsigned hole, void* node) noexcept {
    assert(s->set);
    heap_less less{s};
    heap_set set{s};
    minheap_sift::up_unconditional(s, hole, node, less, set);
}

void min_heap_shift_down_(minheap* s, unsigned hole, void* node) noexcept {
    assert(s->set);
    heap_less less{s};
    heap_set set{s};
    minheap_sift::down(s, hole, node, less, set);
}

int push_heap(minheap* heap, void* node) noexcept {
    if (heap->cur_size >= heap->max_size) return -1;
    const unsigned hole = static_cast<unsigned>(heap->cur_size);
    if (heap->nodes.size() <= hole) {
        try {
            heap->nodes.push_back(nullptr);
        } catch (const std::bad_alloc&) {
            return -1;
        }
    }
    ++heap->cur_size;
    min_heap_shift_up_(heap, hole, node);
    return 0;
}

void* pop_heap(minheap* heap) noexcept {
    if (heap->cur_size <= 0) return nullptr;
    void* top = heap->nodes[0];
    --heap->cur_size;
    if (heap->cur_size > 0) {
        min_heap_shift_down_(heap, 0, heap->nodes[static_cast<unsigned>(heap->cur_size)]);
    }
    heap->nodes[static_cast<unsigned>(heap->cur_size)] = nullptr;
    return top;
}

int get_node_index(const minheap* heap, const void* node) noexcept {
    assert(heap->get);
    const int index = heap->get(node);
    assert(heap->cur_size > index);
    assert(heap->nodes[index] == node);
    return index;
}

int adjust_heap_node(minheap* heap, void* node) noexcept {
    const unsigned i = static_cast<unsigned>(get_node_index(heap, node));
    assert(heap->set);
    heap_less less{heap};
    heap_set set{heap};
    minheap_sift::adjust(heap, i, node, less, set);
    return 0;
}

}  // namespace tx
