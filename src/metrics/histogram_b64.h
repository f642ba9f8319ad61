// The two Base64 operations the histogram blob needs: bytes to C-allocated
// text, and text to bytes (reading stops at the length, at "=" or at the
// first character outside the standard alphabet).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace tx {

namespace histogram_b64_detail {
inline constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// The inverse of alphabet: a character's index there, 0 to 63. The -1 for anything else, "=" and
// line breaks included, is what ends decoding.
inline int value_of(char c) noexcept {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace histogram_b64_detail

// NUL-terminated text in a C allocation; false (null, 0) when memory runs out.
inline bool blob_b64_encode(const uint8_t* bytes, size_t n, char** text, size_t* len) noexcept {
    using histogram_b64_detail::alphabet;
    // Four characters for each group of three bytes, a partial group counting as whole: 4 bytes
    // give (4 + 2) / 3 * 4 = 8. The NUL is allocated on top and not counted in *len.
    const size_t out_len = (n + 2) / 3 * 4;
    char* out = static_cast<char*>(std::malloc(out_len + 1));
    *text = nullptr;
    *len = 0;
    if (out == nullptr) return false;
    size_t o = 0;
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const uint32_t w = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        out[o++] = alphabet[(w >> 18) & 63];
        out[o++] = alphabet[(w >> 12) & 63];
        out[o++] = alphabet[(w >> 6) & 63];
        out[o++] = alphabet[w & 63];
    }
    // One byte fills two characters, the second padded with four zero bits: 0x4D becomes "TQ==".
    if (n - i == 1) {
        const uint32_t w = uint32_t{bytes[i]} << 16;
        out[o++] = alphabet[(w >> 18) & 63];
        out[o++] = alphabet[(w >> 12) & 63];
        out[o++] = '=';
        out[o++] = '=';
    } else if (n - i == 2) {
        // Two bytes fill three characters, the last padded with two zero bits.
        const uint32_t w = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8);
        out[o++] = alphabet[(w >> 18) & 63];
        out[o++] = alphabet[(w >> 12) & 63];
        out[o++] = alphabet[(w >> 6) & 63];
        out[o++] = '=';
    }
    out[o] = '\0';
    *text = out;
    *len = o;
    return true;
}

// Throws std::bad_alloc.
inline std::vector<uint8_t> blob_b64_decode(const char* text, size_t len) {
    std::vector<uint8_t> out;
    // An upper bound, so push_back does not reallocate: 7 characters reserve 6 bytes and yield at
    // most 5.
    out.reserve(len / 4 * 3 + 3);
    uint32_t acc = 0;
    int have = 0;
    for (size_t i = 0; i < len; ++i) {
        const int v = histogram_b64_detail::value_of(text[i]);
        if (v < 0) break;
        acc = (acc << 6) | static_cast<uint32_t>(v);
        // Four characters make 24 bits, which is three whole bytes; the casts keep the low eight
        // bits of each shift.
        if (++have == 4) {
            out.push_back(static_cast<uint8_t>(acc >> 16));
            out.push_back(static_cast<uint8_t>(acc >> 8));
            out.push_back(static_cast<uint8_t>(acc));
            acc = 0;
            have = 0;
        }
    }
    // Three characters hold 18 bits: two bytes, with the two padding bits shifted out unchecked. A
    // single leftover character has only 6 bits and yields nothing.
    if (have == 3) {
        out.push_back(static_cast<uint8_t>(acc >> 10));
        out.push_back(static_cast<uint8_t>(acc >> 2));
    } else if (have == 2) {
        // Drops four padding bits of 12: "TQ" gives 19 * 64 + 16 = 1232, and 1232 >> 4 is 0x4D.
        out.push_back(static_cast<uint8_t>(acc >> 4));
    }
    return out;
}

}  // namespace tx
