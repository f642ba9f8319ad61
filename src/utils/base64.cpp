/*
 * Converts between bytes and padded Base64 text. Both directions pack three bytes, or four
 * characters, into the low 24 bits of a word and handle a short last group apart. Encoding returns
 * one C-allocated string; decoding returns a vector and stops at the first character outside the
 * alphabet. The decode table is computed from the encoding alphabet at compile time, so the two
 * cannot drift apart.
 */
#include "utils/base64.h"

#include <array>

#include "utils/c_api.h"

namespace tx {

namespace {

constexpr char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Lies outside the six-bit range 0 to 63, so it cannot be mistaken for a decoded value.
constexpr uint8_t k_invalid = 0xFF;

// Six-bit value of every byte; k_invalid for bytes outside the alphabet
// ("=" and NUL included).
constexpr std::array<uint8_t, 256> make_decode_table() {
    std::array<uint8_t, 256> table{};
    for (auto& v : table) v = k_invalid;
    for (uint8_t i = 0; i < 64; ++i) table[static_cast<unsigned char>(k_alphabet[i])] = i;
    return table;
}
constexpr std::array<uint8_t, 256> k_decode = make_decode_table();

}  // namespace

char* b64_encode(const void* data, std::size_t n, std::size_t* text_len) noexcept {
    // Cleared first, so that each failure return below leaves a length of 0.
    if (text_len != nullptr) *text_len = 0;
    if (data == nullptr && n != 0) return nullptr;
    // Keeps len + 1 from wrapping: the text needs at most 4 * (n / 3 + 1) characters and the
    // terminator.
    if (n / 3 >= (SIZE_MAX - 1) / 4) return nullptr;
    // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters. Empty input gives 0 and
    // still gets an allocated empty string.
    const std::size_t len = (n + 2) / 3 * 4;
    char* out = c_alloc_array<char>(len + 1);
    if (out == nullptr) return nullptr;

    const auto* in = static_cast<const uint8_t*>(data);
    char* p = out;
    std::size_t i = 0;
    for (; n - i >= 3; i += 3) {
        const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8) | in[i + 2];
        *p++ = k_alphabet[(v >> 18) & 0x3F];
        *p++ = k_alphabet[(v >> 12) & 0x3F];
        *p++ = k_alphabet[(v >> 6) & 0x3F];
        *p++ = k_alphabet[v & 0x3F];
    }
    // One byte fills two characters, the second padded with zero bits: 0x4D splits into 19 and 16,
    // giving "TQ==".
    if (n - i == 1) {
        const uint32_t v = uint32_t{in[i]} << 16;
        *p++ = k_alphabet[(v >> 18) & 0x3F];
        *p++ = k_alphabet[(v >> 12) & 0x3F];
        *p++ = '=';
        *p++ = '=';
    } else if (n - i == 2) {
        const uint32_t v = (uint32_t{in[i]} << 16) | (uint32_t{in[i + 1]} << 8);
        *p++ = k_alphabet[(v >> 18) & 0x3F];
        *p++ = k_alphabet[(v >> 12) & 0x3F];
        *p++ = k_alphabet[(v >> 6) & 0x3F];
        *p++ = '=';
    }
    *p = '\0';
    if (text_len != nullptr) *text_len = len;
    return out;
}

// Does not report a cut: a line break ends the decoding just as padding does, and whatever follows
// is ignored.
std::vector<uint8_t> b64_decode_ex(const char* text, std::size_t len) {
    std::vector<uint8_t> out;
    if (text == nullptr) return out;

    // Find where decoding stops before allocating, so the output is sized once.
    std::size_t n = 0;
    while (n < len && k_decode[static_cast<unsigned char>(text[n])] != k_invalid) ++n;

    out.reserve(n / 4 * 3 + 2);
    std::size_t i = 0;
    for (; n - i >= 4; i += 4) {
        const uint32_t v = (uint32_t{k_decode[static_cast<unsigned char>(text[i])]} << 18) |
                           (uint32_t{k_decode[static_cast<unsigned char>(text[i + 1])]} << 12) |
                           (uint32_t{k_decode[static_cast<unsigned char>(text[i + 2])]} << 6) |
                           uint32_t{k_decode[static_cast<unsigned char>(text[i + 3])]};
        out.push_back(static_cast<uint8_t>(v >> 16));
        out.push_back(static_cast<uint8_t>(v >> 8));
        out.push_back(static_cast<uint8_t>(v));
    }
    const std::size_t rest = n - i;
    // Two characters carry one byte and three carry two; a single one holds just six bits and is
    // dropped. For "TQ", 19 and 16 give back 0x4D.
    if (rest >= 2) {
        uint32_t v = (uint32_t{k_decode[static_cast<unsigned char>(text[i])]} << 18) |
                     (uint32_t{k_decode[static_cast<unsigned char>(text[i + 1])]} << 12);
        if (rest == 3) v |= uint32_t{k_decode[static_cast<unsigned char>(text[i + 2])]} << 6;
        out.push_back(static_cast<uint8_t>(v >> 16));
        if (rest == 3) out.push_back(static_cast<uint8_t>(v >> 8));
    }
    return out;
}

}  // namespace tx
