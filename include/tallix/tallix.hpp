// libtallix4: the C++20 interface, header-only, over the C API of tallix.h.
//
// Namespace: tallix4. The C header declares `struct tallix` (the instance)
// and its typedef in the global namespace, and C++ does not allow a namespace
// of the same name beside them, so the interface takes the library's name
// with its major version, as in libtallix4.so and the tallix4 package.
//
// What it gives over the C calls:
//   - owning, move-only handles for the instance and the JSON exporter
//     (released in the destructor) and for a decoded histogram blob;
//   - tags written in place: {{"endpoint", "/login"}, {"status", 200}};
//     keys and string values may be string literals, std::string or
//     std::string_view, values also any integer or floating-point type;
//   - small typed ids: a cube, and a counter, hll or histogram metric, so
//     that recording a counter into a histogram id does not compile;
//   - results as values: result<T> holds a T or one of the library's error
//     codes (errc); status is result<void>. The calls never throw: a call
//     that cannot allocate reports errc::failed, as the C calls do. Reading
//     the value is checked: value() of a failed result throws
//     tallix4::error (it aborts in a program built without exceptions);
//     value_or(fallback) gives the fallback instead, and *r and r-> are the
//     unchecked reads for code that tested r first;
//   - lists, texts and blobs as std::vector and std::string (the C memory is
//     released before the call returns).
//
//   // Set-up: a failure here is a fault of the program; value() throws it.
//   tallix4::instance t = tallix4::instance::create().value();
//   const tallix4::cube web = t.create_cube({{"service", "web"}}).value();
//   const tallix4::counter hits = t.register_counter("hits").value();
//   // Recording: a refused record is counted or reported, not thrown.
//   if (tallix4::status s = t.incr(web, hits, {{"endpoint", "/login"}, {"status", 200}}); !s)
//       report(tallix4::message(s.error()));
//
// An empty handle (default, moved from) answers every call with
// errc::null_handle.
//
// Strings the C API cannot carry are refused rather than cut short: a key or
// string value holding a zero byte, or a null pointer, makes the call fail
// with errc::invalid_tag (errc::invalid_param for names), as does an unsigned
// tag value beyond the range of long long.
//
// Lifetimes. `tag` and `tags_view` are views for the duration of one call:
// the library copies what it keeps, so views into the caller's strings are
// fine as arguments, but a tags_view must not be stored (its braces are
// temporaries). To keep tags, keep a std::vector<tag> or std::array of tag
// over strings that outlive it, or a cell (owning tags).
//
// Hot path. Recording builds the C tag array on the stack: up to 16 tags and
// 512 bytes of string_view text (string_views are copied to add their
// terminating zero; string literals and std::string are passed as they
// are) need no allocation.
//
// Threads: as for the C API, one instance or exporter is changed by one
// thread at a time, while threads may read an instance at once that nobody
// changes (its const queries, fork(), export, and merge() or calibrate()
// from it). A recorder gives each recording thread its replicas and lets a
// reader take each interval into an aggregate without pausing them: a
// writer_section per batch of records on the writer's thread, swap() on the
// reader's. By hand, the replica pattern is fork() per thread, record, then
// merge() into an aggregate, calibrate() replicas after the master's layout
// changed.
// Before C++20 the header stops at one clear message instead of the errors its
// C++20 code would give (MSVC reports the standard in _MSVC_LANG, keeping
// __cplusplus at 199711L unless /Zc:__cplusplus is given). C and older C++
// use tallix/tallix.h.
#if (defined(_MSVC_LANG) ? _MSVC_LANG : __cplusplus) < 202002L
#error "tallix/tallix.hpp needs C++20 (-std=c++20 or /std:c++20); C and older C++ can use tallix/tallix.h"
#elif !defined(TALLIX_TALLIX_HPP)
#define TALLIX_TALLIX_HPP

#include <tallix/tallix.h>

#include <sys/time.h>

#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <limits>
#include <memory>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

// Built without exceptions (-fno-exceptions), a container that cannot
// allocate ends the program as the standard library does; otherwise the
// calls below catch it and report errc::failed.
#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
#define TALLIX4_TRY try
#define TALLIX4_CATCH_ALL catch (...)
#else
#define TALLIX4_TRY if (true)
#define TALLIX4_CATCH_ALL else
#endif

namespace tallix4 {

// ----------------------------------------------------------------- version

// The version this program was compiled with (the header's) ...
inline constexpr std::string_view version_string = TALLIX_VERSION_STRING;
inline constexpr int version_number = TALLIX_VERSION_NUMBER;
// ... and the one of the library it runs with (same major, possibly newer).
inline std::string_view library_version_string() noexcept { return tallix_version_string(); }
inline int library_version_number() noexcept { return tallix_version_number(); }

// ------------------------------------------------------------------ errors

// The library's return codes.
enum class errc : int {
    ok = TX_OK,
    failed = TX_ERR_FAILED,                        // refused (cube full, cell not admitted) or out of memory
    null_handle = TX_ERR_NULL_HANDLE,              // an empty instance or exporter
    invalid_cube_id = TX_ERR_INVALID_CUBE_ID,      // no live cube with this id
    invalid_metric_id = TX_ERR_INVALID_METRIC_ID,  // unknown metric, wrong type, or not used in the cube
    invalid_tag = TX_ERR_INVALID_TAG,              // no such cell or no value in it; or a malformed tag
    invalid_param = TX_ERR_INVALID_PARAM,          // a parameter out of range or not allowed here
    invalid_key = TX_ERR_INVALID_KEY,              // the name or shared tags already exist (a name clashing
                                                   // with a counter's "_delta" field too), or no such cube
    busy = TX_ERR_BUSY,                            // another swap of the recorder is running
    // Blob operations (unite_hll_blobs, add_histogram_blobs, hll_blob_bounds):
    bad_blob = TX_ERR_BAD_BLOB,                      // not a valid blob of the kind asked for
    precision_mismatch = TX_ERR_PRECISION_MISMATCH,  // HLL blobs of different precisions
    overflow = TX_ERR_OVERFLOW,                      // more than INT64_MAX values in a sum
};

constexpr std::string_view message(errc e) noexcept {
    switch (e) {
        case errc::ok: return "ok";
        case errc::failed: return "refused or out of memory";
        case errc::null_handle: return "null handle";
        case errc::invalid_cube_id: return "invalid cube id";
        case errc::invalid_metric_id: return "invalid metric id";
        case errc::invalid_tag: return "invalid tag";
        case errc::invalid_param: return "invalid parameter";
        case errc::invalid_key: return "invalid key";
        case errc::busy: return "another swap is running";
        case errc::bad_blob: return "not a valid blob";
        case errc::precision_mismatch: return "HyperLogLog precisions differ";
        case errc::overflow: return "count overflow";
    }
    return "unknown error";
}

// What value() of a failed result throws: the library's code and its message.
class error : public std::exception {
public:
    explicit error(errc code) noexcept : code_(code) {}
    errc code() const noexcept { return code_; }
    const char* what() const noexcept override { return message(code_).data(); }

private:
    errc code_;
};

namespace detail {

// value() of a failed result: throws tallix4::error, or, in a program built
// without exceptions, says so on standard error and aborts.
[[noreturn]] inline void failed_value(errc e) {
#if defined(__cpp_exceptions) || defined(__EXCEPTIONS)
    throw error(e);
#else
    std::fprintf(stderr, "tallix4: value() of a failed result: %s\n", message(e).data());
    std::abort();
#endif
}

}  // namespace detail

// A value of type T, or an error code.
//
// Reading it:
//   - value() is checked: on a failed result it throws tallix4::error with
//     the code (built without exceptions, it aborts), so an error never
//     passes for a value;
//   - value_or(fallback) never throws for T's of this interface: the value,
//     or the fallback on a failed result;
//   - *r and r-> are unchecked, for code that tested r (or ok()) first. On a
//     failed result they give a value-initialised T (0, an empty string, an
//     id of 0): defined behaviour, but not a value the library gave.
template <class T>
class [[nodiscard]] result {
    static_assert(!std::is_reference_v<T> && !std::is_void_v<T>);

public:
    result(const T& v) noexcept(std::is_nothrow_copy_constructible_v<T>) : value_(v) {}
    result(T&& v) noexcept(std::is_nothrow_move_constructible_v<T>) : value_(std::move(v)) {}
    result(errc e) noexcept(std::is_nothrow_default_constructible_v<T>) : value_(), error_(e) {}

    bool ok() const noexcept { return error_ == errc::ok; }
    explicit operator bool() const noexcept { return ok(); }
    errc error() const noexcept { return error_; }

    const T& value() const& {
        check();
        return value_;
    }
    T& value() & {
        check();
        return value_;
    }
    // By value from a temporary result, so that `for (auto& x : f().value())`
    // does not refer into a destroyed result.
    T value() && {
        check();
        return std::move(value_);
    }

    const T& operator*() const& noexcept { return value_; }
    T& operator*() & noexcept { return value_; }
    T operator*() && noexcept(std::is_nothrow_move_constructible_v<T>) { return std::move(value_); }
    const T* operator->() const noexcept { return &value_; }
    T* operator->() noexcept { return &value_; }

    template <class U>
    T value_or(U&& fallback) const& noexcept(std::is_nothrow_copy_constructible_v<T> &&
                                             std::is_nothrow_constructible_v<T, U&&>) {
        return ok() ? value_ : static_cast<T>(std::forward<U>(fallback));
    }
    template <class U>
    T value_or(U&& fallback) && noexcept(std::is_nothrow_move_constructible_v<T> &&
                                         std::is_nothrow_constructible_v<T, U&&>) {
        return ok() ? std::move(value_) : static_cast<T>(std::forward<U>(fallback));
    }

private:
    void check() const {
        if (error_ != errc::ok) [[unlikely]]
            detail::failed_value(error_);
    }

    T value_;
    errc error_ = errc::ok;
};

template <>
class [[nodiscard]] result<void> {
public:
    constexpr result() noexcept = default;
    constexpr result(errc e) noexcept : error_(e) {}

    constexpr bool ok() const noexcept { return error_ == errc::ok; }
    constexpr explicit operator bool() const noexcept { return ok(); }
    constexpr errc error() const noexcept { return error_; }

    // Checked, as result<T>::value(): throws tallix4::error with the code of
    // a failure (aborts without exceptions), for calls whose failure is a
    // fault of the program: exporter.set_name("web").value();
    void value() const {
        if (error_ != errc::ok) [[unlikely]]
            detail::failed_value(error_);
    }

private:
    errc error_ = errc::ok;
};

// Success or an error code.
using status = result<void>;

// --------------------------------------------------------------------- ids

enum class sampling : int {
    comprehensive = SAMPLING_MODE_COMPREHENSIVE,  // every cell, up to a cell limit
    top_k = SAMPLING_MODE_TOPK,                   // the K heaviest cells by the primary counter
};

enum class metric_kind : int {
    counter = METRIC_TYPE_COUNTER,
    hll = METRIC_TYPE_HLL,
    histogram = METRIC_TYPE_HISTOGRAM,
};

// A cube of an instance (and of its forks and calibrated replicas, which
// keep the master's cube ids). A default id names no cube.
struct cube {
    int id = -1;
    friend constexpr bool operator==(cube, cube) = default;
    friend constexpr auto operator<=>(cube, cube) = default;
};

// A metric of any type, as the enumeration functions list them.
struct metric {
    int id = -1;
    friend constexpr bool operator==(metric, metric) = default;
    friend constexpr auto operator<=>(metric, metric) = default;
};

// Typed metric ids: they select the recording and query operations.
struct counter {
    int id = -1;
    constexpr operator metric() const noexcept { return metric{id}; }
    friend constexpr bool operator==(counter, counter) = default;
};
struct hll {
    int id = -1;
    constexpr operator metric() const noexcept { return metric{id}; }
    friend constexpr bool operator==(hll, hll) = default;
};
struct histogram {
    int id = -1;
    constexpr operator metric() const noexcept { return metric{id}; }
    friend constexpr bool operator==(histogram, histogram) = default;
};

// -------------------------------------------------------------------- tags

namespace detail {

// A string argument: a zero-terminated pointer, a std::string or a view.
class text {
public:
    constexpr text() noexcept = default;
    constexpr text(const char* s) noexcept : p_(s), state_(s != nullptr ? state::cstr : state::null) {}
    text(const std::string& s) noexcept : p_(s.c_str()), n_(s.size()), state_(state::string) {}
    constexpr text(std::string_view s) noexcept : p_(s.data()), n_(s.size()), state_(state::view) {}
    text(std::nullptr_t) = delete;

private:
    friend class c_tags;
    friend class c_text;
    enum class state : unsigned char {
        cstr,    // zero-terminated, passed as it is
        string,  // zero-terminated at n_, passed as it is unless it holds a zero byte
        view,    // n_ bytes, copied with a terminating zero unless it holds a zero byte
        null,    // a null pointer: a malformed argument
    };
    const char* p_ = "";
    std::size_t n_ = 0;
    state state_ = state::cstr;
};

template <class T>
concept tag_integer = std::integral<T> && !std::same_as<std::remove_cv_t<T>, char> &&
                      !std::same_as<std::remove_cv_t<T>, wchar_t> && !std::same_as<std::remove_cv_t<T>, char8_t> &&
                      !std::same_as<std::remove_cv_t<T>, char16_t> && !std::same_as<std::remove_cv_t<T>, char32_t>;

class c_tags;

}  // namespace detail

// A tag with owned key and value, as the library hands tags out: integers,
// doubles and strings in this order of the variant (the C tag types).
struct owned_tag {
    std::string key;
    std::variant<std::int64_t, double, std::string> value;
    friend bool operator==(const owned_tag&, const owned_tag&) = default;
};

// A cell (or a cube's shared tags): its tags in their order.
using cell = std::vector<owned_tag>;

// One tag of an argument list: a key and an integer, floating-point or
// string value, viewed for the duration of one call.
class tag {
public:
    tag(detail::text key, detail::text value) noexcept : key_(key), str_(value), kind_(kind::string) {}

    template <detail::tag_integer I>
    tag(detail::text key, I value) noexcept : key_(key), kind_(kind::integer) {
        // A value that long long cannot hold makes the tag malformed rather
        // than another cell's tag.
        if constexpr (std::is_unsigned_v<I> && sizeof(I) >= sizeof(long long)) {
            if (value > static_cast<I>(std::numeric_limits<long long>::max())) kind_ = kind::out_of_range;
        }
        int_ = static_cast<long long>(value);
    }

    template <std::floating_point F>
    tag(detail::text key, F value) noexcept : key_(key), kind_(kind::floating) {
        double_ = static_cast<double>(value);
    }

    tag(const owned_tag& t) noexcept : key_(t.key) {
        if (const auto* i = std::get_if<std::int64_t>(&t.value)) {
            kind_ = kind::integer;
            int_ = *i;
        } else if (const auto* d = std::get_if<double>(&t.value)) {
            kind_ = kind::floating;
            double_ = *d;
        } else if (const auto* s = std::get_if<std::string>(&t.value)) {
            kind_ = kind::string;
            str_ = detail::text(*s);
        } else {
            kind_ = kind::out_of_range;  // a valueless variant
        }
    }

private:
    friend class detail::c_tags;
    enum class kind : unsigned char { integer, floating, string, out_of_range };
    detail::text key_;
    detail::text str_;
    union {
        long long int_ = 0;
        double double_;
    };
    kind kind_;
};

// The tags of one call: a braced list of tags, or a contiguous range of tag
// or owned_tag (a cell). A view: see Lifetimes above.
class tags_view {
public:
    constexpr tags_view() noexcept = default;
    // The list's array lives until the end of the call's full expression.
    constexpr tags_view(std::initializer_list<tag> tags) noexcept : list_(tags), n_(tags.size()) {}

    template <std::ranges::contiguous_range R>
        requires std::ranges::sized_range<R> && std::same_as<std::ranges::range_value_t<R>, tag>
    constexpr tags_view(const R& tags) noexcept : tags_(std::ranges::data(tags)), n_(std::ranges::size(tags)) {}

    template <std::ranges::contiguous_range R>
        requires std::ranges::sized_range<R> && std::same_as<std::ranges::range_value_t<R>, owned_tag>
    constexpr tags_view(const R& tags) noexcept : owned_(std::ranges::data(tags)), n_(std::ranges::size(tags)) {}

    constexpr std::size_t size() const noexcept { return n_; }
    constexpr bool empty() const noexcept { return n_ == 0; }
    tag operator[](std::size_t i) const noexcept {
        if (owned_ != nullptr) return tag(owned_[i]);
        return tags()[i];
    }

private:
    friend class detail::c_tags;
    const tag* tags() const noexcept { return tags_ != nullptr ? tags_ : list_.begin(); }

    std::initializer_list<tag> list_{};
    const tag* tags_ = nullptr;
    const owned_tag* owned_ = nullptr;
    std::size_t n_ = 0;
};

namespace detail {

// True when the n bytes at p hold a zero byte, which a C string cannot carry.
inline bool has_zero(const char* p, std::size_t n) noexcept { return n != 0 && std::memchr(p, 0, n) != nullptr; }

// A tags_view as the C array of tallix_tag, built on the stack in one pass.
class c_tags {
public:
    explicit c_tags(tags_view tags) noexcept : all_(tags) {
        const std::size_t n = tags.size();
        if (n == 0) return;
        if (n > inline_tags) {
            TALLIX4_TRY {
                heap_tags_ = std::make_unique_for_overwrite<tallix_tag[]>(n);
                data_ = heap_tags_.get();
            } TALLIX4_CATCH_ALL {
                error_ = errc::failed;
                return;
            }
        }
        if (tags.owned_ != nullptr) {
            for (std::size_t i = 0; i < n; ++i)
                if (!put(i, tag(tags.owned_[i]))) return;
        } else {
            const tag* t = tags.tags();
            for (std::size_t i = 0; i < n; ++i)
                if (!put(i, t[i])) return;
        }
        size_ = n;
    }
    c_tags(const c_tags&) = delete;
    c_tags& operator=(const c_tags&) = delete;

    errc error() const noexcept { return error_; }
    const tallix_tag* data() const noexcept { return size_ != 0 ? data_ : nullptr; }
    std::size_t size() const noexcept { return size_; }
    // The form the query functions take; they only read it.
    const tallix_tag_list* list() noexcept {
        list_.tag = size_ != 0 ? data_ : nullptr;
        list_.n_tag = size_;
        return &list_;
    }

private:
    static constexpr std::size_t inline_tags = 16;
    static constexpr std::size_t inline_bytes = 512;

    bool put(std::size_t i, const tag& t) noexcept {
        tallix_tag& c = data_[i];
        c.key = pass(t.key_, i);
        switch (t.kind_) {
            case tag::kind::integer:
                c.type = TAG_INTEGER;
                c.value_longlong = t.int_;
                break;
            case tag::kind::floating:
                c.type = TAG_DOUBLE;
                c.value_double = t.double_;
                break;
            case tag::kind::string:
                c.type = TAG_CSTRING;
                c.value_str = pass(t.str_, i);
                if (c.value_str == nullptr && error_ == errc::ok) error_ = errc::invalid_tag;
                break;
            case tag::kind::out_of_range:
                error_ = errc::invalid_tag;
                break;
        }
        if (c.key == nullptr && error_ == errc::ok) error_ = errc::invalid_tag;
        return error_ == errc::ok;
    }

    // The zero-terminated form of a string, or null when it has none (or
    // when no room could be had for its copy: error_ then says failed).
    const char* pass(const text& s, std::size_t i) noexcept {
        if (s.state_ == text::state::cstr) [[likely]]
            return s.p_;
        return pass_other(s, i);
    }
    const char* pass_other(const text& s, std::size_t i) noexcept {
        switch (s.state_) {
            case text::state::cstr: return s.p_;
            case text::state::string: return has_zero(s.p_, s.n_) ? nullptr : s.p_;
            case text::state::view: {
                if (has_zero(s.p_, s.n_)) return nullptr;
                char* out = room(s.n_ + 1, i);
                if (out == nullptr) return nullptr;
                if (s.n_ != 0) std::memcpy(out, s.p_, s.n_);
                out[s.n_] = '\0';
                return out;
            }
            case text::state::null: return nullptr;
        }
        return nullptr;
    }

    // n bytes for copies of tag i's views: on the stack while they last,
    // then once on the heap for this and all later tags' views.
    char* room(std::size_t n, std::size_t i) noexcept {
        if (static_cast<std::size_t>(end_ - next_) < n) {
            if (heap_bytes_) return nullptr;  // sized for all of them: cannot happen
            std::size_t need = 0;
            for (std::size_t k = i; k < all_.size(); ++k) {
                const tag t = all_[k];
                if (t.key_.state_ == text::state::view) need += t.key_.n_ + 1;
                if (t.kind_ == tag::kind::string && t.str_.state_ == text::state::view) need += t.str_.n_ + 1;
            }
            TALLIX4_TRY {
                heap_bytes_ = std::make_unique_for_overwrite<char[]>(need);
            } TALLIX4_CATCH_ALL {
                error_ = errc::failed;
                return nullptr;
            }
            next_ = heap_bytes_.get();
            end_ = next_ + need;
        }
        char* out = next_;
        next_ += n;
        return out;
    }

    tallix_tag inline_tags_[inline_tags];
    char inline_bytes_[inline_bytes];
    tags_view all_;
    tallix_tag* data_ = inline_tags_;
    char* next_ = inline_bytes_;
    char* end_ = inline_bytes_ + inline_bytes;
    std::size_t size_ = 0;
    errc error_ = errc::ok;
    tallix_tag_list list_;  // set by list()
    std::unique_ptr<tallix_tag[]> heap_tags_;
    std::unique_ptr<char[]> heap_bytes_;
};

// One string argument in zero-terminated form.
class c_text {
public:
    explicit c_text(text s) noexcept {
        switch (s.state_) {
            case text::state::cstr: p_ = s.p_; return;
            case text::state::string:
                if (!has_zero(s.p_, s.n_)) p_ = s.p_;
                return;
            case text::state::view:
                if (has_zero(s.p_, s.n_)) return;
                TALLIX4_TRY {
                    copy_.assign(s.p_, s.n_);
                } TALLIX4_CATCH_ALL {
                    error_ = errc::failed;
                    return;
                }
                p_ = copy_.c_str();
                return;
            case text::state::null: return;
        }
    }
    c_text(const c_text&) = delete;
    c_text& operator=(const c_text&) = delete;

    // Null when the text cannot be passed: see error().
    const char* get() const noexcept { return p_; }
    // failed when out of memory, invalid_param for a null pointer or a zero byte.
    errc error() const noexcept { return p_ != nullptr ? errc::ok : error_; }

private:
    const char* p_ = nullptr;
    errc error_ = errc::invalid_param;
    std::string copy_;
};

struct free_deleter {
    void operator()(void* p) const noexcept { std::free(p); }
};

constexpr status status_of(int rc) noexcept { return rc >= 0 ? status() : status(static_cast<errc>(rc)); }

inline owned_tag to_owned(const tallix_tag& t) {
    owned_tag out;
    if (t.key != nullptr) out.key = t.key;
    switch (t.type) {
        case TAG_INTEGER: out.value = static_cast<std::int64_t>(t.value_longlong); break;
        case TAG_DOUBLE: out.value = t.value_double; break;
        case TAG_CSTRING: out.value = std::string(t.value_str != nullptr ? t.value_str : ""); break;
    }
    return out;
}

inline cell to_cell(const tallix_tag* tags, std::size_t n) {
    cell out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(to_owned(tags[i]));
    return out;
}

// Cell lists as the library hands them out, released on every path.
class c_cell_list {
public:
    c_cell_list() noexcept = default;
    c_cell_list(const c_cell_list&) = delete;
    c_cell_list& operator=(const c_cell_list&) = delete;
    ~c_cell_list() { tallix_tag_list_arr_free(list_, n_); }

    tallix_tag_list** list() noexcept { return &list_; }
    std::size_t* size() noexcept { return &n_; }

    std::vector<cell> cells() const {
        std::vector<cell> out;
        out.reserve(n_);
        for (std::size_t i = 0; i < n_; ++i) out.push_back(to_cell(list_[i].tag, list_[i].n_tag));
        return out;
    }

private:
    tallix_tag_list* list_ = nullptr;
    std::size_t n_ = 0;
};

inline timeval to_timeval(std::chrono::system_clock::time_point t) noexcept {
    using namespace std::chrono;
    const microseconds us = floor<microseconds>(t.time_since_epoch());
    const seconds s = floor<seconds>(us);
    timeval tv{};
    tv.tv_sec = static_cast<decltype(tv.tv_sec)>(s.count());
    tv.tv_usec = static_cast<decltype(tv.tv_usec)>((us - s).count());
    return tv;
}

// Whether any cube of the instance holds a cell; walks the cube slots
// without allocating. Lists and exports that come back empty from an
// instance that holds cells were lost to memory.
inline bool holds_cells(const tallix* t) noexcept {
    if (t == nullptr) return false;
    for (int id = 0;; ++id) {
        const int n = tallix_get_used_sampling(t, id);
        if (n == TX_ERR_FAILED) return false;  // past the last slot
        if (n > 0) return true;
    }
}

// Whether the instance has a live cube, likewise.
inline bool has_cubes(const tallix* t) noexcept {
    if (t == nullptr) return false;
    for (int id = 0;; ++id) {
        const int n = tallix_get_used_sampling(t, id);
        if (n == TX_ERR_FAILED) return false;
        if (n >= 0) return true;
    }
}

}  // namespace detail

namespace detail {

// The recording calls, shared by the instance and a recorder's writer section.
inline status incr(tallix* t, cube c, counter m, tags_view tags, std::int64_t by) noexcept {
    c_tags ct(tags);
    if (ct.error() != errc::ok) return ct.error();
    return status_of(tallix_counter_incrby(t, c.id, m.id, ct.data(), ct.size(), by));
}
inline status set(tallix* t, cube c, counter m, tags_view tags, std::int64_t value) noexcept {
    c_tags ct(tags);
    if (ct.error() != errc::ok) return ct.error();
    return status_of(tallix_counter_set(t, c.id, m.id, ct.data(), ct.size(), value));
}
inline status add(tallix* t, cube c, hll m, tags_view tags, std::string_view element) noexcept {
    c_tags ct(tags);
    if (ct.error() != errc::ok) return ct.error();
    return status_of(
        tallix_hll_add(t, c.id, m.id, ct.data(), ct.size(), element.empty() ? "" : element.data(), element.size()));
}
inline status add(tallix* t, cube c, hll m, tags_view tags, std::span<const std::byte> element) noexcept {
    c_tags ct(tags);
    if (ct.error() != errc::ok) return ct.error();
    return status_of(tallix_hll_add(t, c.id, m.id, ct.data(), ct.size(),
                                    element.empty() ? static_cast<const void*>("") : element.data(), element.size()));
}
inline status record(tallix* t, cube c, histogram m, tags_view tags, std::int64_t value) noexcept {
    c_tags ct(tags);
    if (ct.error() != errc::ok) return ct.error();
    return status_of(tallix_hist_record(t, c.id, m.id, ct.data(), ct.size(), value));
}

}  // namespace detail

// ---------------------------------------------------------------- instance

// An instance: cubes, metrics and their cells. Owns its tallix; an empty
// instance (default, moved from, or a failed create) answers every call
// with errc::null_handle.
class instance {
public:
    instance() noexcept = default;
    // Takes ownership of an instance made by the C API.
    explicit instance(tallix* adopted) noexcept : p_(adopted) {}

    static result<instance> create() noexcept {
        tallix* t = tallix_new();
        if (t == nullptr) return errc::failed;
        return instance(t);
    }

    tallix* get() const noexcept { return p_.get(); }
    tallix* release() noexcept { return p_.release(); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // A replica: the same cubes, ids and metrics, no cells and no values.
    result<instance> fork() const noexcept {
        if (!p_) return errc::null_handle;
        tallix* t = tallix_fork(p_.get());
        if (t == nullptr) return errc::failed;
        return instance(t);
    }

    // Adds src's values into this instance, as tallix_merge (tallix.h) says:
    // invalid_param when a cube or a metric could not be merged; the others
    // are merged all the same.
    status merge(const instance& src) noexcept { return detail::status_of(tallix_merge(p_.get(), src.get())); }

    // Brings this replica's layout in line with its master's: cubes whose
    // slot and tags are unchanged keep their values.
    status calibrate(const instance& master) noexcept {
        return detail::status_of(tallix_calibrate(master.get(), p_.get()));
    }

    // The top-K cubes' decay draws from a generator this instance owns,
    // seeded as srand(seed) seeds rand() (the same sequence): no lock, and
    // nothing shared with other threads. Its forks get generators of their
    // own. As tallix_set_random_seed (tallix.h) says.
    status set_random_seed(unsigned int seed) noexcept {
        return detail::status_of(tallix_set_random_seed(p_.get(), seed));
    }
    // Back to the C library's rand() for the decay draws, as a new instance has it.
    status use_process_random() noexcept { return detail::status_of(tallix_use_process_random(p_.get())); }

    // Drops all cells and values; cubes, metrics and ids stay.
    void reset() noexcept { tallix_reset(p_.get()); }
    // How many times the instance was reset.
    std::uint64_t version() const noexcept { return tallix_get_version(p_.get()); }

    // ---------------------------------------------------------- cubes

    // max_cells: comprehensive, the most cells kept (0: no limit); top-K, K.
    result<cube> create_cube(tags_view shared_tags, sampling mode = sampling::comprehensive,
                             std::size_t max_cells = 0) noexcept {
        detail::c_tags c(shared_tags);
        if (c.error() != errc::ok) return c.error();
        const int rc = tallix_create_cube(p_.get(), c.data(), c.size(), static_cast<sampling_mode>(mode), max_cells);
        if (rc < 0) return static_cast<errc>(rc);
        return cube{rc};
    }

    // A top-K cube of the k heaviest cells, ranked by the primary counter.
    result<cube> create_top_k_cube(tags_view shared_tags, std::size_t k, counter primary) noexcept {
        if (!p_) return errc::null_handle;
        if (tallix_get_metric_type(p_.get(), primary.id) != METRIC_TYPE_COUNTER) {
            return tallix_get_metric_type(p_.get(), primary.id) < 0 ? errc::invalid_metric_id : errc::invalid_param;
        }
        result<cube> c = create_cube(shared_tags, sampling::top_k, k);
        if (!c) return c;
        const status s = set_primary_metric(*c, primary);
        if (!s) {
            (void)tallix_destroy_cube(p_.get(), c->id);
            return s.error();
        }
        return c;
    }

    status destroy_cube(cube c) noexcept { return detail::status_of(tallix_destroy_cube(p_.get(), c.id)); }

    // How many cubes were destroyed in the cube's slot.
    result<std::uint64_t> cube_version(cube c) const noexcept {
        const std::int64_t v = tallix_get_cube_version(p_.get(), c.id);
        if (v < 0) return static_cast<errc>(v);
        return static_cast<std::uint64_t>(v);
    }

    // invalid_key when no cube has these shared tags.
    result<cube> find_cube(tags_view shared_tags) const noexcept {
        if (!p_) return errc::null_handle;
        detail::c_tags c(shared_tags);
        if (c.error() != errc::ok) return c.error();
        const int rc = tallix_find_cube(p_.get(), c.data(), c.size());
        if (rc < 0) return static_cast<errc>(rc);
        return cube{rc};
    }

    // The live cubes, in ascending id.
    result<std::vector<cube>> cubes() const noexcept {
        if (!p_) return errc::null_handle;
        int* ids = nullptr;
        int n = 0;
        tallix_get_cubes(p_.get(), &ids, &n);
        const std::unique_ptr<int, detail::free_deleter> hold(ids);
        if (ids == nullptr && detail::has_cubes(p_.get())) return errc::failed;
        TALLIX4_TRY {
            std::vector<cube> out;
            out.reserve(static_cast<std::size_t>(n > 0 ? n : 0));
            for (int i = 0; i < n; ++i) out.push_back(cube{ids[i]});
            return out;
        } TALLIX4_CATCH_ALL {
            return errc::failed;
        }
    }

    result<cell> shared_tags(cube c) const noexcept {
        if (!p_) return errc::null_handle;
        if (const status s = check_cube(c); !s) return s.error();
        tallix_tag_list* list = tallix_get_shared_tags(p_.get(), c.id);
        if (list == nullptr) return errc::failed;
        const std::unique_ptr<tallix_tag_list, list_deleter> hold(list);
        TALLIX4_TRY {
            return detail::to_cell(list->tag, list->n_tag);
        } TALLIX4_CATCH_ALL {
            return errc::failed;
        }
    }

    // The number of cells the cube holds (in a top-K cube, those in the top K).
    result<std::size_t> cell_count(cube c) const noexcept {
        if (!p_) return errc::null_handle;
        const int n = tallix_get_used_sampling(p_.get(), c.id);
        // The C call answers an id beyond the slots with TX_ERR_FAILED.
        if (n < 0) return n == TX_ERR_FAILED ? errc::invalid_cube_id : static_cast<errc>(n);
        return static_cast<std::size_t>(n);
    }

    // -------------------------------------------------------- metrics

    // invalid_key for a name that the rule of tallix.h ("Metric names")
    // refuses: one taken, or one clashing with a counter's "_delta" field.
    result<counter> register_counter(detail::text name) noexcept {
        const detail::c_text n(name);
        if (n.error() != errc::ok) return n.error();
        const int rc = tallix_register_counter(p_.get(), n.get());
        if (rc < 0) return static_cast<errc>(rc);
        return counter{rc};
    }

    // precision: 4 to 18 (2^precision registers).
    result<hll> register_hll(detail::text name, int precision) noexcept {
        const detail::c_text n(name);
        if (n.error() != errc::ok) return n.error();
        if (!p_) return errc::null_handle;
        if (precision < 0 || precision > std::numeric_limits<std::uint8_t>::max()) return errc::invalid_param;
        const int rc = tallix_register_hll(p_.get(), n.get(), static_cast<std::uint8_t>(precision));
        if (rc < 0) return static_cast<errc>(rc);
        return hll{rc};
    }

    // Values from lowest (at least 1) to highest (at least twice lowest),
    // kept to 1 to 5 significant decimal figures.
    result<histogram> register_histogram(detail::text name, std::int64_t lowest, std::int64_t highest,
                                         int significant_figures) noexcept {
        const detail::c_text n(name);
        if (n.error() != errc::ok) return n.error();
        const int rc = tallix_register_hist(p_.get(), n.get(), lowest, highest, static_cast<std::int32_t>(significant_figures));
        if (rc < 0) return static_cast<errc>(rc);
        return histogram{rc};
    }

    // The counter that ranks the cells of a top-K cube.
    status set_primary_metric(cube c, counter primary) noexcept {
        return detail::status_of(tallix_cube_set_primary_metric(p_.get(), c.id, primary.id));
    }

    // All metric ids, in registration order.
    result<std::vector<metric>> metrics() const noexcept {
        if (!p_) return errc::null_handle;
        int* ids = nullptr;
        std::size_t n = 0;
        tallix_get_metrics(p_.get(), &ids, &n);
        if (ids == nullptr && tallix_get_metric_type(p_.get(), 0) >= 0) return errc::failed;
        return to_metrics(ids, n);
    }

    // The metrics recorded into a cube (since its creation; reset keeps them).
    result<std::vector<metric>> metrics_used_by(cube c) const noexcept {
        if (!p_) return errc::null_handle;
        int* ids = nullptr;
        std::size_t n = 0;
        const int rc = tallix_get_metrics_used_by_cube(p_.get(), c.id, &ids, &n);
        if (rc < 0) {
            std::free(ids);
            return static_cast<errc>(rc);
        }
        return to_metrics(ids, n);
    }

    result<std::string> metric_name(metric m) const noexcept {
        if (!p_) return errc::null_handle;
        const char* name = tallix_get_metric_name(p_.get(), m.id);
        if (name == nullptr) return errc::invalid_metric_id;
        TALLIX4_TRY {
            return std::string(name);
        } TALLIX4_CATCH_ALL {
            return errc::failed;
        }
    }

    result<metric_kind> metric_type(metric m) const noexcept {
        if (!p_) return errc::null_handle;
        const int t = tallix_get_metric_type(p_.get(), m.id);
        if (t < 0) return errc::invalid_metric_id;
        return static_cast<metric_kind>(t);
    }

    // ------------------------------------------------------ recording

    // failed when the cube refuses the cell (comprehensive cube full, or
    // top-K cube not admitting it); invalid_param for a negative increment
    // of a top-K cube's primary counter.
    status incr(cube c, counter m, tags_view tags, std::int64_t by = 1) noexcept {
        return detail::incr(p_.get(), c, m, tags, by);
    }

    status set(cube c, counter m, tags_view tags, std::int64_t value) noexcept {
        return detail::set(p_.get(), c, m, tags, value);
    }

    // Adds an element, given by its bytes, to a distinct count.
    status add(cube c, hll m, tags_view tags, std::string_view element) noexcept {
        return detail::add(p_.get(), c, m, tags, element);
    }
    status add(cube c, hll m, tags_view tags, std::span<const std::byte> element) noexcept {
        return detail::add(p_.get(), c, m, tags, element);
    }

    // invalid_param for a value the histogram cannot hold.
    status record(cube c, histogram m, tags_view tags, std::int64_t value) noexcept {
        return detail::record(p_.get(), c, m, tags, value);
    }

    // -------------------------------------------------------- queries

    // invalid_metric_id when the counter was never recorded into the cube,
    // invalid_tag when the cell does not exist or holds no value of it.
    result<std::int64_t> get(cube c, counter m, tags_view tags) const noexcept {
        detail::c_tags t(tags);
        if (t.error() != errc::ok) return t.error();
        std::int64_t v = 0;
        const int rc = tallix_counter_get(p_.get(), c.id, m.id, t.list(), &v);
        if (rc < 0) return static_cast<errc>(rc);
        return v;
    }

    // The distinct-count estimate.
    result<double> estimate(cube c, hll m, tags_view tags) const noexcept {
        detail::c_tags t(tags);
        if (t.error() != errc::ok) return t.error();
        double v = 0;
        const int rc = tallix_hll_get(p_.get(), c.id, m.id, t.list(), &v);
        if (rc < 0) return static_cast<errc>(rc);
        return v;
    }

    // percentile: 0 to 100.
    result<std::int64_t> value_at_percentile(cube c, histogram m, tags_view tags, double percentile) const noexcept {
        detail::c_tags t(tags);
        if (t.error() != errc::ok) return t.error();
        const std::int64_t v = tallix_hist_value_at_percentile(p_.get(), c.id, m.id, t.list(), percentile);
        if (v < 0) return static_cast<errc>(v);
        return v;
    }

    // The number of non-empty histogram slots at or below value.
    result<std::int64_t> count_le_value(cube c, histogram m, tags_view tags, std::int64_t value) const noexcept {
        detail::c_tags t(tags);
        if (t.error() != errc::ok) return t.error();
        const std::int64_t v = tallix_hist_count_le_value(p_.get(), c.id, m.id, t.list(), value);
        if (v < 0) return static_cast<errc>(v);
        return v;
    }

    // The Base64 blob of an HLL or histogram cell, as the JSON export writes it.
    result<std::string> blob(cube c, metric m, tags_view tags) const noexcept {
        if (!p_) return errc::null_handle;
        detail::c_tags t(tags);
        if (t.error() != errc::ok) return t.error();
        char* b = nullptr;
        std::size_t n = 0;
        tallix_get_serialized_blob(p_.get(), c.id, m.id, t.list(), &b, &n);
        const std::unique_ptr<char, detail::free_deleter> hold(b);
        if (b == nullptr) {
            // Why there is none: the point query of the same cell tells,
            // and when it finds a value, the blob was lost to memory.
            int rc = TX_ERR_INVALID_METRIC_ID;
            if (tallix_get_metric_type(p_.get(), m.id) == METRIC_TYPE_HLL) {
                double v = 0;
                rc = tallix_hll_get(p_.get(), c.id, m.id, t.list(), &v);
            } else if (tallix_get_metric_type(p_.get(), m.id) == METRIC_TYPE_HISTOGRAM) {
                const std::int64_t count = tallix_hist_count_le_value(p_.get(), c.id, m.id, t.list(), 0);
                rc = count < 0 ? static_cast<int>(count) : TX_OK;
            }
            if (const status s = check_cube(c); !s) return s.error();
            return rc < 0 ? static_cast<errc>(rc) : errc::failed;
        }
        TALLIX4_TRY {
            return std::string(b, n);
        } TALLIX4_CATCH_ALL {
            return errc::failed;
        }
    }

    // ---------------------------------------------------- enumeration

    // The cells of a cube, in ascending cell id (recording order in a
    // comprehensive cube since its last reset).
    result<std::vector<cell>> cells(cube c) const noexcept {
        if (!p_) return errc::null_handle;
        if (const status s = check_cube(c); !s) return s.error();
        detail::c_cell_list list;
        tallix_get_cells_used_by_cube(p_.get(), c.id, list.list(), list.size());
        // No list for a cube that holds cells: the library ran out of memory.
        if (*list.list() == nullptr && tallix_get_used_sampling(p_.get(), c.id) > 0) return errc::failed;
        TALLIX4_TRY {
            return list.cells();
        } TALLIX4_CATCH_ALL {
            return errc::failed;
        }
    }

    // The cells of a cube that hold a value of the metric.
    result<std::vector<cell>> cells(cube c, metric m) const noexcept {
        if (!p_) return errc::null_handle;
        if (const status s = check_cube(c); !s) return s.error();
        if (tallix_get_metric_type(p_.get(), m.id) < 0) return errc::invalid_metric_id;
        detail::c_cell_list list;
        tallix_get_cells_used_by_metric(p_.get(), c.id, m.id, list.list(), list.size());
        TALLIX4_TRY {
            return list.cells();
        } TALLIX4_CATCH_ALL {
            return errc::failed;
        }
    }

private:
    struct deleter {
        void operator()(tallix* t) const noexcept { tallix_free(t); }
    };
    struct list_deleter {
        void operator()(tallix_tag_list* l) const noexcept { tallix_tag_list_arr_free(l, 1); }
    };

    status check_cube(cube c) const noexcept {
        const int n = tallix_get_used_sampling(p_.get(), c.id);
        if (n < 0) return errc::invalid_cube_id;
        return {};
    }

    static result<std::vector<metric>> to_metrics(int* ids, std::size_t n) noexcept {
        const std::unique_ptr<int, detail::free_deleter> hold(ids);
        TALLIX4_TRY {
            std::vector<metric> out;
            out.reserve(n);
            for (std::size_t i = 0; i < n; ++i) out.push_back(metric{ids[i]});
            return out;
        } TALLIX4_CATCH_ALL {
            return errc::failed;
        }
    }

    std::unique_ptr<tallix, deleter> p_;
};

// ---------------------------------------------------------------- recorder

// A recorder's writer section (tallix_recorder_writer_begin, tallix.h): the
// writer's live replica, to record into until the section ends, when the
// object is destroyed or end() is called. Move-only; an empty section (default,
// moved from, ended, or a failed begin) answers every call with
// errc::null_handle.
class writer_section {
public:
    writer_section() noexcept = default;
    writer_section(writer_section&& o) noexcept
        : recorder_(std::exchange(o.recorder_, nullptr)), replica_(std::exchange(o.replica_, nullptr)), writer_(o.writer_) {}
    writer_section& operator=(writer_section&& o) noexcept {
        if (this != &o) {
            (void)end();
            recorder_ = std::exchange(o.recorder_, nullptr);
            replica_ = std::exchange(o.replica_, nullptr);
            writer_ = o.writer_;
        }
        return *this;
    }
    writer_section(const writer_section&) = delete;
    writer_section& operator=(const writer_section&) = delete;
    ~writer_section() { (void)end(); }

    // The replica, which the recorder owns; valid until the section ends.
    tallix* get() const noexcept { return replica_; }
    explicit operator bool() const noexcept { return replica_ != nullptr; }

    // Closes the section early; null_handle when it is not open.
    status end() noexcept {
        if (replica_ == nullptr) return errc::null_handle;
        replica_ = nullptr;
        return detail::status_of(tallix_recorder_writer_end(std::exchange(recorder_, nullptr), writer_));
    }

    // Recording, as instance's members of the same names.
    status incr(cube c, counter m, tags_view tags, std::int64_t by = 1) noexcept {
        return detail::incr(replica_, c, m, tags, by);
    }
    status set(cube c, counter m, tags_view tags, std::int64_t value) noexcept {
        return detail::set(replica_, c, m, tags, value);
    }
    status add(cube c, hll m, tags_view tags, std::string_view element) noexcept {
        return detail::add(replica_, c, m, tags, element);
    }
    status add(cube c, hll m, tags_view tags, std::span<const std::byte> element) noexcept {
        return detail::add(replica_, c, m, tags, element);
    }
    status record(cube c, histogram m, tags_view tags, std::int64_t value) noexcept {
        return detail::record(replica_, c, m, tags, value);
    }

private:
    friend class recorder;
    writer_section(tallix_recorder* r, tallix* replica, std::size_t writer) noexcept
        : recorder_(r), replica_(replica), writer_(writer) {}
    tallix_recorder* recorder_ = nullptr;
    tallix* replica_ = nullptr;
    std::size_t writer_ = 0;
};

// An interval recorder (tallix_recorder_new, tallix.h): writer threads
// record through sections that never wait, and the reader's swap() takes
// each interval into an aggregate. Owns its tallix_recorder, not the master,
// which must outlive it and stay unchanged while a swap runs. Move-only; an
// empty recorder answers every call with errc::null_handle.
//
//   tallix4::recorder rec = tallix4::recorder::create(master, n_threads).value();
//   // writer thread i:
//   if (auto s = rec.begin(i)) s->incr(web, hits, {{"shard", 3}});
//   // reader thread, once per interval:
//   tallix4::status st = rec.swap(aggregate);
class recorder {
public:
    recorder() noexcept = default;
    explicit recorder(tallix_recorder* adopted) noexcept : p_(adopted) {}

    // invalid_param for no writers; failed when memory ran out.
    static result<recorder> create(const instance& master, std::size_t writers) noexcept {
        if (!master) return errc::null_handle;
        if (writers == 0) return errc::invalid_param;
        tallix_recorder* r = tallix_recorder_new(master.get(), writers);
        if (r == nullptr) return errc::failed;
        return recorder(r);
    }

    tallix_recorder* get() const noexcept { return p_.get(); }
    tallix_recorder* release() noexcept { return p_.release(); }
    explicit operator bool() const noexcept { return p_ != nullptr; }
    std::size_t writers() const noexcept { return tallix_recorder_writers(p_.get()); }

    // Opens writer's section; invalid_param when writer is out of range or
    // its section is already open.
    result<writer_section> begin(std::size_t writer) noexcept {
        if (!p_) return errc::null_handle;
        tallix* t = tallix_recorder_writer_begin(p_.get(), writer);
        if (t == nullptr) return errc::invalid_param;
        return writer_section(p_.get(), t, writer);
    }

    // Takes the interval into aggregate, as tallix_recorder_swap says:
    // failed when another swap runs or memory ran out (nothing is counted
    // twice), invalid_param when aggregate could not take something.
    status swap(instance& aggregate) noexcept {
        if (!p_ || !aggregate) return errc::null_handle;
        return detail::status_of(tallix_recorder_swap(p_.get(), aggregate.get()));
    }

private:
    struct deleter {
        void operator()(tallix_recorder* r) const noexcept { tallix_recorder_free(r); }
    };
    std::unique_ptr<tallix_recorder, deleter> p_;
};

// ---------------------------------------------------------------- exporter

// The JSON exporter: one JSON object per cell with its tags, its cube's
// shared tags, the global tags, its values and the time stamp; optionally
// with each counter's growth since the previous export ("_delta" fields).
class exporter {
public:
    exporter() noexcept = default;
    explicit exporter(tallix_json_exporter* adopted) noexcept : p_(adopted) {}

    static result<exporter> create() noexcept {
        tallix_json_exporter* e = tallix_json_exporter_new();
        if (e == nullptr) return errc::failed;
        return exporter(e);
    }

    tallix_json_exporter* get() const noexcept { return p_.get(); }
    tallix_json_exporter* release() noexcept { return p_.release(); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    // The "name" of every object ("-" until set).
    status set_name(detail::text name) noexcept {
        if (!p_) return errc::null_handle;
        const detail::c_text n(name);
        if (n.error() != errc::ok) return n.error();
        tallix_json_exporter_set_name(p_.get(), n.get());
        return {};
    }

    // Tags added to every object, replacing those set before.
    status set_global_tags(tags_view tags) noexcept {
        if (!p_) return errc::null_handle;
        detail::c_tags t(tags);
        if (t.error() != errc::ok) return t.error();
        tallix_json_exporter_set_global_tag(p_.get(), t.data(), t.size());
        return {};
    }

    // From the next export on, every counter also gets "<name>_delta", its
    // growth since the previous export, and every object "timestamp_ms_delta".
    status enable_delta() noexcept {
        if (!p_) return errc::null_handle;
        tallix_json_exporter_enable_delta(p_.get());
        return {};
    }

    // One JSON array of all objects; empty when nothing holds a value;
    // errc::failed when the library ran out of memory.
    // (Not const: with delta output each export updates the history.)
    result<std::string> json(const instance& inst, timeval timestamp) noexcept {
        if (!p_) return errc::null_handle;
        const std::unique_ptr<char, detail::free_deleter> text(tallix_json_exporter_export(p_.get(), inst.get(), timestamp));
        if (!text && detail::holds_cells(inst.get())) return errc::failed;
        TALLIX4_TRY {
            return text ? std::string(text.get()) : std::string();
        } TALLIX4_CATCH_ALL {
            return errc::failed;
        }
    }
    result<std::string> json(const instance& inst, std::chrono::system_clock::time_point timestamp) noexcept {
        return json(inst, detail::to_timeval(timestamp));
    }

    // The same objects, one text per cell.
    result<std::vector<std::string>> json_objects(const instance& inst, timeval timestamp) noexcept {
        if (!p_) return errc::null_handle;
        char** texts = nullptr;
        std::size_t n = 0;
        tallix_json_exporter_export_array(p_.get(), inst.get(), timestamp, &texts, &n);
        struct texts_holder {
            char** texts;
            std::size_t n;
            ~texts_holder() {
                if (texts == nullptr) return;
                for (std::size_t i = 0; i < n; ++i) std::free(texts[i]);
                std::free(texts);
            }
        } const hold{texts, n};
        if (texts == nullptr && detail::holds_cells(inst.get())) return errc::failed;
        TALLIX4_TRY {
            std::vector<std::string> out;
            out.reserve(n);
            for (std::size_t i = 0; i < n; ++i) out.emplace_back(texts[i]);
            return out;
        } TALLIX4_CATCH_ALL {
            return errc::failed;
        }
    }
    result<std::vector<std::string>> json_objects(const instance& inst,
                                                  std::chrono::system_clock::time_point timestamp) noexcept {
        return json_objects(inst, detail::to_timeval(timestamp));
    }

private:
    struct deleter {
        void operator()(tallix_json_exporter* e) const noexcept { tallix_json_exporter_free(e); }
    };
    std::unique_ptr<tallix_json_exporter, deleter> p_;
};

// ------------------------------------------------------------ blob decoders

// True when the text is an HLL blob (a histogram blob gives false).
inline bool is_hll_blob(detail::text blob) noexcept {
    const detail::c_text b(blob);
    return b.get() != nullptr && tallix_is_hll(b.get());
}

// The distinct-count estimate of an HLL blob; invalid_param when the text
// holds no sketch.
inline result<double> hll_blob_estimate(detail::text blob) noexcept {
    const detail::c_text b(blob);
    if (b.error() != errc::ok) return b.error();
    const double v = tallix_hll_base64_to_count(b.get());
    if (!(v >= 0)) return errc::invalid_param;
    return v;
}

// A decoded histogram blob. Move-only; released in the destructor.
class histogram_blob {
public:
    histogram_blob() noexcept = default;

    // invalid_param when the text is not a valid histogram blob (the C
    // decoder answers running out of memory the same way).
    static result<histogram_blob> decode(detail::text blob) noexcept {
        const detail::c_text b(blob);
        if (b.error() != errc::ok) return b.error();
        hdr_histogram* h = tallix_histogram_base64_decode(b.get());
        if (h == nullptr) return errc::invalid_param;
        histogram_blob out;
        out.p_.reset(h);
        return out;
    }

    const hdr_histogram* get() const noexcept { return p_.get(); }
    explicit operator bool() const noexcept { return p_ != nullptr; }

    std::int64_t value_at_percentile(double percentile) const noexcept {
        return tallix_histogram_value_at_percentile(p_.get(), percentile);
    }
    // The number of non-empty slots whose value is at or below value.
    std::int64_t count_le_value(std::int64_t value) const noexcept { return tallix_histogram_count_le_value(p_.get(), value); }
    std::int64_t min() const noexcept { return tallix_histogram_value_min(p_.get()); }
    std::int64_t max() const noexcept { return tallix_histogram_value_max(p_.get()); }
    double mean() const noexcept { return tallix_histogram_value_mean(p_.get()); }
    double stddev() const noexcept { return tallix_histogram_value_stddev(p_.get()); }
    // The number of recorded values.
    std::int64_t total_count() const noexcept { return tallix_histogram_value_total_count(p_.get()); }
    // The sum of the lowest value of every non-empty slot, each counted once.
    std::int64_t value_sum() const noexcept { return tallix_histogram_value_sum(p_.get()); }

private:
    struct deleter {
        void operator()(hdr_histogram* h) const noexcept { tallix_histogram_free(h); }
    };
    std::unique_ptr<hdr_histogram, deleter> p_;
};

// --------------------------------------------------------- blob operations
//
// What merge() does to two cells, done on their blob texts (exports of other
// processes, hosts or periods); tallix.h states the contracts. A united or
// added blob is the one the library exports for the merged cell, byte for
// byte. The blobs are checked in full: errc::bad_blob for a text that is not
// a valid blob of the kind asked for.
//
//   const auto users = tallix4::unite_hll_blobs(host_a_users, host_b_users);
//   const auto latency = tallix4::add_histogram_blobs(host_a_latency, host_b_latency);
//   const auto bounds = tallix4::hll_blob_bounds(users.value(), 2.0);

namespace detail {

// Takes a C text the library handed out into a std::string and releases it.
inline result<std::string> take_text(char* p) noexcept {
    const std::unique_ptr<char, free_deleter> owned(p);
    TALLIX4_TRY {
        return std::string(p);
    } TALLIX4_CATCH_ALL {
        return errc::failed;
    }
}

}  // namespace detail

// The blob of a sketch that has seen the keys of both (each register the
// larger). errc::precision_mismatch for sketches of different precisions,
// which cannot be united: merge() keeps the destination's sketch then, so a
// caller who wants its result keeps a.
inline result<std::string> unite_hll_blobs(detail::text a, detail::text b) noexcept {
    const detail::c_text ca(a), cb(b);
    if (ca.error() != errc::ok) return ca.error();
    if (cb.error() != errc::ok) return cb.error();
    char* out = nullptr;
    const int rc = tallix_hll_blob_unite(ca.get(), cb.get(), &out, nullptr);
    if (rc != TX_OK) return static_cast<errc>(rc);
    return detail::take_text(out);
}

// The sum of two histogram blobs, with a's parameters, and the number of b's
// values that a's range cannot hold (left out, as merge() leaves them out).
struct histogram_sum {
    std::string blob;
    std::int64_t dropped = 0;
};

// errc::overflow when the two hold more than INT64_MAX values together.
inline result<histogram_sum> add_histogram_blobs(detail::text a, detail::text b) noexcept {
    const detail::c_text ca(a), cb(b);
    if (ca.error() != errc::ok) return ca.error();
    if (cb.error() != errc::ok) return cb.error();
    char* out = nullptr;
    std::int64_t dropped = 0;
    const int rc = tallix_histogram_blob_add(ca.get(), cb.get(), &out, nullptr, &dropped);
    if (rc != TX_OK) return static_cast<errc>(rc);
    result<std::string> text = detail::take_text(out);
    if (!text) return text.error();
    TALLIX4_TRY {
        return histogram_sum{std::move(text).value(), dropped};
    } TALLIX4_CATCH_ALL {
        return errc::failed;
    }
}

// An HLL estimate with bounds n_stddev standard errors (1.04 / sqrt(2^p) of
// the estimate) on either side: for counts well above 2^p the true count
// lies within them for about 68 % of sketches at 1, 95 % at 2, 99.7 % at 3.
using hll_bounds = tallix_hll_estimate;

// errc::invalid_param when n_stddev is negative or not finite.
inline result<hll_bounds> hll_blob_bounds(detail::text blob, double n_stddev = 2.0) noexcept {
    const detail::c_text b(blob);
    if (b.error() != errc::ok) return b.error();
    hll_bounds out{};
    const int rc = tallix_hll_blob_estimate(b.get(), n_stddev, &out);
    if (rc != TX_OK) return static_cast<errc>(rc);
    return out;
}

}  // namespace tallix4

#undef TALLIX4_TRY
#undef TALLIX4_CATCH_ALL

#endif  // TALLIX_TALLIX_HPP
