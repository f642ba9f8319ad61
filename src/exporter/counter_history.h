// The counter history of the delta export: per exported cell and per counter,
// the value the previous export wrote, and the fingerprint of what the history
// was built against (cell version, cubes and their versions, exporter name and
// global tags). When the fingerprint no longer matches, the history is thrown
// away and started afresh.
//
// A cell is remembered under its identity: its cube (id and version) and its
// compound key. Two cells whose tags are written alike (doubles equal to two
// decimals, NaN and the infinities, all written as null) keep their own
// values, and so do two cells of different cubes whose tags texts happen to
// be equal.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tallix/tallix.h"

namespace tx {

struct string_view_hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// An owned deep copy of a tag array (C-allocated like every tag array the
// library hands around), released on destruction.
class tag_list_copy {
public:
    tag_list_copy() = default;
    // Throws std::bad_alloc when the copy cannot be made.
    tag_list_copy(const tallix_tag* tags, size_t n_tag);
    tag_list_copy(tag_list_copy&& o) noexcept : list_(o.list_) { o.list_ = {nullptr, 0}; }
    tag_list_copy& operator=(tag_list_copy&& o) noexcept;
    tag_list_copy(const tag_list_copy&) = delete;
    tag_list_copy& operator=(const tag_list_copy&) = delete;
    ~tag_list_copy();

    const tallix_tag_list& list() const noexcept { return list_; }

private:
    tallix_tag_list list_{nullptr, 0};
};

// The identity of one exported cell, borrowed: its cube's id and version,
// and its compound key bytes with the hash stored beside them.
struct cell_identity {
    int cube_id = -1;
    int64_t cube_version = 0;
    std::string_view key;
    uint32_t key_hash = 0;
};

class counter_history {
public:
    // One counter of one cell: the value that the last delivered export
    // wrote, and the value of a later export that may not be delivered yet
    // (pending_no: that export's number; 0 for none). An export that fails
    // half way thus leaves the delivered values as they were.
    struct remembered {
        int64_t delivered = 0;
        int64_t pending = 0;
        uint64_t pending_no = 0;
        bool has_delivered = false;
    };
    // Metric name to the counter's remembered values.
    using name_value_map = boost::unordered_flat_map<std::string, remembered, string_view_hash, std::equal_to<>>;

    // The remembered counters of one cell, created empty when the cell is new.
    // The reference stays valid until the next call.
    name_value_map& cell(const cell_identity& id);

    // The delivered value of one counter of one cell, or null.
    const int64_t* find(const cell_identity& id, std::string_view metric_name) const;
    // Remembers value as delivered for the pair, under the cell's entry.
    void add(const cell_identity& id, std::string_view metric_name, int64_t value);

    // An export (or a writing of deltas) starts; it ends with end_export()
    // once delivered, or with export_failed(), which is false when the
    // failure could not be recorded (the history must then be rebuilt).
    void begin_export() noexcept {
        ++export_no_;
        in_progress_ = true;
    }
    void end_export() noexcept { in_progress_ = false; }
    bool export_failed() noexcept;
    // The counter's value in the last delivered export (0 when none);
    // value becomes its value in the export in progress.
    int64_t exchange(remembered& r, int64_t value) noexcept;

    size_t n_cells() const noexcept { return rec_.size(); }

    // The "timestamp_ms" of the previous export that produced objects; 0 at first.
    int64_t ts = 0;

    // The fingerprint; `filled` is false until it has been recorded.
    bool filled = false;
    uint64_t cell_version = 0;
    std::vector<int> cube_ids;
    std::vector<int64_t> cube_version;
    std::string exporter_name = "-";
    std::optional<tag_list_copy> global_tag_list;

private:
    // The owned key of a cell's entry.
    struct cell_key {
        int cube_id;
        uint32_t key_hash;
        int64_t cube_version;
        std::string key;
        explicit cell_key(const cell_identity& id)
            : cube_id(id.cube_id), key_hash(id.key_hash), cube_version(id.cube_version), key(id.key) {}
    };
    // Hash and equality between owned keys and borrowed identities. The
    // compound key's stored hash stands for its bytes, so no byte is hashed.
    struct cell_hash {
        using is_transparent = void;
        static size_t of(int cube_id, int64_t cube_version, uint32_t key_hash) noexcept {
            const uint64_t h = (uint64_t{key_hash} << 32 | uint32_t(cube_id)) ^
                               uint64_t(cube_version) * 0x9E3779B97F4A7C15ull;
            return size_t(h);
        }
        size_t operator()(const cell_key& k) const noexcept { return of(k.cube_id, k.cube_version, k.key_hash); }
        size_t operator()(const cell_identity& k) const noexcept {
            return of(k.cube_id, k.cube_version, k.key_hash);
        }
    };
    struct cell_equal {
        using is_transparent = void;
        template <typename A, typename B>
        bool operator()(const A& a, const B& b) const noexcept {
            return a.cube_id == b.cube_id && a.cube_version == b.cube_version && a.key_hash == b.key_hash &&
                   std::string_view(a.key) == std::string_view(b.key);
        }
    };

    // Whether the export of that number was delivered.
    bool delivered(uint64_t export_no) const noexcept;
    // The delivered value of r, or null.
    const int64_t* delivered_value(const remembered& r) const noexcept;

    boost::unordered_flat_map<cell_key, name_value_map, cell_hash, cell_equal> rec_;
    uint64_t export_no_ = 0;         // exports begun
    bool in_progress_ = false;
    std::vector<uint64_t> failed_;  // numbers of the exports that failed, ascending
};

}  // namespace tx
