#include "utils/very_fast_json_writer.h"

#include <bit>
#include <cmath>

#include "utils/c_api.h"

namespace tx {

namespace {

// What a byte of a string becomes: 0 when it is copied as it stands, kLead for
// a byte of 0x80 and above (the start of a UTF-8 sequence, or an invalid
// byte), otherwise the character after the backslash ('u' for the \u00XX form).
constexpr char kLead = 1;
constexpr auto kEscape = [] {
    struct table {
        char v[256];
    } t{};
    for (int c = 0; c < 0x20; ++c) t.v[c] = 'u';
    constexpr char kShort[][2] = {{'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'},
                                  {'\t', 't'}, {'"', '"'}, {'\\', '\\'}};
    for (const auto& [c, e] : kShort) t.v[static_cast<unsigned char>(c)] = e;
    for (int c = 0x80; c < 0x100; ++c) t.v[c] = kLead;
    return t;
}();

inline char escape_of(char c) noexcept { return kEscape.v[static_cast<unsigned char>(c)]; }

// U+FFFD, written for every byte that does not belong to a valid UTF-8 sequence.
constexpr char kReplacement[] = "\xEF\xBF\xBD";
constexpr size_t kReplacementLen = 3;
// The most bytes one input byte becomes (a control byte as \u00XX).
constexpr size_t kWidest = 6;

inline uint64_t load8(const char* p) noexcept {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}
inline uint64_t load4(const char* p) noexcept {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The bytes of v that need more than copying, flagged by their high bits: a
// byte of 0x80 and above sets its own (v itself); a byte below 0x20, '"' or
// '\\' sets at least that of the lowest such byte, and nothing below it
// borrows. So the mask is 0 exactly when no byte needs care, and its lowest
// flag is the first byte that does.
inline uint64_t care_mask(uint64_t v) noexcept {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    const uint64_t quote = v ^ (kOnes * '"');
    const uint64_t slash = v ^ (kOnes * '\\');
    const uint64_t hit = v | ((v - kOnes * 0x20) & ~v) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash);
    return hit & kHigh;
}
inline bool needs_care(uint64_t v) noexcept { return care_mask(v) != 0; }

// Bytes that need nothing at the start of s[0, n), one at a time.
inline size_t plain_bytes(const char* s, size_t n) noexcept {
    size_t i = 0;
    while (i < n && escape_of(s[i]) == 0) ++i;
    return i;
}

// Length of the longest prefix of ASCII that needs no escaping, eight bytes
// at a time. The last bytes are tested in one block too: the eight bytes
// ending the string when it has eight or more, otherwise two overlapping
// four-byte loads, or (below four bytes) its bytes with plain filler.
size_t plain_prefix(const char* s, size_t len) noexcept {
    size_t i = 0;
    for (; i + 8 <= len; i += 8)
        if (needs_care(load8(s + i))) return i + plain_bytes(s + i, 8);
    const size_t rest = len - i;
    if (rest == 0) return len;
    uint64_t v;
    if (len >= 8) {
        v = load8(s + len - 8);
    } else if (len >= 4) {
        v = load4(s) | load4(s + len - 4) << 32;
    } else {
        v = uint64_t(uint8_t(s[0])) | uint64_t(uint8_t(s[len / 2])) << 8 | uint64_t(uint8_t(s[len - 1])) << 16 |
            0x6161616161000000ull;
    }
    if (!needs_care(v)) return len;
    return i + plain_bytes(s + i, rest);
}

// The length of the well-formed UTF-8 sequence that starts at s[0] (a byte of
// 0x80 and above) within the avail bytes left, or 0 when none starts there:
// a continuation byte, a lead byte that no code point encodes with (0xC0,
// 0xC1, 0xF5 to 0xFF), an overlong form, a surrogate (U+D800 to U+DFFF), a
// code point above U+10FFFF, or a sequence cut short by a wrong byte or by
// the end of the string.
[[gnu::always_inline]] inline size_t utf8_sequence(const unsigned char* s, size_t avail) noexcept {
    const unsigned c = s[0];
    auto cont = [](unsigned b) noexcept { return (b & 0xC0u) == 0x80u; };
    if (c < 0xC2) return 0;
    if (c < 0xE0) return avail >= 2 && cont(s[1]) ? 2 : 0;
    if (c < 0xF0) {
        if (avail < 3) return 0;
        // E0 would be overlong below A0; ED would be a surrogate from A0.
        const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
        const unsigned hi = c == 0xED ? 0x9F : 0xBF;
        return s[1] >= lo && s[1] <= hi && cont(s[2]) ? 3 : 0;
    }
    if (c < 0xF5) {
        if (avail < 4) return 0;
        // F0 would be overlong below 90; F4 would pass U+10FFFF from 90.
        const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
        const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
        return s[1] >= lo && s[1] <= hi && cont(s[2]) && cont(s[3]) ? 4 : 0;
    }
    return 0;
}

// The string from byte i on as it goes between the quotes: escaped where
// JSON requires it, well-formed UTF-8 copied, and every other byte of 0x80
// and above replaced by U+FFFD (one for each such byte: a sequence cut short
// gives one for each of its bytes). Eight bytes at a time: a block that needs
// nothing is copied whole, otherwise the bytes before the first one that
// needs care. With Write, the text is written at p, which must have room for
// it (a block is stored whole before its end is known: the output from there
// on is at least as long as the eight bytes); either way the result is its
// length.
template <bool Write>
size_t encode_tail(const char* s, size_t i, size_t len, char* p) noexcept {
    static constexpr char kHex[] = "0123456789abcdef";
    size_t out = 0;
    while (i < len) {
        if (len - i >= 8) {
            const uint64_t v = load8(s + i);
            const uint64_t mask = care_mask(v);
            if constexpr (Write) std::memcpy(p + out, &v, 8);
            if (mask == 0) {
                out += 8;
                i += 8;
                continue;
            }
            const auto k = static_cast<size_t>(std::countr_zero(mask) / 8);
            out += k;
            i += k;
        }
        // s[i] needs care, or fewer than eight bytes are left.
        const char c = s[i];
        const char e = escape_of(c);
        if (e == 0) {
            if constexpr (Write) p[out] = c;
            out += 1;
            i += 1;
        } else if (e == kLead) {
            const size_t n = utf8_sequence(reinterpret_cast<const unsigned char*>(s + i), len - i);
            if (n == 0) {
                if constexpr (Write) std::memcpy(p + out, kReplacement, kReplacementLen);
                out += kReplacementLen;
                i += 1;
            } else {
                if constexpr (Write) {
                    char* q = p + out;
                    q[0] = s[i];
                    q[1] = s[i + 1];
                    if (n > 2) q[2] = s[i + 2];
                    if (n > 3) q[3] = s[i + 3];
                }
                out += n;
                i += n;
            }
        } else if (e != 'u') {
            if constexpr (Write) {
                p[out] = '\\';
                p[out + 1] = e;
            }
            out += 2;
            i += 1;
        } else {
            if constexpr (Write) {
                const auto u = static_cast<unsigned char>(c);
                char* q = p + out;
                q[0] = '\\';
                q[1] = 'u';
                q[2] = '0';
                q[3] = '0';
                q[4] = kHex[u >> 4];
                q[5] = kHex[u & 0xF];
            }
            out += 6;
            i += 1;
        }
    }
    return out;
}

}  // namespace

json_writer::json_writer()
    : buffer_(static_cast<char*>(tx_c_calloc(kStep, 1))), cursor_(0), buffer_size_(kStep) {
    if (!buffer_) throw std::bad_alloc();
}

void json_writer::grow(size_t n) {
    // Smallest multiple of 4096 above cursor + n.
    if (n > SIZE_MAX - cursor_ - kStep) throw std::bad_alloc();
    size_t need = cursor_ + n + 1;
    size_t new_size = buffer_size_;
    if (new_size < need) new_size += (need - new_size + kStep - 1) / kStep * kStep;
    void* p = tx_c_realloc(buffer_.get(), new_size);
    if (p == nullptr) throw std::bad_alloc();
    (void)buffer_.release();
    buffer_.reset(static_cast<char*>(p));
    if (buffer_size_ == 0) buffer_.get()[0] = '\0';
    buffer_size_ = new_size;
}

void json_writer::str_item(const char* bytes, size_t len) {
    if (len == 0) bytes = "";
    // Most strings are ASCII that needs no escaping: one scan, one block copy.
    const size_t plain = plain_prefix(bytes, len);
    size_t out_len = len;
    if (plain != len) {
        // All the room is asked for before anything of the item is written: a
        // short rest gets the room of its widest form, a long one is measured
        // first, so that the buffer grows by no more than the text needs.
        const size_t rest = len - plain;
        out_len = plain + (rest <= kStep / kWidest ? kWidest * rest : encode_tail<false>(bytes, plain, len, nullptr));
    }
    reserve_more(out_len + 2);
    char* p = buffer_.get() + cursor_;
    *p++ = '"';
    std::memcpy(p, bytes, plain);
    p += plain;
    if (plain != len) p += encode_tail<true>(bytes, plain, len, p);
    *p++ = '"';
    *p = '\0';
    cursor_ = static_cast<size_t>(p - buffer_.get());
}

void json_writer::double_field(std::string_view key, double value) {
    if (!std::isfinite(value)) {
        null_field(key);
        return;
    }
    str_item(key.data(), key.size());
    // ":" + up to 31 characters + "," fit in the room asked for; a longer
    // number (magnitude 1e28 and above) is written whole after a second check.
    reserve_more(34);
    char* p = buffer_.get() + cursor_;
    *p++ = ':';
    auto res = std::to_chars(p, p + 31, value, std::chars_format::fixed, 2);
    if (res.ec != std::errc()) {
        char big[320];  // "%.2f" of the largest double takes 312 characters
        res = std::to_chars(big, big + sizeof big, value, std::chars_format::fixed, 2);
        const auto len = static_cast<size_t>(res.ptr - big);
        buffer_.get()[cursor_] = '\0';
        reserve_more(len + 3);
        p = buffer_.get() + cursor_;
        *p++ = ':';
        std::memcpy(p, big, len);
        res.ptr = p + len;
    }
    p = res.ptr;
    *p++ = ',';
    *p = '\0';
    cursor_ = static_cast<size_t>(p - buffer_.get());
}

void json_writer::end_map() {
    if (cursor_ > 0 && buffer_.get()[cursor_ - 1] == ',') {
        buffer_.get()[cursor_ - 1] = '}';
        put(',');
    } else {
        // No field since the map was opened: close it as an empty object,
        // itself followed by the trailing comma like every other item.
        append_raw("},", 2);
    }
}

void json_writer::object_item(std::string_view key, const json_writer& inner) {
    str_item(key.data(), key.size());
    const size_t inner_len = inner.cursor_ == 0 ? 0 : inner.cursor_ - 1;
    reserve_more(2 + inner_len + 2);
    char* p = buffer_.get() + cursor_;
    *p++ = ':';
    *p++ = '{';
    if (inner_len != 0) {
        std::memcpy(p, inner.buffer_.get(), inner_len);
        p += inner_len;
    }
    *p++ = '}';
    *p++ = ',';
    *p = '\0';
    cursor_ = static_cast<size_t>(p - buffer_.get());
}

char* json_writer::release(size_t* len) noexcept {
    char* out = nullptr;
    size_t n = 0;
    if (cursor_ > 0) {
        n = cursor_ - 1;
        out = buffer_.release();
        out[n] = '\0';
    } else {
        buffer_.reset();
    }
    cursor_ = 0;
    buffer_size_ = 0;
    if (len != nullptr) *len = n;
    return out;
}

char* json_writer_unwrap(const json_writer& w) noexcept {
    if (w.empty()) return nullptr;
    return c_strndup(w.c_str(), w.size());
}

}  // namespace tx
