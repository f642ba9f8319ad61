// The read view of an instance: a read-only walk over its live cubes, their
// shared tags, the metrics used in them, their cells in id order with their
// tags, and a cell's counter or blob. The public queries and the exporter
// read the instance through it alone.
//
// Nothing here allocates (a blob aside, which is handed out) and nothing
// writes to the instance or to anything shared: threads may walk one
// instance at once while none changes it. Everything a view hands out is
// borrowed from the instance and valid until the instance next changes.
//
// The view shows what the library keeps and how it is found, not how it is
// stored: a cell's compound key comes as opaque bytes with their hash (the
// identity of the cell within its cube), tags as borrowed names and values.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "tallix/tallix.h"

namespace tx {

struct metric;

// One tag, borrowed: the name and a string value as byte ranges (no
// terminating zero), an integer or double value as its 8 bytes.
struct tag_view {
    tx_tag_type type;
    std::string_view name;
    std::string_view str;  // TAG_CSTRING
    uint64_t bits;         // TAG_INTEGER and TAG_DOUBLE

    long long integer() const noexcept { return std::bit_cast<long long>(bits); }
    double real() const noexcept { return std::bit_cast<double>(bits); }
};

// The tags of a cube or a cell, in the order of its key.
class tag_list_view {
public:
    tag_list_view() = default;

    // Calls f(const tag_view&) for each tag in order; what f throws passes through.
    template <typename F>
    void for_each(F&& f) const {
        using fn_type = std::remove_reference_t<F>;
        visit(
            [](void* fn, tx_tag_type type, const char* name, size_t name_len, const char* str, uint64_t bits) {
                // A string's length comes in bits.
                const tag_view t{type, {name, name_len}, {str, type == TAG_CSTRING ? size_t(bits) : 0}, bits};
                (*static_cast<fn_type*>(fn))(t);
            },
            const_cast<void*>(static_cast<const void*>(&f)));
    }
    // Calls fn(ctx, type, name, name length, string value, bits) for each tag
    // in order: bits holds the length of a string value, the 8 bytes of others.
    using visit_fn = void (*)(void*, tx_tag_type, const char*, size_t, const char*, uint64_t);
    void visit(visit_fn fn, void* ctx) const;
    // A fresh C-allocated deep copy (null and 0 without tags), released with
    // tallix_free_tag_array. False, and nothing handed out, when an
    // allocation fails.
    bool copy(tallix_tag** out, size_t* n_out) const noexcept;

private:
    friend class cube_view;
    friend class cells_view;
    friend struct cell_view;
    explicit tag_list_view(const uint8_t* block) noexcept : block_(block) {}
    const uint8_t* block_ = nullptr;  // a stored key's block
};

// A registered metric.
struct metric_view {
    int id;
    metric_type type;
    std::string_view name;  // zero-terminated: name.data() is a C string
};

// A metric used in a cube: its container there.
class used_metric {
public:
    used_metric() = default;
    explicit operator bool() const noexcept { return container_ != nullptr; }
    int id() const noexcept { return id_; }
    metric_type type() const noexcept;
    // The container, for the instance API's own type-specific reads.
    const metric& container() const noexcept { return *container_; }

private:
    friend class cube_view;
    int id_ = -1;
    const metric* container_ = nullptr;
};

// The identity of a cell within its cube: its compound key (opaque bytes)
// and the key's hash. Equal keys name the same cell of a cube, and the pair
// (cube id, cube version) names the cube over the instance's life.
struct cell_key {
    std::string_view bytes;
    uint32_t hash = 0;
};

// One cell of a cube.
struct cell_view {
    int32_t id = -1;
    tag_list_view tags;
    cell_key key() const noexcept;
};

// The cells of a cube in ascending id order. Walked inline: an export
// visits every cell.
class cells_view {
public:
    // The first cell whose id is above `after` (-1: the first cell); false when there is none.
    bool next(int32_t after, cell_view* out) const noexcept {
        for (int32_t id = after < 0 ? 0 : after + 1; id < len_; ++id) {
            if (const uint8_t* key = slot(id)) {
                out->id = id;
                out->tags = tag_list_view(key);
                return true;
            }
        }
        return false;
    }
    // The cell of an id; false when no cell has it.
    bool at(int32_t id, cell_view* out) const noexcept {
        const uint8_t* key = id >= 0 && id < len_ ? slot(id) : nullptr;
        if (key == nullptr) return false;
        out->id = id;
        out->tags = tag_list_view(key);
        return true;
    }

    // Iteration: for (const cell_view& c : cube.cells()) ...
    class iterator {
    public:
        const cell_view& operator*() const noexcept { return cell_; }
        iterator& operator++() noexcept {
            if (!cells_->next(cell_.id, &cell_)) cells_ = nullptr;
            return *this;
        }
        bool operator==(const iterator& o) const noexcept { return cells_ == o.cells_; }

    private:
        friend class cells_view;
        const cells_view* cells_ = nullptr;
        cell_view cell_;
    };
    iterator begin() const noexcept {
        iterator it;
        if (next(-1, &it.cell_)) it.cells_ = this;
        return it;
    }
    iterator end() const noexcept { return iterator(); }

private:
    friend class cube_view;
    // The cell map's table of keys by cell id: one pointer-sized handle per
    // id, null where no cell has it.
    const uint8_t* slot(int32_t id) const noexcept {
        const uint8_t* key;
        std::memcpy(&key, slots_ + size_t(id) * sizeof key, sizeof key);
        return key;
    }
    const unsigned char* slots_ = nullptr;
    int32_t len_ = 0;
};

// The counters of one metric in a cube, by cell id. Read inline: an export
// reads one per cell and counter.
class counter_column {
public:
    // The counter of a cell: false (and *value 0) when it holds no value.
    bool get(int32_t cell_id, int64_t* value) const noexcept {
        const size_t i = size_t(int64_t(cell_id));
        if (i >= n_ || ((present_[i / 64] >> (i % 64)) & 1u) == 0) {
            *value = 0;
            return false;
        }
        std::memcpy(value, values_ + i * stride_, sizeof *value);
        return true;
    }

private:
    friend class cube_view;
    const unsigned char* values_ = nullptr;  // the value of cell i at i * stride_
    size_t stride_ = 0;
    const uint64_t* present_ = nullptr;      // bit i: cell i holds a value
    size_t n_ = 0;                           // cells covered
};

// A live cube.
class cube_view {
public:
    cube_view() = default;
    int id() const noexcept { return id_; }
    // Destructions in the cube's slot before it (tallix_get_cube_version).
    uint64_t version() const noexcept { return version_; }
    // The cells the cube holds now (in top-K mode: the members of the top K).
    int n_cells() const noexcept;
    tag_list_view shared_tags() const noexcept;

    // The container of a metric id in this cube; empty when the metric is not used here.
    used_metric metric(int metric_id) const noexcept;
    // The first metric used here whose id is above `after` (-1: the first); false when there is none.
    bool next_metric(int after, used_metric* out) const noexcept;

    cells_view cells() const noexcept;
    // The cell of a tag list: false for a null list, invalid tags or a key
    // too long for any cell; else *cell_id is the cell's id, or -1. The key
    // is built in a buffer of the call's own (long ones in the thread's).
    // Throws std::bad_alloc.
    bool find_cell(const tallix_tag_list* tags, int32_t* cell_id) const;

    // The counters of a counter metric used here.
    counter_column counters(const used_metric& m) const noexcept;
    // The HyperLogLog or histogram value of a cell as C-allocated Base64
    // text; null and 0 when the cell holds no value. False only when the
    // text could not be allocated.
    bool blob(const used_metric& m, int32_t cell_id, char** text, size_t* size) const noexcept;

private:
    friend class instance_view;
    const tx_cube* cube_ = nullptr;
    int id_ = -1;
    uint64_t version_ = 0;
};

// An instance, read only.
class instance_view {
public:
    explicit instance_view(const tallix& t) noexcept : t_(&t) {}

    // Resets of the instance (tallix_get_version).
    uint64_t version() const noexcept;

    // Metric ids run from 0 to n_metrics() - 1.
    size_t n_metrics() const noexcept;
    // The registered metric of an id; false for an id not registered.
    bool metric(int metric_id, metric_view* out) const noexcept;

    // The live cube of an id; false for a bad id or an empty slot.
    bool cube(int cube_id, cube_view* out) const noexcept;
    // The first live cube whose id is above `after` (-1: the first); false when there is none.
    bool next_cube(int after, cube_view* out) const noexcept;

private:
    const tallix* t_;
};

// The validation of the point queries: TX_ERR_NULL_HANDLE, TX_ERR_INVALID_CUBE_ID,
// or 0 with *cube the cube and *m the metric's container there (empty when
// the metric is not used in it).
int find_used_metric(const tallix* t, int cube_id, int metric_id, cube_view* cube, used_metric* m) noexcept;
// The road of a point query to its cell, in one call: find_used_metric, then
// TX_ERR_INVALID_METRIC_ID when the metric is not used in the cube or is not
// of this type, TX_ERR_INVALID_TAG for a null list, invalid tags or a key too
// long for any cell; else 0 with *m the container and *cell_id the cell of
// the tags, or -1. Throws std::bad_alloc.
int find_query_cell(const tallix* t, int cube_id, int metric_id, metric_type type, const tallix_tag_list* tags,
                    used_metric* m, int32_t* cell_id);

}  // namespace tx
