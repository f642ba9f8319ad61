// Replaces the allocation functions of a test binary (the global operator
// new, and the C allocation functions that the library and HdrHistogram take
// from) so that a test can count the allocations of a call, or make one of
// them fail, and runs a call with each of its allocations failing in turn.
// It also counts the bytes in live blocks of operator new and of HdrHistogram
// (everything the library keeps but the C copies of exporters' global tags).
// Include it from exactly one source file of a binary. The binary reports how
// many allocations it made fail as the figure "allocation failures injected (<binary>)".
#pragma once

#include <errno.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <new>
#include <string>

#include "support/figures.h"
#include "tallix/tallix.h"
#include "test_util.h"

namespace alloc_hooks {

inline bool armed = false;
inline long count = 0;     // allocations seen while armed
inline long fail_at = 0;   // 1-based index of the allocation to fail; 0 for none
inline long injected = 0;  // allocations made to fail, over the whole run
inline std::atomic<long long> live{0};  // bytes asked for by the live blocks counted

// Bytes of the live blocks of operator new and HdrHistogram.
inline long long live_bytes() noexcept { return live.load(std::memory_order_relaxed); }

// Counted blocks carry their size in front of them, so that the count is
// exactly what was asked for (the C library's usable size of a block depends
// on the state of its heap).
constexpr std::size_t kHeader = alignof(std::max_align_t);
inline std::size_t header_for(std::size_t align) noexcept { return align > kHeader ? align : kHeader; }
inline void* counted_malloc(std::size_t n, std::size_t align) noexcept {
    const std::size_t head = header_for(align);
    if (n > SIZE_MAX - 2 * head) return nullptr;
    void* base = head > kHeader ? std::aligned_alloc(head, (n + 2 * head - 1) / head * head) : std::malloc(n + head);
    if (base == nullptr) return nullptr;
    char* p = static_cast<char*>(base) + head;
    std::memcpy(p - sizeof n, &n, sizeof n);
    live.fetch_add(static_cast<long long>(n), std::memory_order_relaxed);
    return p;
}
// Out of line: inlined into a delete, the header read would look to the
// compiler like a read before the object being deleted.
[[gnu::noinline]] inline std::size_t counted_size(const void* p) noexcept {
    std::size_t n;
    std::memcpy(&n, static_cast<const char*>(p) - sizeof n, sizeof n);
    return n;
}
[[gnu::noinline]] inline void counted_free(void* p, std::size_t align) noexcept {
    if (p == nullptr) return;
    live.fetch_sub(static_cast<long long>(counted_size(p)), std::memory_order_relaxed);
    std::free(static_cast<char*>(p) - header_for(align));
}

// Counts one allocation; true when it is the one to fail.
inline bool fail_this_one() noexcept {
    if (!armed) return false;
    ++count;
    if (count != fail_at) return false;
    ++injected;
    return true;
}

// Reports the failures injected when the binary's tests end.
struct injected_report : ::testing::Environment {
    void TearDown() override {
        if (injected > 0)
            figures::report(std::string("allocation failures injected (") + program_invocation_short_name + ")",
                            injected);
    }
};
inline ::testing::Environment* const injected_report_env =
    ::testing::AddGlobalTestEnvironment(new injected_report);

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
    if (fail_this_one()) {
        if (nothrow) return nullptr;
        throw std::bad_alloc();
    }
    void* p = counted_malloc(n, align);
    if (p == nullptr && !nothrow) throw std::bad_alloc();
    return p;
}

// A call to make fail at each of its allocations in turn.
struct scenario {
    const char* name;
    std::function<void(tallix*)> setup;  // runs with allocations working
    std::function<int(tallix*)> action;  // runs with one allocation failing
    int expected;                        // the action's result when nothing fails
};

// What a test can observe of an instance, as text.
using observer = std::string (*)(const tallix*);

// Fails the first, second, ... allocation of the scenario's action, each time
// on a fresh instance that its setup prepared: the action must report
// TX_ERR_FAILED, leave what `observe` sees unchanged, and when tried again
// succeed and leave what a run without failures leaves. Once no allocation
// fails the action must return its expected result; the action must allocate
// at all. Top-K sketches draw from rand(): the same seed before the setup and
// before the action makes every run draw alike.
inline void fail_each_allocation(const scenario& s, observer observe) {
    SCOPED_TRACE(s.name);
    // What the call leaves when nothing fails.
    std::string after;
    {
        test::instance_ptr t = test::make_instance();
        std::srand(7);
        s.setup(t.get());
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        std::srand(11);
        ASSERT_EQ(s.action(t.get()), s.expected);
        after = observe(t.get());
    }
    long n = 1;
    for (;; ++n) {
        test::instance_ptr t = test::make_instance();
        std::srand(7);
        s.setup(t.get());
        ASSERT_FALSE(::testing::Test::HasFatalFailure());
        const std::string before = observe(t.get());
        std::srand(11);
        arm(n);
        const int rc = s.action(t.get());
        const long seen = disarm();
        if (seen < n) {  // no allocation failed: the call went through
            EXPECT_EQ(rc, s.expected);
            break;
        }
        ASSERT_EQ(rc, TX_ERR_FAILED) << "allocation " << n;
        ASSERT_EQ(observe(t.get()), before) << "allocation " << n;
        // A retry does what the first attempt would have done.
        std::srand(11);
        ASSERT_EQ(s.action(t.get()), s.expected) << "retry after allocation " << n;
        ASSERT_EQ(observe(t.get()), after) << "retry after allocation " << n;
    }
    EXPECT_GT(n, 1) << "the call allocated nothing";
}

}  // namespace alloc_hooks

// The library's C allocator (the library's own definitions are weak).
extern "C" void* tx_c_malloc(std::size_t n) noexcept { return alloc_hooks::fail_this_one() ? nullptr : std::malloc(n); }
extern "C" void* tx_c_calloc(std::size_t n, std::size_t size) noexcept {
    return alloc_hooks::fail_this_one() ? nullptr : std::calloc(n, size);
}
extern "C" void* tx_c_realloc(void* p, std::size_t n) noexcept {
    return alloc_hooks::fail_this_one() ? nullptr : std::realloc(p, n);
}
// HdrHistogram's (counted).
extern "C" void* tx_hdr_malloc(std::size_t n) noexcept {
    return alloc_hooks::fail_this_one() ? nullptr : alloc_hooks::counted_malloc(n, 0);
}
extern "C" void* tx_hdr_calloc(std::size_t n, std::size_t size) noexcept {
    if (alloc_hooks::fail_this_one() || (size != 0 && n > SIZE_MAX / size)) return nullptr;
    void* p = alloc_hooks::counted_malloc(n * size, 0);
    if (p != nullptr) std::memset(p, 0, n * size);
    return p;
}
extern "C" void* tx_hdr_realloc(void* p, std::size_t n) noexcept {
    if (alloc_hooks::fail_this_one()) return nullptr;
    void* q = alloc_hooks::counted_malloc(n, 0);
    if (q == nullptr || p == nullptr) return q;
    std::memcpy(q, p, std::min(n, alloc_hooks::counted_size(p)));
    alloc_hooks::counted_free(p, 0);
    return q;
}
extern "C" void tx_hdr_free(void* p) noexcept { alloc_hooks::counted_free(p, 0); }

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
void operator delete(void* p) noexcept { alloc_hooks::counted_free(p, 0); }
void operator delete[](void* p) noexcept { alloc_hooks::counted_free(p, 0); }
void operator delete(void* p, std::size_t) noexcept { alloc_hooks::counted_free(p, 0); }
void operator delete[](void* p, std::size_t) noexcept { alloc_hooks::counted_free(p, 0); }
void operator delete(void* p, const std::nothrow_t&) noexcept { alloc_hooks::counted_free(p, 0); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { alloc_hooks::counted_free(p, 0); }
void operator delete(void* p, std::align_val_t a) noexcept { alloc_hooks::counted_free(p, std::size_t(a)); }
void operator delete[](void* p, std::align_val_t a) noexcept { alloc_hooks::counted_free(p, std::size_t(a)); }
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept {
    alloc_hooks::counted_free(p, std::size_t(a));
}
void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept {
    alloc_hooks::counted_free(p, std::size_t(a));
}
#pragma GCC diagnostic pop
