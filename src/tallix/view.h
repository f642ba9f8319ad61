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
#include <string_view>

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

    // Calls f(const tag_view&) for each tag in order.
    template <typename F>
    void for_each(F&& f) const {
        tag_view batch[kBatch];
        for (size_t first = 0;; first += kBatch) {
            const size_t n = read(first, batch, kBatch);
            for (size_t i = 0; i < n; ++i) f(static_cast<const tag_view&>(batch[i]));
            if (n < kBatch) return;
        }
    }
    // Up to cap tags, from the first-th on, into out; returns how many.
    size_t read(size_t first, tag_view* out, size_t cap) const noexcept;
    size_t size() const noexcept;
    // A fresh C-allocated deep copy (null and 0 without tags), released with
    // tallix_free_tag_array. False, and nothing handed out, when an
    // allocation fails.
    bool copy(tallix_tag** out, size_t* n_out) const noexcept;

private:
    friend class cube_view;
    friend class cells_view;
    static constexpr size_t kBatch = 8;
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

// One cell of a cube.
struct cell_view {
    int32_t id = -1;
    // The cell's compound key (opaque bytes) and its hash: equal keys name
    // the same cell of a cube, and the pair (cube id, cube version) names
    // the cube over the instance's life.
    std::string_view key;
    uint32_t key_hash = 0;
    tag_list_view tags;
};

// The cells of a cube in ascending id order.
class cells_view {
public:
    // The first cell whose id is above `after` (-1: the first cell); false when there is none.
    bool next(int32_t after, cell_view* out) const noexcept;
    // The cell of an id; false when no cell has it.
    bool at(int32_t id, cell_view* out) const noexcept;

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
    static void fill(int32_t id, const void* key, cell_view* out) noexcept;
    const void* map_ = nullptr;  // the cube's cell map
};

// A live cube.
class cube_view {
public:
    cube_view() = default;
    int id() const noexcept { return id_; }
    // Destructions in the cube's slot before it (tallix_get_cube_version).
    uint64_t version() const noexcept { return version_; }
    sampling_mode mode() const noexcept;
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

    // The counter of a cell: false (and *value 0) when it holds no value.
    bool counter(const used_metric& m, int32_t cell_id, int64_t* value) const noexcept;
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

// ---- tag arrays that readers keep (the exporter's global tags)

// True when every tag has a key, a known type and (for strings) a value, and
// a non-zero count comes with an array.
bool tag_array_valid(const tallix_tag* tags, size_t n_tag) noexcept;
// C-allocated deep copy (released with tallix_free_tag_array); false, and
// nothing allocated, when an allocation fails.
bool tag_array_copy(const tallix_tag* tags, size_t n_tag, tallix_tag** out) noexcept;

}  // namespace tx
