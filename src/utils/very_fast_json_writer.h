// A minimal, append-only builder of compact JSON text.
//
// Every field it writes ends with a comma (the trailing-comma device): closing
// a map turns the last comma into "}", and finishing the text drops it. A
// writer used only for fields therefore holds the inside of an object, ready to
// be nested with object_item. No operation has to ask whether it
// writes the first field of its map.
//
// Keys and string values always come out as valid UTF-8 JSON strings: a
// double quote, a backslash and the control characters below 0x20 are
// escaped; well-formed UTF-8 sequences and all other ASCII bytes are copied as
// they stand; every byte that is not part of a well-formed UTF-8 sequence (a
// stray continuation byte, an overlong form, a surrogate, a code point above
// U+10FFFF, a sequence cut short) is replaced by U+FFFD (its three UTF-8
// bytes), one for each such byte, the replacement Go's encoding/json makes.
// Integers are written as "%lld" prints them, doubles with exactly two
// decimals as "%.2f" prints them; a NaN or an infinity, which JSON cannot hold,
// is written as null.
//
// The buffer starts at 4096 bytes and grows in 4096-byte steps. The text is
// always zero-terminated (cursor < buffer_size and buffer[cursor] == 0). An
// allocation failure throws std::bad_alloc before the item it would have held
// is written: the text stays zero-terminated and made of whole items (a
// field's key may then stand without its value).
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "utils/c_api.h"

namespace tx {

class json_writer {
public:
    static constexpr size_t kStep = 4096;

    // An empty writer with a 4096-byte zeroed buffer. Throws std::bad_alloc.
    json_writer();
    json_writer(json_writer&& o) noexcept
        : buffer_(std::move(o.buffer_)), cursor_(o.cursor_), buffer_size_(o.buffer_size_) {
        o.cursor_ = 0;
        o.buffer_size_ = 0;
    }
    json_writer& operator=(json_writer&& o) noexcept {
        buffer_ = std::move(o.buffer_);
        cursor_ = o.cursor_;
        buffer_size_ = o.buffer_size_;
        o.cursor_ = 0;
        o.buffer_size_ = 0;
        return *this;
    }
    json_writer(const json_writer&) = delete;
    json_writer& operator=(const json_writer&) = delete;

    // The text written so far, trailing comma included.
    std::string_view text() const noexcept { return {buffer_.get(), cursor_}; }
    // The zero-terminated text ("" for a writer whose text was handed out).
    const char* c_str() const noexcept { return buffer_ ? buffer_.get() : ""; }
    size_t size() const noexcept { return cursor_; }
    size_t capacity() const noexcept { return buffer_size_; }
    bool empty() const noexcept { return cursor_ == 0; }

    // Empties the text and keeps the buffer, for writers that are reused.
    void clear() noexcept {
        cursor_ = 0;
        if (buffer_) buffer_.get()[0] = '\0';
    }

    // Ensures cursor + n < buffer_size, growing in 4096-byte steps.
    void reserve_more(size_t n) {
        if (n < buffer_size_ - cursor_) return;
        grow(n);
    }

    // Appends bytes as they stand (the caller has reserved nothing).
    void append_raw(const char* bytes, size_t len) {
        reserve_more(len);
        std::memcpy(buffer_.get() + cursor_, bytes, len);
        cursor_ += len;
        buffer_.get()[cursor_] = '\0';
    }
    void append_raw(std::string_view s) { append_raw(s.data(), s.size()); }

    void put(char c) {
        reserve_more(1);
        buffer_.get()[cursor_++] = c;
        buffer_.get()[cursor_] = '\0';
    }

    // The string between double quotes, escaped where JSON requires it and
    // with U+FFFD for each byte that is not part of well-formed UTF-8.
    void str_item(const char* bytes, size_t len);

    // "key":<digits>,
    void longlong_field(std::string_view key, long long value) {
        str_item(key.data(), key.size());
        reserve_more(23);
        char* p = buffer_.get() + cursor_;
        *p++ = ':';
        p = std::to_chars(p, p + 20, value).ptr;
        *p++ = ',';
        *p = '\0';
        cursor_ = static_cast<size_t>(p - buffer_.get());
    }

    // "key":<two-decimal number>, or "key":null, for a NaN or an infinity.
    void double_field(std::string_view key, double value);

    // "key":null,
    void null_field(std::string_view key) {
        str_item(key.data(), key.size());
        append_raw(":null,", 6);
    }

    // "key":"value",
    void str_field(std::string_view key, const char* value, size_t value_len) {
        str_item(key.data(), key.size());
        put(':');
        str_item(value, value_len);
        put(',');
    }

    void start_map() { put('{'); }

    // Closes the map opened last: its trailing comma becomes "}" and a comma
    // follows. A map without fields becomes "{}" followed by a comma.
    void end_map();

    // "key":{<inner text without its trailing comma>}, ; an inner writer that
    // wrote nothing gives an empty object. The inner writer is left as it is.
    void object_item(std::string_view key, const json_writer& inner);

    // Hands the text (without its trailing comma) to the caller, who releases
    // it with free(); null and 0 when nothing was written. The writer is empty
    // afterwards and allocates a new buffer on its next write.
    char* release(size_t* len) noexcept;

private:
    void grow(size_t n);

    std::unique_ptr<char, c_free_deleter> buffer_;
    size_t cursor_ = 0;
    size_t buffer_size_ = 0;
};

// A C-allocated copy of the text written so far, trailing comma included, for
// the caller to free(); null when nothing has been written (or no memory is
// left). The writer stays usable.
char* json_writer_unwrap(const json_writer& w) noexcept;

}  // namespace tx
