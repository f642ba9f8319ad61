// Base64 text of byte records (the standard RFC 4648 alphabet, "=" padding,
// no line breaks), shared by the HyperLogLog and histogram blobs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tx {

// Encodes `n` bytes as padded Base64: 4 characters for every 3 bytes begun,
// so the text length is always a multiple of 4. The text is NUL-terminated in
// a C allocation that the caller releases with free(); *text_len (when not
// null) receives its length without the NUL. Null (and 0) when the text
// cannot be allocated or `data` is null while `n` is not 0.
char* b64_encode(const void* data, std::size_t n, std::size_t* text_len) noexcept;

// Decodes at most `len` characters of `text`. Decoding stops at the first
// "=", at the first character outside the alphabet (a NUL included, so a
// NUL-terminated text may be passed with any larger `len`), or when `len`
// characters are used up, and never reads past the character that stops it.
// Every complete group of 4 characters gives 3 bytes; a closing group of 3 or
// 2 characters gives 2 or 1 bytes; a single leftover character gives nothing.
// Returns the bytes produced (empty for a null text). Throws std::bad_alloc
// when the bytes cannot be stored.
std::vector<uint8_t> b64_decode_ex(const char* text, std::size_t len);

}  // namespace tx
