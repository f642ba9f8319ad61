// The compound key builder of compound_key_buffer, inline: recording calls
// build a key on every call, and inlined into them the build keeps the tags
// and the view in registers. Included by the recording paths and by
// my_ut_hash.cpp, which defines the out-of-line build() and build_checked().
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "tags/my_ut_hash.h"
#include "utils/byte_order.h"

namespace tx {

// The key of an empty tag array ("no tags").
const tag_key_view& no_tags_key() noexcept;

inline uint32_t tag_key_hash_inline(const uint8_t* data, size_t len) noexcept {
    return uint32_t(XXH3_64bits(data, len));
}

namespace key_build {

// Copies n bytes; short copies (the usual tag names and values) inline, with
// overlapping loads and stores instead of a call and a length loop.
inline void copy_short(uint8_t* dst, const void* src_v, size_t n) noexcept {
    const auto* src = static_cast<const uint8_t*>(src_v);
    if (n >= 8 && n <= 16) {
        uint64_t a, b;
        std::memcpy(&a, src, 8);
        std::memcpy(&b, src + n - 8, 8);
        std::memcpy(dst, &a, 8);
        std::memcpy(dst + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
        uint32_t a, b;
        std::memcpy(&a, src, 4);
        std::memcpy(&b, src + n - 4, 4);
        std::memcpy(dst, &a, 4);
        std::memcpy(dst + n - 4, &b, 4);
    } else if (n > 0 && n < 4) {
        dst[0] = src[0];
        dst[n / 2] = src[n / 2];
        dst[n - 1] = src[n - 1];
    } else if (n > 16) {
        std::memcpy(dst, src, n);
    }
}

// The tag's type as the integer a C caller stored, and whether it is known.
inline bool tag_type_is_known(const tallix_tag& t) noexcept {
    std::underlying_type_t<tx_tag_type> type;
    static_assert(sizeof(type) == sizeof(t.type));
    std::memcpy(&type, &t.type, sizeof(type));
    return type == TAG_INTEGER || type == TAG_DOUBLE || type == TAG_CSTRING;
}

}  // namespace key_build

template <bool Check>
[[gnu::always_inline]] inline bool compound_key_buffer::build_inline(const tallix_tag* tags, size_t n_tag, tag_key_view* out_view) {
    // One test covers no tags and too many tags (n_tag - 1 wraps for 0).
    if (n_tag - 1 >= kMaxKeyTags || tags == nullptr) [[unlikely]] {
        if (n_tag != 0 && (Check || tags != nullptr)) return false;
        *out_view = no_tags_key();
        return true;
    }
    // One pass; the buffer grows (out of line) only while warming up. Checked
    // builds test each tag before reading its strings, in the order
    // tags_are_valid does, so the first fault found is the same.
    size_t len = 0;
    for (size_t i = 0; i < n_tag; ++i) {
        const tallix_tag& t = tags[i];
        if constexpr (Check) {
            if (t.key == nullptr || !key_build::tag_type_is_known(t)) [[unlikely]]
                return false;
        }
        const bool is_str = t.type == TAG_CSTRING;
        if constexpr (Check) {
            if (is_str && t.value_str == nullptr) [[unlikely]]
                return false;
        }
        // No object is larger than PTRDIFF_MAX, so the sum of two lengths
        // cannot wrap; len stays within cap_ (at most kMaxKeyLen).
        const size_t klen = std::strlen(t.key);
        const size_t vlen = is_str ? std::strlen(t.value_str) : 8;
        if (cap_ - len < klen + vlen) [[unlikely]] {
            if (!reserve_rest(tags + i, n_tag - i, len)) return false;
        }
        uint8_t* out = data_ + len;
        key_build::copy_short(out, t.key, klen);
        out += klen;
        if (is_str) {
            key_build::copy_short(out, t.value_str, vlen);
        } else {
            // The 8 value bytes, little-endian (integers and doubles share the union).
            uint64_t bits;
            static_assert(sizeof(bits) == sizeof(t.value_longlong) && sizeof(bits) == sizeof(t.value_double));
            std::memcpy(&bits, &t.value_longlong, 8);
            if constexpr (std::endian::native == std::endian::little)
                std::memcpy(out, &bits, 8);
            else
                put_le64(out, bits);
        }
        len += klen + vlen;
    }
    // Tags of empty names and values give a key of no bytes, possibly before
    // the buffer exists: it still points at real storage.
    static constexpr uint8_t kEmptyKey[1] = {0};
    const uint8_t* b = data_ ? data_ : kEmptyKey;
    *out_view = {b, uint32_t(len), tag_key_hash_inline(b, len), tags, n_tag, nullptr, 0};
    return true;
}

}  // namespace tx
