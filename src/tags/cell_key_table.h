// The key-to-id map of a comprehensive cell map: open addressing with linear
// probing over slots of 32 bytes, aligned so that each lies within one
// cache line.
//
// A slot holds the entry's id, a byte of its hash and, for keys of up to 26
// bytes (two or three short tags), the key bytes themselves: a lookup that
// hits such a key reads its slot and nothing else, where a map of pointers to
// keys reads the key's block as well; the hash byte lets a lookup pass the
// slots of other keys without comparing their bytes. Every entry also owns its stored_key (the caller's tags,
// given back by the queries), in an array beside the slots that lookups
// never read; longer keys are compared there, after their hash, which their
// slot keeps.
//
// Entries are live (an id in force) or dying (kept by a reset for one more
// period, without an id: see cell_manager.h). A table of 8192 slots or more
// holds at most 7/8 of them (a smaller one half); it doubles when that would
// be exceeded, or grows by a quarter from 2^18 slots on, so that a table of
// a few hundred thousand cells has between 44% and 87.5% of its slots in
// use, and a larger one between 70% and 87.5%. Iterating it is never needed:
// the cell map lists cells by id.
//
// A view's hashv must be tag_key_hash of its bytes, as every key builder and
// stored key gives it: a short key's hash is computed again from the slot
// when the table grows or a reset moves entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

#include "tags/my_ut_hash.h"

namespace tx {

class cell_key_table {
public:
    static constexpr int32_t kDying = -1;  // an entry without an id
    static constexpr int32_t kEmpty = -2;  // no entry
    static constexpr uint32_t kInlineBytes = 26;

    struct alignas(32) slot {
        int32_t cell_id = kEmpty;  // >= 0 for a live entry, kDying, kEmpty
        // The key length when the key is here (at most kInlineBytes); kHeld
        // when it is longer (only its hash is here); kVacant in empty slots,
        // so that no key length matches them.
        uint8_t len = kVacant;
        uint8_t tag = 0;  // the low byte of the key's hash: most slots of other keys differ here
        uint8_t bytes[kInlineBytes] = {};  // the key, or (kHeld) its hashv
    };
    static constexpr uint8_t kHeld = 0xFF;
    static constexpr uint8_t kVacant = 0xFE;
    static_assert(sizeof(slot) == 32);

    cell_key_table() = default;
    cell_key_table(cell_key_table&& o) noexcept { *this = std::move(o); }
    cell_key_table& operator=(cell_key_table&& o) noexcept {
        slots_ = std::move(o.slots_);
        owners_ = std::move(o.owners_);
        cap_ = std::exchange(o.cap_, 0);
        size_ = std::exchange(o.size_, 0);
        dying_ = std::exchange(o.dying_, 0);
        return *this;
    }

    // Entries, live and dying.
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    size_t capacity() const noexcept { return cap_; }

    // The entry whose key equals the view's, or null.
    [[gnu::always_inline]] const slot* find(const tag_key_view& key) const noexcept {
        if (cap_ == 0) return nullptr;
        size_t i = home(key.hashv);
        const uint32_t len = key.len;
        if (len <= kInlineBytes) [[likely]] {
            const uint8_t tag = uint8_t(key.hashv);
            for (;;) {
                const slot& a = at(i);
                if (a.len == len && a.tag == tag && key_bytes_equal(a.bytes, key.bytes, len)) return &a;
                if (a.cell_id == kEmpty) return nullptr;
                if (++i == cap_) i = 0;
            }
        }
        return find_held(key, i);
    }
    slot* find(const tag_key_view& key) noexcept {
        return const_cast<slot*>(static_cast<const cell_key_table*>(this)->find(key));
    }
    bool contains(const tag_key_view& key) const noexcept { return find(key) != nullptr; }

    // The key an entry owns; valid while the entry lives (rehashing moves
    // the slot, never the key).
    key_ref key_of(const slot& s) const noexcept { return owners_[index_of(s)].ref(); }

    // Room for n entries in all, so that as many inserts do not allocate.
    // Throws std::bad_alloc with the table unchanged.
    void reserve(size_t n);
    // Adds an entry for a key that has none, taking it over; room must have
    // been reserved. Returns the entry (valid until the next reserve).
    slot& insert(stored_key key, int32_t cell_id) noexcept;
    // Gives a dying entry an id again.
    void revive(slot& s, int32_t cell_id) noexcept {
        s.cell_id = cell_id;
        --dying_;
    }
    // The period's end: releases the dying entries with their keys and
    // makes every live entry dying.
    void end_period() noexcept;

private:
    // The key's first slot: the hash's place in [0, capacity).
    size_t home(uint32_t hashv) const noexcept { return size_t((uint64_t(hashv) * cap_) >> 32); }
    // The hash of the key in slot i.
    uint32_t hash_at(size_t i) const noexcept;
    [[gnu::noinline]] const slot* find_held(const tag_key_view& key, size_t i) const noexcept;
    // Places a key in the first empty slot from its home (no room check).
    slot& place(stored_key key, uint32_t hashv, int32_t cell_id) noexcept;
    // Removes the entry in slot i, moving later entries of its run back.
    void erase_at(size_t i) noexcept;
    // Removes every dying entry.
    void erase_dying() noexcept;

    slot& at(size_t i) noexcept { return slots_[i]; }
    const slot& at(size_t i) const noexcept { return slots_[i]; }
    size_t index_of(const slot& s) const noexcept { return size_t(&s - slots_.get()); }

    // 32-byte aligned: no slot straddles two cache lines.
    std::unique_ptr<slot[]> slots_;
    std::unique_ptr<stored_key[]> owners_;  // the key of the entry in each slot
    size_t cap_ = 0;
    size_t size_ = 0;
    size_t dying_ = 0;  // entries without an id
};

}  // namespace tx
