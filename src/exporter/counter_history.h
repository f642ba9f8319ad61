// The counter history of the delta export: per exported cell and per counter,
// the value the previous export wrote, and the fingerprint of what the history
// was built against (cell version, cubes and their versions, exporter name and
// global tags). When the fingerprint no longer matches, the history is thrown
// away and started afresh.
//
// A cell is remembered under its cube id and its tags text (the cell's tags,
// its cube's shared tags and the global tags, as written): two cells of
// different cubes whose tags texts happen to be equal keep their own values.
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

// Equal names, types and values, position by position. Doubles compare equal
// when == says so or when both are NaN, so that a list always equals its copy.
bool same_tag_lists(const tallix_tag_list& a, const tallix_tag_list& b) noexcept;

class counter_history {
public:
    // Metric name to the counter value written last.
    using name_value_map = boost::unordered_flat_map<std::string, int64_t, string_view_hash, std::equal_to<>>;

    // The remembered counters of one cell, created empty when the cell is new.
    // The reference stays valid until the next call.
    name_value_map& cell(int cube_id, std::string_view tags_text);

    // The remembered value of one counter of one cell, or null.
    const int64_t* find(int cube_id, std::string_view tags_text, std::string_view metric_name) const;
    // Remembers value for the pair, under the cell's entry.
    void add(int cube_id, std::string_view tags_text, std::string_view metric_name, int64_t value);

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
    // Cube id (4 bytes) followed by the tags text.
    const std::string& make_key(int cube_id, std::string_view tags_text) const;

    boost::unordered_flat_map<std::string, name_value_map, string_view_hash, std::equal_to<>> rec_;
    mutable std::string key_;  // reused lookup key
};

}  // namespace tx
