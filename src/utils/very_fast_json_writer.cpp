#include "utils/very_fast_json_writer.h"

#include <cmath>

#include "utils/c_api.h"

namespace tx {

namespace {

// For every byte: 0 when it is copied as it stands, otherwise the character
// after the backslash ('u' for the \u00XX form).
constexpr auto kEscape = [] {
    struct table {
        char v[256];
    } t{};
    for (int c = 0; c < 0x20; ++c) t.v[c] = 'u';
    constexpr char kShort[][2] = {{'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'},
                                  {'\t', 't'}, {'"', '"'}, {'\\', '\\'}};
    for (const auto& [c, e] : kShort) t.v[static_cast<unsigned char>(c)] = e;
    return t;
}();

inline char escape_of(char c) noexcept { return kEscape.v[static_cast<unsigned char>(c)]; }

// Bytes of the escaped form of s (without the quotes).
size_t escaped_length(const char* s, size_t len) noexcept {
    size_t out = len;
    for (size_t i = 0; i < len; ++i) {
        char e = escape_of(s[i]);
        if (e != 0) out += (e == 'u') ? 5 : 1;
    }
    return out;
}

// Length of the longest prefix that needs no escaping, eight bytes at a time.
size_t plain_prefix(const char* s, size_t len) noexcept {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHigh = 0x8080808080808080ull;
    size_t i = 0;
    for (; i + 8 <= len; i += 8) {
        uint64_t v;
        std::memcpy(&v, s + i, 8);
        const uint64_t quote = v ^ (kOnes * '"');
        const uint64_t slash = v ^ (kOnes * '\\');
        // A high bit is set where some byte is below 0x20, or equals '"' or '\\'.
        const uint64_t hit = ((v - kOnes * 0x20) & ~v) | ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash);
        if ((hit & kHigh) != 0) break;
    }
    while (i < len && escape_of(s[i]) == 0) ++i;
    return i;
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
    // Most strings need no escaping: one scan, one block copy.
    const size_t plain = plain_prefix(bytes, len);
    const size_t out_len = plain == len ? len : plain + escaped_length(bytes + plain, len - plain);
    reserve_more(out_len + 2);
    char* p = buffer_.get() + cursor_;
    *p++ = '"';
    std::memcpy(p, bytes, plain);
    p += plain;
    static constexpr char kHex[] = "0123456789abcdef";
    for (size_t i = plain; i < len; ++i) {
        const char c = bytes[i];
        const char e = escape_of(c);
        if (e == 0) {
            *p++ = c;
        } else if (e != 'u') {
            *p++ = '\\';
            *p++ = e;
        } else {
            const auto u = static_cast<unsigned char>(c);
            *p++ = '\\';
            *p++ = 'u';
            *p++ = '0';
            *p++ = '0';
            *p++ = kHex[u >> 4];
            *p++ = kHex[u & 0xF];
        }
    }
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
