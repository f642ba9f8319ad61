// A running 64-bit FNV-1a digest of everything fed to it, for tests that pin
// what a workload produced (exports, blobs, return codes, sketch contents) to
// a value taken from an earlier form of the code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace test {

struct digest {
    uint64_t h = 0xcbf29ce484222325ull;
    void bytes(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ull;
    }
    // The eight bytes of v as they lie in memory.
    void num(int64_t v) { bytes(&v, sizeof v); }
    void text(const std::string& s) { bytes(s.data(), s.size()); }
};

}  // namespace test
