// Fixed-width integers in byte records: big-endian in the histogram and
// HyperLogLog blobs, little-endian in tag keys.
#pragma once

#include <cstdint>

namespace tx {

// Shifting the value instead of copying its memory gives the same bytes on any host and needs no
// alignment of p: 0x01020304 is stored as 01 02 03 04.
inline void put_be32(uint8_t* p, uint32_t v) noexcept {
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline void put_be64(uint8_t* p, uint64_t v) noexcept {
    put_be32(p, static_cast<uint32_t>(v >> 32));
    put_be32(p + 4, static_cast<uint32_t>(v));
}

inline uint32_t get_be32(const uint8_t* p) noexcept {
    // Widened first because a plain uint8_t promotes to signed int, where a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

inline uint64_t get_be64(const uint8_t* p) noexcept { return (uint64_t{get_be32(p)} << 32) | get_be32(p + 4); }

inline void put_le64(uint8_t* p, uint64_t v) noexcept {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint64_t get_le64(const uint8_t* p) noexcept {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
    return v;
}

}  // namespace tx
