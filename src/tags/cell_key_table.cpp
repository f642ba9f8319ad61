#include "tags/cell_key_table.h"

#include <utility>

#include "tags/compound_key_build.h"

namespace tx {

namespace {

constexpr size_t kFirstCapacity = 8;
// Tables of fewer slots (under 256 KiB) are kept at most half full, larger
// ones at most 7/8 full. Every slot a lookup passes before its key costs a
// mispredicted branch, the more so the fuller the table; in small tables the
// room is cheap, in large ones the memory counts and a lookup's cache miss
// outweighs the extra slots.
constexpr size_t kSmallSlots = 8192;

// Tables of this many slots (10 MiB with the keys' owners) or more grow by a
// quarter, smaller ones double (every growth rehashes every key): a large
// table then stays between 70% and 87.5% full, where memory counts more than
// the length of the runs.
constexpr size_t kQuarterSlots = size_t{1} << 18;

// Whether n entries fit c slots.
constexpr bool fits(size_t n, size_t c) noexcept {
    return c < kSmallSlots ? n <= c / 2 : n <= c / 8 * 7 + c % 8 * 7 / 8;
}

uint32_t load32(const uint8_t* p) noexcept {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

}  // namespace

uint32_t cell_key_table::hash_at(size_t i) const noexcept {
    const slot& s = at(i);
    if (s.len == kHeld) return load32(s.bytes);
    return tag_key_hash_inline(s.bytes, s.len);
}

const cell_key_table::slot* cell_key_table::find_held(const tag_key_view& key, size_t i) const noexcept {
    for (;;) {
        const slot& s = at(i);
        if (s.len == kHeld && load32(s.bytes) == key.hashv && owners_[i].equals(key)) return &s;
        if (s.cell_id == kEmpty) return nullptr;
        if (++i == cap_) i = 0;
    }
}

cell_key_table::slot& cell_key_table::place(stored_key key, uint32_t hashv, int32_t cell_id) noexcept {
    size_t i = home(hashv);
    while (at(i).cell_id != kEmpty)
        if (++i == cap_) i = 0;
    slot& s = at(i);
    s.cell_id = cell_id;
    s.tag = uint8_t(hashv);
    const uint32_t len = key.len();
    if (len <= kInlineBytes) {
        s.len = uint8_t(len);
        if (len != 0) std::memcpy(s.bytes, key.bytes(), len);
    } else {
        s.len = kHeld;
        std::memcpy(s.bytes, &hashv, 4);
    }
    owners_[i] = std::move(key);
    ++size_;
    return s;
}

void cell_key_table::reserve(size_t n) {
    if (fits(n, cap_)) return;
    size_t c = cap_ == 0 ? kFirstCapacity : cap_;
    while (!fits(n, c)) c += c < kQuarterSlots ? c : c / 4 + 1;
    auto slots = std::make_unique<slot[]>(c);
    auto owners = std::make_unique<stored_key[]>(c);
    // Nothing below allocates or throws.
    cell_key_table grown;
    grown.slots_ = std::move(slots);
    grown.owners_ = std::move(owners);
    grown.cap_ = c;
    grown.dying_ = dying_;
    // Slots move whole, so that no key's block is read.
    for (size_t i = 0; i < cap_; ++i) {
        if (at(i).cell_id == kEmpty) continue;
        size_t to = grown.home(hash_at(i));
        while (grown.at(to).cell_id != kEmpty)
            if (++to == c) to = 0;
        grown.at(to) = at(i);
        grown.owners_[to] = std::move(owners_[i]);
    }
    grown.size_ = size_;
    *this = std::move(grown);
}

cell_key_table::slot& cell_key_table::insert(stored_key key, int32_t cell_id) noexcept {
    const uint32_t hashv = key.hashv();
    return place(std::move(key), hashv, cell_id);
}

void cell_key_table::erase_at(size_t i) noexcept {
    // Backward shift: an entry later in the run moves into the hole unless
    // its home lies cyclically in (hole, its slot], where a lookup starting
    // at its home would not pass the hole.
    size_t j = i;
    for (;;) {
        if (++j == cap_) j = 0;
        if (at(j).cell_id == kEmpty) break;
        const size_t k = home(hash_at(j));
        const bool stays = i <= j ? (i < k && k <= j) : (i < k || k <= j);
        if (stays) continue;
        at(i) = at(j);
        owners_[i] = std::move(owners_[j]);
        i = j;
    }
    at(i) = slot{};
    owners_[i] = stored_key();
    --size_;
}

void cell_key_table::end_period() noexcept {
    if (size_ == 0) return;
    if (dying_ != 0) erase_dying();
    for (size_t s = 0; s < cap_; ++s)
        if (at(s).cell_id >= 0) at(s).cell_id = kDying;
    dying_ = size_;
}

void cell_key_table::erase_dying() noexcept {
    // The walk starts at an empty slot, which no run crosses: an erase only
    // moves entries of the current run that lie ahead of the walk, so each
    // is still looked at once (the hole is looked at again). It ends with
    // the last dying entry.
    size_t start = 0;
    while (at(start).cell_id != kEmpty) ++start;
    size_t i = start;
    for (size_t seen = 0, left = dying_; left != 0 && seen < cap_;) {
        if (at(i).cell_id == kDying) {
            erase_at(i);
            --left;
            continue;
        }
        if (++i == cap_) i = 0;
        ++seen;
    }
}

}  // namespace tx
