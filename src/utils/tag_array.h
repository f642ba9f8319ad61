// Tag arrays as the C API passes them: validity, C-allocated deep copies and
// their release, and equality.
#pragma once

#include <cstddef>

#include "tallix/tallix.h"

namespace tx {

// True when the tag has a key, a known type and (for strings) a value.
bool tag_is_valid(const tallix_tag& t) noexcept;
// True when every tag is valid, and a non-zero count comes with an array.
bool tags_are_valid(const tallix_tag* tags, size_t n_tag) noexcept;

// Releases a C-allocated tag array (keys and string values, then the array);
// nothing for a null array.
void tallixtag_list_free(tallix_tag* tags, size_t n_tag) noexcept;

// Deep copy of one tag into C-allocated strings; false (and nothing left
// allocated) when an allocation fails.
bool tallixtag_copy(tallix_tag* dst, const tallix_tag* src) noexcept;

// C-allocated deep copy of a tag array (null for 0 tags); false (and nothing
// allocated) on failure.
bool tallixtag_array_copy(const tallix_tag* src, size_t n, tallix_tag** out) noexcept;

// How tag_lists_equal compares double values.
enum class tag_nan_rule {
    // As ==: a NaN equals nothing, itself included, and +0.0 equals -0.0.
    // The rule of tallix_tag_list_cmp.
    ieee,
    // As ==, and every NaN equals every NaN: a list always equals its copy.
    nan_equals_nan,
};

// Equal counts, and position by position equal names, types and values
// (doubles by `rule`). A list that claims tags without an array equals
// nothing; null names or string values equal only each other.
bool tag_lists_equal(const tallix_tag_list& a, const tallix_tag_list& b, tag_nan_rule rule) noexcept;

}  // namespace tx
