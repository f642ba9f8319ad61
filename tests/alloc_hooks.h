// Replaces the allocation functions of a test binary (the global operator
// new, and the C allocator that the library and HdrHistogram take from) so
// that a test can count the allocations of a call, or make one of them fail,
// and runs a call with each of its allocations failing in turn. Include it
// from exactly one source file of a binary. The binary reports how many
// allocations it made fail as the figure "allocation failures injected (<binary>)".
#pragma once

#include <errno.h>
#include <gtest/gtest.h>

#include <cstddef>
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
    if (n == 0) n = 1;
    void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align)
                                                : std::malloc(n);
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
