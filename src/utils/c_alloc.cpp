// The library's C allocator: the plain C functions (see utils/c_api.h).
#include <cstdlib>

#include "utils/c_api.h"

extern "C" {

// A strong definition of the same name elsewhere in the link wins over a weak one without a
// duplicate-symbol error, so each function can be replaced alone.
__attribute__((weak)) void* tx_c_malloc(std::size_t n) noexcept { return std::malloc(n); }
__attribute__((weak)) void* tx_c_calloc(std::size_t n, std::size_t size) noexcept { return std::calloc(n, size); }
__attribute__((weak)) void* tx_c_realloc(void* p, std::size_t n) noexcept { return std::realloc(p, n); }
__attribute__((weak)) void* tx_hdr_malloc(std::size_t n) noexcept { return std::malloc(n); }
__attribute__((weak)) void* tx_hdr_calloc(std::size_t n, std::size_t size) noexcept { return std::calloc(n, size); }
__attribute__((weak)) void* tx_hdr_realloc(void* p, std::size_t n) noexcept { return std::realloc(p, n); }
// Blocks from the tx_c_ functions go straight to free(), so a replacement for those must return
// memory that free() accepts.
__attribute__((weak)) void tx_hdr_free(void* p) noexcept { std::free(p); }

}
