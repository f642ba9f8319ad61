// Tags and tag keys.
//
// A tag array becomes a compound key: tag after tag, the name bytes followed by
// the value bytes (integers and doubles as 8 little-endian bytes, strings as
// their bytes), nothing in between; "no tags" for the empty array. Identity is
// the compound key alone, hashed once (hashv, the low 32 bits of XXH3-64:
// several times faster than SuperFastHash on keys of a few dozen bytes, and
// hashing is a good part of every recording call).
//
// Recording builds the compound key of the caller's tags in a reusable
// compound_key_buffer (no allocation once it has grown) and looks it up as a
// tag_key_view; queries build theirs in a query_key_buffer of their own (on
// the stack, long keys in a buffer of the calling thread), so that they write
// nothing shared. Only when a cell or cube is created is a stored_key made: one
// heap block holding the key bytes and a compact layout (type and lengths of
// every tag) from which the caller's tags are rebuilt on demand.
//
// A stored key holds its length, its tag count and its layout length in 32
// bits: tag lists whose key would not fit are refused when the key is built,
// before anything is allocated for it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "utils/tag_array.h"
#include "tallix/tallix.h"

namespace tx {

// The longest compound key: its length is stored in 32 bits.
inline constexpr size_t kMaxKeyLen = UINT32_MAX;
// The most tags in one key. The layout of one tag takes at most 11 bytes (its
// type, and its name and value lengths as varints of at most 5 bytes each, as
// neither exceeds kMaxKeyLen), so the layout length fits its 32 bits too.
inline constexpr size_t kMaxLayoutBytesPerTag = 11;
inline constexpr size_t kMaxKeyTags = UINT32_MAX / kMaxLayoutBytesPerTag;
// A block of the largest key and layout is sized without overflow.
static_assert(SIZE_MAX / 4 > kMaxKeyLen, "stored keys need a 64-bit size_t");

// SuperFastHash over a byte string (the seedless form with initial value 0xCAFEBABE).
uint32_t super_fast_hash(const uint8_t* data, size_t len) noexcept;

// The hash of a compound key that tag keys store (hashv): the low 32 bits of
// the unseeded XXH3-64 of the bytes.
uint32_t tag_key_hash(const uint8_t* data, size_t len) noexcept;

// The table hash of a stored 32-bit key hash: one multiplication spreads it
// over 64 bits, so the hash tables (which place entries by the high bits)
// skip their own mixing step. Declared avalanching by the tables' hashers.
inline size_t spread_key_hash(uint32_t hashv) noexcept {
    return size_t(uint64_t(hashv) * 0x9E3779B97F4A7C15ull);
}

// Seeded FNV-1a: h = 0x811C9DC5 + 15 * seed, then h = (h ^ b) * 0x01000193 per byte.
inline uint32_t fnv1a_hash(const uint8_t* data, size_t len, uint32_t seed) noexcept {
    uint32_t h = 0x811C9DC5u + 15u * seed;
    for (size_t i = 0; i < len; ++i) h = (h ^ data[i]) * 0x01000193u;
    return h;
}

// fnv1a_hash for seeds 0, 1 and 2 in one pass over the bytes: the three
// multiply chains run side by side, at about the cost of one.
struct fnv1a_triple {
    uint32_t h[3];
};
inline fnv1a_triple fnv1a_hash3(const uint8_t* data, size_t len) noexcept {
    uint32_t h0 = 0x811C9DC5u, h1 = 0x811C9DC5u + 15u, h2 = 0x811C9DC5u + 30u;
    for (size_t i = 0; i < len; ++i) {
        const uint32_t b = data[i];
        h0 = (h0 ^ b) * 0x01000193u;
        h1 = (h1 ^ b) * 0x01000193u;
        h2 = (h2 ^ b) * 0x01000193u;
    }
    return {{h0, h1, h2}};
}

// Equality of two byte strings of length n. Keys of up to 32 bytes (most
// cell keys) are compared inline with overlapping word loads, longer ones
// with memcmp; nothing outside [0, n) is read.
inline bool key_bytes_equal(const uint8_t* a, const uint8_t* b, size_t n) noexcept {
    auto ld8 = [](const uint8_t* p) noexcept {
        uint64_t v;
        std::memcpy(&v, p, 8);
        return v;
    };
    auto ld4 = [](const uint8_t* p) noexcept {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    };
    if (n >= 8) {
        if (n <= 16) return ((ld8(a) ^ ld8(b)) | (ld8(a + n - 8) ^ ld8(b + n - 8))) == 0;
        if (n <= 32)
            return ((ld8(a) ^ ld8(b)) | (ld8(a + 8) ^ ld8(b + 8)) | (ld8(a + n - 16) ^ ld8(b + n - 16)) |
                    (ld8(a + n - 8) ^ ld8(b + n - 8))) == 0;
        return std::memcmp(a, b, n) == 0;
    }
    if (n >= 4) return ((ld4(a) ^ ld4(b)) | (ld4(a + n - 4) ^ ld4(b + n - 4))) == 0;
    uint32_t d = 0;
    for (size_t i = 0; i < n; ++i) d |= uint32_t(a[i] ^ b[i]);
    return d == 0;
}

// tags_are_valid (utils/tag_array.h), and the tags' compound key fits a stored key (at most
// kMaxKeyTags tags and kMaxKeyLen bytes). Allocates nothing; reads each
// string up to the limit at most.
bool tags_are_valid_key(const tallix_tag* tags, size_t n_tag) noexcept;

// A borrowed compound key with its hash and the tags it was built from.
struct tag_key_view {
    const uint8_t* bytes;
    uint32_t len;
    uint32_t hashv;
    const tallix_tag* tags;  // may be null when n_tags is 0, or for a key built from a stored_key
    size_t n_tags;
    const uint8_t* layout;   // set instead of tags when the view comes from a stored_key
    uint32_t layout_len;
};

// Grows as needed and is reused from call to call: after warm-up, building a
// key allocates nothing. Its capacity never exceeds kMaxKeyLen, and it grows
// only after the whole key's length has been found to fit a stored key, so a
// key too long is refused without an allocation.
class compound_key_buffer {
public:
    compound_key_buffer() = default;
    compound_key_buffer(const compound_key_buffer&) = delete;
    compound_key_buffer& operator=(const compound_key_buffer&) = delete;

    // Builds the compound key of tags known to be valid and to fit a stored
    // key. Throws std::length_error for a key too long, std::bad_alloc.
    tag_key_view build(const tallix_tag* tags, size_t n_tag);
    // Checks the tags as tags_are_valid_key does while building their key,
    // in the same pass: false (and *out untouched) for invalid tags or a key
    // too long for a stored key. May throw std::bad_alloc.
    bool build_checked(const tallix_tag* tags, size_t n_tag, tag_key_view* out);

    // The one-pass builder behind both, inline for the recording paths
    // (defined in tags/compound_key_build.h); Check selects build_checked.
    // Without Check, false stands for a key too long only.
    template <bool Check>
    bool build_inline(const tallix_tag* tags, size_t n_tag, tag_key_view* out);

    // Where a key goes that outgrows the storage a buffer was given: another
    // buffer to build it in, or null for a heap block of the buffer's own.
    using spill_fn = compound_key_buffer* (*)(size_t need) noexcept;

protected:
    // Starts on storage the caller owns (and keeps alive as long as this).
    compound_key_buffer(uint8_t* storage, size_t size, spill_fn spill) noexcept
        : data_(storage), cap_(size), spill_(spill) {}

private:
    // Makes room for the rest of a key once it does not fit: the first len
    // bytes are built, rest holds the n_rest tags still to come. Finds the
    // length of the whole key first and refuses (false, nothing allocated)
    // bad tags or a key too long for a stored key; otherwise moves the key
    // to the spill buffer, or grows to hold the whole key. Out of line: it
    // runs only while a buffer warms up. Throws std::bad_alloc.
    [[gnu::noinline]] bool reserve_rest(const tallix_tag* rest, size_t n_rest, size_t len);
    // A heap block of at least need bytes (from 1024 by doubling, at most
    // kMaxKeyLen) in place of the storage, keeping its first keep bytes.
    void grow_to(size_t need, size_t keep);

    uint8_t* data_ = nullptr;  // the key bytes: storage given, heap_ or a spill buffer's
    size_t cap_ = 0;
    std::unique_ptr<uint8_t[]> heap_;
    spill_fn spill_ = nullptr;
};

// A key buffer on the caller's stack for keys of up to N bytes; longer keys
// go to the spill buffer, or to the heap. A call that builds its key here
// (with a spill buffer of its own thread) writes nothing shared.
template <size_t N>
class local_key_buffer : public compound_key_buffer {
public:
    explicit local_key_buffer(spill_fn spill = nullptr) noexcept : compound_key_buffer(storage_, N, spill) {}

private:
    uint8_t storage_[N];
};

// The spill buffer of the calling thread, for keys of up to kThreadKeyBytes
// (null for longer ones, which take a heap block of their own): reading
// cells with long keys allocates nothing once a thread has warmed it up, and
// a thread keeps no more than that. Released when the thread ends.
inline constexpr size_t kThreadKeyBytes = 64 * 1024;
compound_key_buffer* thread_key_spill(size_t need) noexcept;

// The key buffer of a query: up to 512 bytes on the stack, then the thread's.
class query_key_buffer : public local_key_buffer<512> {
public:
    query_key_buffer() noexcept : local_key_buffer(&thread_key_spill) {}
};

// Little-endian base-128 varints of the stored key layout, of 32-bit values:
// at most 5 bytes are read, whatever the bytes hold.
inline const uint8_t* key_varint_read(const uint8_t* in, uint32_t* v) noexcept {
    uint32_t r = 0;
    for (int shift = 0; shift < 28; shift += 7) {
        const uint32_t b = *in++;
        r |= (b & 0x7F) << shift;
        if ((b & 0x80) == 0) {
            *v = r;
            return in;
        }
    }
    *v = r | (uint32_t(*in++) << 28);
    return in;
}

// One tag of a stored key, borrowed from the key's block: the name and a
// string value as byte ranges (no terminating zero), other values as their
// 8 bytes.
struct stored_tag {
    tx_tag_type type;
    std::string_view name;
    std::string_view str;  // TAG_CSTRING
    uint64_t bits;         // TAG_INTEGER and TAG_DOUBLE
};

// A borrowed, read-only handle on the block of a stored_key (one pointer).
// Valid while the stored_key it came from lives; tables of cell ids hold these.
//
// The block: the key length (4 bytes), the compound key bytes, one zero
// byte, the hash (4 bytes), then the tag count and the layout length as
// varints, and the layout bytes. A lookup reads the first 4 + len bytes only,
// so a short key is compared within one cache line far more often than with
// a header in front of it, and a typical block of two tags fits a 48-byte
// heap chunk.
class key_ref {
public:
    key_ref() = default;
    explicit key_ref(const uint8_t* block) noexcept : block_(block) {}

    explicit operator bool() const noexcept { return block_ != nullptr; }
    uint32_t len() const noexcept { return load32(block_); }
    const uint8_t* bytes() const noexcept { return block_ + kLenBytes; }
    uint32_t hashv() const noexcept { return load32(trailer()); }
    uint32_t n_tags() const noexcept {
        uint32_t n;
        key_varint_read(trailer() + 4, &n);
        return n;
    }
    uint32_t layout_len() const noexcept {
        uint32_t n;
        key_varint_read(key_varint_read(trailer() + 4, &n), &n);
        return n;
    }
    const uint8_t* layout() const noexcept {
        uint32_t n;
        return key_varint_read(key_varint_read(trailer() + 4, &n), &n);
    }
    size_t footprint() const noexcept { return size_t(layout() - block_) + layout_len(); }
    const uint8_t* block() const noexcept { return block_; }

    bool equals(const uint8_t* other, uint32_t other_len) const noexcept {
        return len() == other_len && key_bytes_equal(bytes(), other, other_len);
    }
    tag_key_view view() const noexcept {
        uint32_t n, lay_len;
        const uint8_t* lay = key_varint_read(key_varint_read(trailer() + 4, &n), &lay_len);
        return {bytes(), len(), hashv(), nullptr, n, lay, lay_len};
    }
    // A fresh C-allocated deep copy of the tags (null and 0 without tags).
    // Returns false when an allocation fails, or when the layout does not
    // describe the key bytes (layout_matches_key): nothing is handed out then.
    bool to_tallix_tags(tallix_tag** out, size_t* n_out) const noexcept;
    // True when the layout holds n_tags entries of known types within its
    // layout_len bytes, whose lengths add up to exactly len key bytes: the
    // tags it describes then lie within the block. Reads nothing outside
    // the block that its header fields describe.
    bool layout_matches_key() const noexcept;

    // Calls f(const stored_tag&) for each tag in order, without allocating,
    // until f returns false; false then, else true.
    template <typename F>
    bool for_each_tag(F&& f) const {
        uint32_t n, lay_len;
        const uint8_t* lay = key_varint_read(key_varint_read(trailer() + 4, &n), &lay_len);
        const uint8_t* data = bytes();
        for (uint32_t i = 0; i < n; ++i) {
            stored_tag t{tx_tag_type(*lay++), {}, {}, 0};
            uint32_t klen, vlen = 8;
            lay = key_varint_read(lay, &klen);
            if (t.type == TAG_CSTRING) lay = key_varint_read(lay, &vlen);
            t.name = {reinterpret_cast<const char*>(data), klen};
            data += klen;
            if (t.type == TAG_CSTRING)
                t.str = {reinterpret_cast<const char*>(data), vlen};
            else
                t.bits = load64le(data);
            data += vlen;
            if (!f(static_cast<const stored_tag&>(t))) return false;
        }
        return true;
    }

    static constexpr size_t kLenBytes = 4;

private:
    static uint32_t load32(const uint8_t* p) noexcept {
        uint32_t v;
        std::memcpy(&v, p, 4);
        return v;
    }
    static uint64_t load64le(const uint8_t* p) noexcept {
        uint64_t v = 0;
        for (int i = 0; i < 8; ++i) v |= uint64_t{p[i]} << (8 * i);
        return v;
    }
    // The hash, just past the key bytes and their zero byte.
    const uint8_t* trailer() const noexcept { return bytes() + len() + 1; }
    const uint8_t* block_ = nullptr;
};

// An owned, immutable tag key: one heap block laid out as key_ref reads it.
// Moving it keeps the block where it is, so a pointer to the block stays
// valid while the key lives.
class stored_key {
public:
    stored_key() = default;
    // Builds the owned key of a view (of a built key or a stored key).
    // Throws std::bad_alloc, and std::length_error for a view beyond the
    // limits of a stored key (which no builder hands out).
    static stored_key make(const tag_key_view& view);
    stored_key copy() const;

    explicit operator bool() const noexcept { return block_ != nullptr; }
    // Borrowed handle on the block; stays valid while this key lives (moves included).
    key_ref ref() const noexcept { return key_ref(block_.get()); }

    // The accessors of the block, as key_ref reads it.
    uint32_t len() const noexcept { return ref().len(); }
    uint32_t hashv() const noexcept { return ref().hashv(); }
    uint32_t n_tags() const noexcept { return ref().n_tags(); }
    uint32_t layout_len() const noexcept { return ref().layout_len(); }
    const uint8_t* bytes() const noexcept { return ref().bytes(); }
    const uint8_t* layout() const noexcept { return ref().layout(); }
    // Total bytes held by the block.
    size_t footprint() const noexcept { return ref().footprint(); }

    bool equals(const uint8_t* other, uint32_t other_len) const noexcept { return ref().equals(other, other_len); }
    bool equals(const tag_key_view& v) const noexcept { return equals(v.bytes, v.len); }
    bool equals(const stored_key& k) const noexcept { return equals(k.bytes(), k.len()); }

    tag_key_view view() const noexcept { return ref().view(); }

    // A fresh C-allocated deep copy of the tags (null and 0 without tags).
    // Returns false when an allocation fails (nothing is handed out then).
    bool to_tallix_tags(tallix_tag** out, size_t* n_out) const noexcept {
        return ref().to_tallix_tags(out, n_out);
    }

private:
    std::unique_ptr<uint8_t[]> block_;
};

}  // namespace tx

// The exported, opaque key handle.
struct tag_hash_key {
    tx::stored_key key;
};
