// Helpers for the C boundary: exported-symbol marking, exception fencing and
// the C allocator for everything handed out to callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

// Marks a definition as part of the exported C API (everything else is hidden).
#define TX_API extern "C" __attribute__((visibility("default")))

// The C allocator behind everything the library takes from malloc, calloc
// or realloc: what it hands out to callers and its own C buffers; memory
// from them is released with free(). HdrHistogram's sources are compiled to
// allocate and release their histograms through the tx_hdr_ functions. All
// are the plain C functions, defined weak so that a test program can put its
// own in their place (to count allocations or make one fail).
extern "C" {
void* tx_c_malloc(std::size_t n) noexcept;
void* tx_c_calloc(std::size_t n, std::size_t size) noexcept;
void* tx_c_realloc(void* p, std::size_t n) noexcept;
void* tx_hdr_malloc(std::size_t n) noexcept;
void* tx_hdr_calloc(std::size_t n, std::size_t size) noexcept;
void* tx_hdr_realloc(void* p, std::size_t n) noexcept;
void tx_hdr_free(void* p) noexcept;
}

namespace tx {

// Runs fn and turns any exception into `on_error`: no exception crosses the C API.
template <typename R, typename F>
inline R c_guard(R on_error, F&& fn) noexcept {
    try {
        return fn();
    } catch (...) {
        return on_error;
    }
}

template <typename F>
inline void c_guard_void(F&& fn) noexcept {
    try {
        fn();
    } catch (...) {
    }
}

// Memory handed out to callers, released by them with free().
template <typename T>
inline T* c_alloc_array(std::size_t n) noexcept {
    if (n == 0) return nullptr;
    if (n > SIZE_MAX / sizeof(T)) return nullptr;
    return static_cast<T*>(tx_c_malloc(n * sizeof(T)));
}

// Owner of such memory until it is handed out.
struct c_free_deleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

inline char* c_strndup(const char* s, std::size_t len) noexcept {
    char* out = static_cast<char*>(tx_c_malloc(len + 1));
    if (out == nullptr) return nullptr;
    if (len != 0) std::memcpy(out, s, len);
    out[len] = '\0';
    return out;
}

inline char* c_strdup(const char* s) noexcept { return c_strndup(s, std::strlen(s)); }

}  // namespace tx
