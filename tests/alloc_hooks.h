// Replaces the global allocation functions of a test binary so that a test
// can count the allocations of a call, or make one of them fail. Include it
// from exactly one source file of a binary.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace alloc_hooks {

inline bool armed = false;
inline long count = 0;    // allocations seen while armed
inline long fail_at = 0;  // 1-based index of the allocation to fail; 0 for none

// Starts counting; the fail_nth-th allocation from now on fails (0: none fails).
inline void arm(long fail_nth = 0) {
    count = 0;
    fail_at = fail_nth;
    armed = true;
}
// Stops counting; returns the number of allocations seen.
inline long disarm() {
    armed = false;
    return count;
}

inline void* allocate(std::size_t n, std::size_t align, bool nothrow) {
    if (armed) {
        ++count;
        if (count == fail_at) {
            if (nothrow) return nullptr;
            throw std::bad_alloc();
        }
    }
    if (n == 0) n = 1;
    void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align)
                                                : std::malloc(n);
    if (p == nullptr && !nothrow) throw std::bad_alloc();
    return p;
}

}  // namespace alloc_hooks

void* operator new(std::size_t n) { return alloc_hooks::allocate(n, 0, false); }
void* operator new[](std::size_t n) { return alloc_hooks::allocate(n, 0, false); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return alloc_hooks::allocate(n, 0, true); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return alloc_hooks::allocate(n, 0, true); }
void* operator new(std::size_t n, std::align_val_t a) { return alloc_hooks::allocate(n, std::size_t(a), false); }
void* operator new[](std::size_t n, std::align_val_t a) { return alloc_hooks::allocate(n, std::size_t(a), false); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return alloc_hooks::allocate(n, std::size_t(a), true);
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return alloc_hooks::allocate(n, std::size_t(a), true);
}
// The replaced operator new allocates with malloc, so free is the match; GCC
// cannot see that where it inlines both ends.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop
