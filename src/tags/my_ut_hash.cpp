/*
 * Turns tag arrays into compound keys, packs a finished key into one owned heap block, and
 * rebuilds the tags from that block. A key is built through compound_key_buffer, whose slow path
 * measures the whole key before it takes more room; the resulting view only borrows its bytes.
 * stored_key::make then copies the view, and key_ref reads the block back, checking the layout
 * against the key length before any tag is copied out. The C functions at the end chain these
 * steps behind an opaque handle.
 */
#include "tags/my_ut_hash.h"

#include "tags/compound_key_build.h"

#include <bit>
#include <cstdlib>
#include <new>
#include <stdexcept>

#include "utils/byte_order.h"
#include "utils/c_api.h"

namespace tx {

namespace {

constexpr char kNoTags[] = "no tags";
constexpr uint32_t kNoTagsLen = 7;

inline uint32_t get16(const uint8_t* p) noexcept { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }

// Must agree with put_varint byte for byte, since blocks are allocated from this count. 300 takes
// two bytes: 300 >> 7 is 2, which is below 0x80.
size_t varint_size(size_t v) noexcept {
    size_t n = 1;
    while (v >= 0x80) {
        v >>= 7;
        ++n;
    }
    return n;
}

// Low seven bits go first, with the top bit set while more follow: 300 becomes 0xAC, 0x02. Returns
// the position after the last byte, so that calls can be chained.
uint8_t* put_varint(uint8_t* out, size_t v) noexcept {
    while (v >= 0x80) {
        *out++ = uint8_t(v | 0x80);
        v >>= 7;
    }
    *out++ = uint8_t(v);
    return out;
}

// Layout of one tag: its type, the name length and, for strings, the value length.
size_t layout_size(const tallix_tag* tags, size_t n) noexcept {
    size_t total = 0;
    for (size_t i = 0; i < n; ++i) {
        total += 1 + varint_size(std::strlen(tags[i].key));
        if (tags[i].type == TAG_CSTRING) total += varint_size(std::strlen(tags[i].value_str));
    }
    return total;
}

// Writes exactly the bytes layout_size counted, without a bound of its own; a change to one needs
// the same change in the other.
void write_layout(uint8_t* out, const tallix_tag* tags, size_t n) noexcept {
    for (size_t i = 0; i < n; ++i) {
        *out++ = uint8_t(tags[i].type);
        out = put_varint(out, std::strlen(tags[i].key));
        if (tags[i].type == TAG_CSTRING) out = put_varint(out, std::strlen(tags[i].value_str));
    }
}

}  // namespace

uint32_t super_fast_hash(const uint8_t* data, size_t len_in) noexcept {
    uint32_t len = uint32_t(len_in);
    uint32_t h = 0xCAFEBABEu;
    // The loop takes four bytes a round and the switch the rest: 11 bytes make two rounds and
    // leave 3.
    uint32_t rem = len & 3u;
    len >>= 2;
    for (; len > 0; --len) {
        h += get16(data);
        uint32_t t = (get16(data + 2) << 11) ^ h;
        h = (h << 16) ^ t;
        data += 4;
        h += h >> 11;
    }
    switch (rem) {
        case 3:
            h += get16(data);
            h ^= h << 16;
            h ^= uint32_t(data[2]) << 18;
            h += h >> 11;
            break;
        case 2:
            h += get16(data);
            h ^= h << 11;
            h += h >> 17;
            break;
        case 1:
            h += data[0];
            h ^= h << 10;
            h += h >> 1;
            break;
        default:
            break;
    }
    h ^= h << 3;
    h += h >> 5;
    h ^= h << 4;
    h += h >> 17;
    h ^= h << 25;
    h += h >> 6;
    return h;
}

uint32_t tag_key_hash(const uint8_t* data, size_t len) noexcept { return tag_key_hash_inline(data, len); }

namespace {

// Adds the compound key length of n tags to *total (at most kMaxKeyLen),
// checking each tag as tags_are_valid does. False for a bad tag or a total
// beyond kMaxKeyLen; no string is read past the length that would exceed it.
bool add_key_length(const tallix_tag* tags, size_t n, size_t* total) noexcept {
    // Summed in a local, so *total keeps its old value when a tag is refused.
    size_t sum = *total;
    for (size_t i = 0; i < n; ++i) {
        const tallix_tag& t = tags[i];
        if (!tag_is_valid(t)) return false;
        // room + 1 <= kMaxKeyLen + 1 does not wrap.
        size_t room = kMaxKeyLen - sum;
        // A result of room + 1 means "too long", whatever the real length. With room for 10 bytes,
        // a 10-byte name passes and any longer one yields 11.
        const size_t klen = strnlen(t.key, room + 1);
        if (klen > room) return false;
        sum += klen;
        room -= klen;
        const size_t vlen = t.type == TAG_CSTRING ? strnlen(t.value_str, room + 1) : 8;
        if (vlen > room) return false;
        sum += vlen;
    }
    *total = sum;
    return true;
}

}  // namespace

bool compound_key_buffer::reserve_rest(const tallix_tag* rest, size_t n_rest, size_t len) {
    size_t total = len;
    if (!add_key_length(rest, n_rest, &total)) return false;
    // Reached with the whole key measured, so one growth is enough for all the tags still to come.
    if (total <= cap_) return true;
    if (spill_ != nullptr) {
        if (compound_key_buffer* s = spill_(total)) {
            // True when an earlier call already moved this key to the spill buffer. Its first len
            // bytes must then survive the growth; otherwise they are still in the old storage and
            // are copied over afterwards.
            const bool there = data_ == s->data_;
            if (s->cap_ < total) s->grow_to(total, there ? len : 0);
            if (!there && len != 0) std::memcpy(s->data_, data_, len);
            // Borrowed, not owned: heap_ stays as it is, and the spill buffer keeps the block.
            data_ = s->data_;
            cap_ = s->cap_;
            return true;
        }
    }
    grow_to(total, len);
    return true;
}

void compound_key_buffer::grow_to(size_t need, size_t keep) {
    // From 1024, a need of 3000 gives 4096. Past half of kMaxKeyLen the size jumps to the limit,
    // so the doubling neither overshoots it nor runs on, provided need is within it.
    size_t c = cap_ == 0 ? 1024 : cap_;
    while (c < need) c = c > kMaxKeyLen / 2 ? kMaxKeyLen : c * 2;
    auto grown = std::make_unique_for_overwrite<uint8_t[]>(c);
    if (keep != 0) std::memcpy(grown.get(), data_, keep);
    // Only after the copy, as data_ may point into the old heap_ block that this releases. An
    // allocation that throws leaves the buffer unchanged.
    heap_ = std::move(grown);
    data_ = heap_.get();
    cap_ = c;
}

compound_key_buffer* thread_key_spill(size_t need) noexcept {
    if (need > kThreadKeyBytes) return nullptr;
    // One buffer serves the whole thread, so a long key's view lasts only until the thread builds
    // its next long key here. Doubling from 1024 lands exactly on kThreadKeyBytes, so the buffer
    // grows no further.
    static thread_local compound_key_buffer buf;
    return &buf;
}

const tag_key_view& no_tags_key() noexcept {
    static const tag_key_view v = [] {
        // Static bytes, so the view never dangles. With neither tags nor layout, make() stores it
        // with a count and layout length of 0.
        const auto* b = reinterpret_cast<const uint8_t*>(kNoTags);
        return tag_key_view{b, kNoTagsLen, tag_key_hash(b, kNoTagsLen), nullptr, 0, nullptr, 0};
    }();
    return v;
}

bool tags_are_valid_key(const tallix_tag* tags, size_t n_tag) noexcept {
    // Before the null check: an empty array may come with a null pointer.
    if (n_tag == 0) return true;
    if (tags == nullptr || n_tag > kMaxKeyTags) return false;
    size_t total = 0;
    return add_key_length(tags, n_tag, &total);
}

tag_key_view compound_key_buffer::build(const tallix_tag* tags, size_t n_tag) {
    tag_key_view v;
    if (!build_inline<false>(tags, n_tag, &v)) throw std::length_error("tag key too long");
    return v;
}

bool compound_key_buffer::build_checked(const tallix_tag* tags, size_t n_tag, tag_key_view* out) {
    return build_inline<true>(tags, n_tag, out);
}

stored_key stored_key::make(const tag_key_view& v) {
    // Counts are kept as 32-bit values, as key_ref reads them. Views from the
    // builders and from stored keys are within the limits, which keep every
    // size below in range.
    if (v.len > kMaxKeyLen || v.n_tags > kMaxKeyTags) throw std::length_error("tag key too long");
    const uint32_t n_tags = uint32_t(v.n_tags);
    // A view from a stored key has no tags, only its layout; a freshly built one has tags to
    // measure.
    const uint32_t layout_len = v.layout != nullptr ? v.layout_len : uint32_t(layout_size(v.tags, v.n_tags));
    // One integer tag named "a" has a 9-byte key and a 2-byte layout: 4 + 9 + 1 + 4 + 1 + 1 + 2 =
    // 22 bytes.
    const size_t total = key_ref::kLenBytes + size_t(v.len) + 1 + 4 + varint_size(n_tags) +
                         varint_size(layout_len) + layout_len;
    stored_key k;
    k.block_ = std::make_unique_for_overwrite<uint8_t[]>(total);
    uint8_t* p = k.block_.get();
    const uint32_t len = v.len;
    std::memcpy(p, &len, 4);
    p += key_ref::kLenBytes;
    if (len != 0) std::memcpy(p, v.bytes, len);
    p += len;
    *p++ = 0;
    // Copied bytewise because the key length before it leaves this position unaligned.
    std::memcpy(p, &v.hashv, 4);
    p += 4;
    p = put_varint(p, n_tags);
    p = put_varint(p, layout_len);
    if (v.layout != nullptr) {
        if (layout_len != 0) std::memcpy(p, v.layout, layout_len);
    } else {
        write_layout(p, v.tags, v.n_tags);
    }
    return k;
}

stored_key stored_key::copy() const {
    stored_key k;
    // footprint() reads the block, so an empty key has to return first.
    if (!block_) return k;
    size_t total = footprint();
    k.block_ = std::make_unique_for_overwrite<uint8_t[]>(total);
    std::memcpy(k.block_.get(), block_.get(), total);
    return k;
}

bool key_ref::layout_matches_key() const noexcept {
    uint32_t n, lay_len;
    const uint8_t* const lay = key_varint_read(key_varint_read(trailer() + 4, &n), &lay_len);
    size_t at = 0;  // layout bytes read
    // One varint within the layout, or false.
    auto read = [&](uint32_t* v) noexcept {
        uint32_t r = 0;
        // Stops at the layout's end or after five bytes; a varint still unfinished there is
        // refused.
        for (int shift = 0; shift < 35 && at < lay_len; shift += 7) {
            const uint32_t b = lay[at++];
            r |= (b & 0x7F) << shift;
            if ((b & 0x80) == 0) {
                *v = r;
                return true;
            }
        }
        return false;
    };
    uint32_t left = len();  // key bytes not yet described
    for (uint32_t i = 0; i < n; ++i) {
        if (at == lay_len) return false;
        const uint8_t type = lay[at++];
        if (type != TAG_INTEGER && type != TAG_DOUBLE && type != TAG_CSTRING) return false;
        uint32_t klen, vlen = 8;
        if (!read(&klen)) return false;
        if (type == TAG_CSTRING && !read(&vlen)) return false;
        // Comparing with what is left, rather than adding lengths up, cannot wrap. For the 9-byte
        // key of integer "a", left goes 9, 8, 0.
        if (klen > left) return false;
        left -= klen;
        if (vlen > left) return false;
        left -= vlen;
    }
    // Without tags the key is "no tags", whose bytes no layout describes.
    return at == lay_len && (n == 0 || left == 0);
}

bool key_ref::to_tallix_tags(tallix_tag** out, size_t* n_out) const noexcept {
    *out = nullptr;
    *n_out = 0;
    const size_t n = n_tags();
    if (n == 0) return true;
    // Nothing is allocated, nor any byte read, for a layout that would lead
    // outside the block.
    if (!layout_matches_key()) return false;
    tallix_tag* tags = c_alloc_array<tallix_tag>(n);
    if (tags == nullptr) return false;
    size_t done = 0;
    // for_each_tag does no bounds checks of its own and relies on the layout check above.
    const bool ok = for_each_tag([&](const stored_tag& st) {
        tallix_tag& t = tags[done];
        t.type = st.type;
        // Stored names have no terminating zero, so the copy is made by length.
        t.key = c_strndup(st.name.data(), st.name.size());
        if (t.key == nullptr) return false;
        if (st.type == TAG_CSTRING) {
            t.value_str = c_strndup(st.str.data(), st.str.size());
            if (t.value_str == nullptr) {
                // This tag is not yet counted in done, so the cleanup below would miss its name.
                std::free(const_cast<char*>(t.key));
                return false;
            }
        } else if (st.type == TAG_INTEGER) {
            std::memcpy(&t.value_longlong, &st.bits, 8);
        } else {
            std::memcpy(&t.value_double, &st.bits, 8);
        }
        // Counted only once complete: the first done tags are the ones to free on failure.
        ++done;
        return true;
    });
    if (!ok) {
        tallixtag_list_free(tags, done);
        return false;
    }
    *out = tags;
    *n_out = n;
    return true;
}

}  // namespace tx

using namespace tx;

TX_API tag_hash_key* tag_hash_key_construct_with_tallix_tag(const tallix_tag* tags, size_t n_tag) {
    return c_guard<tag_hash_key*>(nullptr, [&]() -> tag_hash_key* {
        local_key_buffer<512> buf;
        tag_key_view view;
        if (!buf.build_checked(tags, n_tag, &view)) return nullptr;
        auto key = std::make_unique<tag_hash_key>();
        // Copies the key out of buf, which ends with this call. If it throws, the unique_ptr frees
        // the handle.
        key->key = stored_key::make(view);
        return key.release();
    });
}

TX_API void tag_hash_key_convert_to_tallix_tag(const tag_hash_key* key, tallix_tag** tags, size_t* n_tag) {
    if (tags == nullptr || n_tag == nullptr) return;
    *tags = nullptr;
    *n_tag = 0;
    if (key == nullptr || !key->key) return;
    // The result can be dropped: on failure the outputs keep the null and 0 set above.
    key->key.to_tallix_tags(tags, n_tag);
}

TX_API void tag_hash_key_free(tag_hash_key* key) {
    // A null key is fine, as unique_ptr deletes nothing then.
    std::unique_ptr<tag_hash_key> owned(key);
}
