/*
 * Checks, copies, compares and releases tag arrays. A copy descends from array to tag to string,
 * and each level undoes its own partial work before it reports failure, so a caller is never left
 * with a half-built array. Copying does not validate: tags have to satisfy the validity checks
 * beforehand. All copies come from the C allocator, which is why plain free() releases both the
 * strings and the array.
 */
#include "utils/tag_array.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "utils/c_api.h"

namespace tx {

namespace {

// A C caller may store any integer in the type: read it as one.
std::underlying_type_t<tx_tag_type> type_of(const tallix_tag& t) noexcept {
    // Copying the bytes avoids loading an enum object that holds a value outside its enumerators;
    // an unknown number then simply reaches the default case of the switches.
    std::underlying_type_t<tx_tag_type> type;
    static_assert(sizeof(type) == sizeof(t.type));
    std::memcpy(&type, &t.type, sizeof(type));
    return type;
}

// Equal C strings, or both null.
bool same_string(const char* a, const char* b) noexcept {
    // With at least one side null, the pointers match only when both are null, and strcmp never
    // sees a null.
    if (a == nullptr || b == nullptr) return a == b;
    return std::strcmp(a, b) == 0;
}

bool same_double(double x, double y, tag_nan_rule rule) noexcept {
    if (x == y) return true;
    return rule == tag_nan_rule::nan_equals_nan && std::isnan(x) && std::isnan(y);
}

}  // namespace

bool tag_is_valid(const tallix_tag& t) noexcept {
    if (t.key == nullptr) return false;
    switch (type_of(t)) {
        case TAG_INTEGER:
        case TAG_DOUBLE:
            return true;
        case TAG_CSTRING:
            return t.value_str != nullptr;
        default:
            return false;
    }
}

bool tags_are_valid(const tallix_tag* tags, size_t n_tag) noexcept {
    if (n_tag == 0) return true;
    if (tags == nullptr) return false;
    for (size_t i = 0; i < n_tag; ++i)
        if (!tag_is_valid(tags[i])) return false;
    return true;
}

void tallixtag_list_free(tallix_tag* tags, size_t n_tag) noexcept {
    if (tags == nullptr) return;
    for (size_t i = 0; i < n_tag; ++i) {
        std::free(const_cast<char*>(tags[i].key));
        if (tags[i].type == TAG_CSTRING) std::free(const_cast<char*>(tags[i].value_str));
    }
    std::free(tags);
}

// The key, and the value of a string tag, must not be null, since c_strdup measures them with
// strlen.
bool tallixtag_copy(tallix_tag* dst, const tallix_tag* src) noexcept {
    dst->type = src->type;
    dst->key = c_strdup(src->key);
    if (dst->key == nullptr) return false;
    if (src->type == TAG_CSTRING) {
        dst->value_str = c_strdup(src->value_str);
        if (dst->value_str == nullptr) {
            // The key is released here because the array copy cleans up only the tags before the
            // one that failed.
            std::free(const_cast<char*>(dst->key));
            dst->key = nullptr;
            return false;
        }
    } else {
        dst->value_longlong = src->value_longlong;  // copies all 8 value bytes
    }
    return true;
}

bool tallixtag_array_copy(const tallix_tag* src, size_t n, tallix_tag** out) noexcept {
    *out = nullptr;
    // Success with a null *out, so callers must tell failure by the result and not by the pointer.
    if (n == 0) return true;
    tallix_tag* tags = c_alloc_array<tallix_tag>(n);
    if (tags == nullptr) return false;
    for (size_t i = 0; i < n; ++i) {
        if (!tallixtag_copy(&tags[i], &src[i])) {
            // Passes i, not n: tag i has already cleaned up after itself and later ones are
            // uninitialized. A failure at i = 2 frees the strings of tags 0 and 1, then the array.
            tallixtag_list_free(tags, i);
            return false;
        }
    }
    *out = tags;
    return true;
}

bool tag_lists_equal(const tallix_tag_list& a, const tallix_tag_list& b, tag_nan_rule rule) noexcept {
    if (a.n_tag != b.n_tag) return false;
    if (a.n_tag != 0 && (a.tag == nullptr || b.tag == nullptr)) return false;
    for (size_t i = 0; i < a.n_tag; ++i) {
        const tallix_tag& x = a.tag[i];
        const tallix_tag& y = b.tag[i];
        if (!same_string(x.key, y.key)) return false;
        const auto type = type_of(x);
        if (type != type_of(y)) return false;
        switch (type) {
            case TAG_INTEGER:
                if (x.value_longlong != y.value_longlong) return false;
                break;
            case TAG_DOUBLE:
                if (!same_double(x.value_double, y.value_double, rule)) return false;
                break;
            case TAG_CSTRING:
                if (!same_string(x.value_str, y.value_str)) return false;
                break;
            default:
                // The value of an unknown type cannot be interpreted, so such a tag makes the
                // lists unequal, even when a list is compared with itself.
                return false;
        }
    }
    return true;
}

}  // namespace tx

using namespace tx;

TX_API bool tallix_tag_list_cmp(const tallix_tag_list* a, const tallix_tag_list* b) {
    // Two null lists are equal, but a null list differs from an empty one.
    if (a == nullptr || b == nullptr) return a == b;
    return tag_lists_equal(*a, *b, tag_nan_rule::ieee);
}
