/*
 * Runs the shared sift templates over an array of untyped node pointers, with ordering and slot
 * bookkeeping done through the owner's function pointers. Each entry point wraps the heap in a
 * short-lived adapter that holds no state beyond the heap pointer. A heap has to be initialised
 * with its callbacks before nodes are pushed, popped or adjusted through these functions.
 */
#include "tags/minheap.h"

#include <algorithm>
#include <cassert>
#include <new>

namespace tx {

namespace {

// Room taken at creation; capacities above it grow on demand, so a huge K
// does not reserve memory that no member will ever use.
constexpr int kInitialSlots = 1 << 16;

// The heap's slots as the owner's callbacks see them: a node is its own key.
struct callback_slots {
    using item = void*;
    using key = const void*;
    minheap* s;

    explicit callback_slots(minheap* heap) noexcept : s(heap) {}

    minheap& heap() const noexcept { return *s; }
    key key_at(unsigned slot) const noexcept { return s->nodes[slot]; }
    key key_of(item node) const noexcept { return node; }
    bool less(key a, key b) const noexcept { return s->cmp(a, b); }
    item at(unsigned slot) const noexcept { return s->nodes[slot]; }
    void place(unsigned slot, item node) const noexcept {
        assert(s->set);
        s->nodes[slot] = node;
        // Every move reports the new slot here; adjust_heap_node relies on that stored number to
        // find a node without searching.
        s->set(static_cast<int>(slot), node);
    }
    // One push_back is enough because push asks only for slot cur_size, and the array never
    // shrinks on a pop, so its size is at least cur_size.
    bool make_room(unsigned slot) const noexcept {
        if (s->nodes.size() > slot) return true;
        try {
            s->nodes.push_back(nullptr);
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }
};

}  // namespace

int init_heap_slots(minheap* heap, int max_size) noexcept {
    heap->max_size = std::max(max_size, 0);
    heap->cur_size = 0;
    try {
        heap->nodes.clear();
        // Only the reservation is capped, not the capacity: max_size 100000 reserves 65536 slots,
        // and later pushes grow the array. A negative max_size became 0, so every push is refused.
        heap->nodes.reserve(static_cast<size_t>(std::min(heap->max_size, kInitialSlots)));
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

int init_heap(minheap* heap, int max_size, minheap_cmp cmp, minheap_getindex get,
              minheap_setindex set) noexcept {
    assert(cmp);
    heap->cmp = cmp;
    heap->get = get;
    heap->set = set;
    return init_heap_slots(heap, max_size);
}

void min_heap_shift_up_(minheap* s, unsigned hole, void* node) noexcept {
    callback_slots slots(s);
    minheap_sift::up(slots, hole, node);
}

void min_heap_shift_up_unconditional_(minheap* s, unsigned hole, void* node) noexcept {
    callback_slots slots(s);
    minheap_sift::up_unconditional(slots, hole, node);
}

// Children are looked for only below cur_size, so a removal must lower cur_size first, as pop
// does.
void min_heap_shift_down_(minheap* s, unsigned hole, void* node) noexcept {
    callback_slots slots(s);
    minheap_sift::down(slots, hole, node);
}

int push_heap(minheap* heap, void* node) noexcept {
    if (heap->cur_size >= heap->max_size) return -1;
    callback_slots slots(heap);
    return minheap_sift::push(slots, node);
}

void* pop_heap(minheap* heap) noexcept {
    if (heap->cur_size <= 0) return nullptr;
    callback_slots slots(heap);
    return minheap_sift::pop(slots);
}

int get_node_index(const minheap* heap, const void* node) noexcept {
    assert(heap->get);
    const int index = heap->get(node);
    assert(heap->cur_size > index);
    assert(heap->nodes[index] == node);
    return index;
}

// The node must currently be in the heap, since its stored slot is where sifting starts.
int adjust_heap_node(minheap* heap, void* node) noexcept {
    const unsigned i = static_cast<unsigned>(get_node_index(heap, node));
    callback_slots slots(heap);
    minheap_sift::adjust(slots, i, node);
    return 0;
}

}  // namespace tx
