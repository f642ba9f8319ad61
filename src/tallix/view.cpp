/*
 * Turns an instance's own structures into borrowed views that only read. An instance_view hands
 * out cube_view values, which hold a pointer to the live cube and reach its cell map, shared key
 * and metric containers through it. Cells and counters leave here as base pointers with a length,
 * and the header's inline code then reads them by cell id. The two functions at the end chain
 * these steps for a point query: cube, metric, type, then the cell of the tags.
 */
#include "tallix/view.h"

#include <cstddef>
#include <type_traits>

#include "tallix/instance.h"

namespace tx {

void tag_list_view::visit(visit_fn fn, void* ctx) const {
    if (block_ == nullptr) return;
    key_ref(block_).for_each_tag([&](const stored_tag& t) {
        fn(ctx, t.type, t.name.data(), t.name.size(), t.str.data(), t.type == TAG_CSTRING ? t.str.size() : t.bits);
        return true;
    });
}

bool tag_list_view::copy(tallix_tag** out, size_t* n_out) const noexcept {
    if (block_ == nullptr) {
        *out = nullptr;
        *n_out = 0;
        return true;
    }
    return key_ref(block_).to_tallix_tags(out, n_out);
}

metric_type used_metric::type() const noexcept { return metric_get_type(*container_); }

// A cells_view reads the cell map's table of key handles in place.
static_assert(sizeof(key_ref) == sizeof(const uint8_t*) && std::is_trivially_copyable_v<key_ref>);

cell_key cell_view::key() const noexcept {
    const key_ref k(tags.block_);
    return {{reinterpret_cast<const char*>(k.bytes()), k.len()}, k.hashv()};
}

int cube_view::n_cells() const noexcept { return cell_manager_get_cardinality(*cube_->cell_manager); }

tag_list_view cube_view::shared_tags() const noexcept { return tag_list_view(cube_->key_tag.ref().block()); }

used_metric cube_view::metric(int metric_id) const noexcept {
    used_metric m;
    // The id is set only together with a container, so an empty result keeps id -1 instead of
    // echoing the id asked for.
    m.container_ = container_at(*cube_, metric_id);
    if (m.container_ != nullptr) m.id_ = metric_id;
    return m;
}

bool cube_view::next_metric(int after, used_metric* out) const noexcept {
    // A negative `after` starts at slot 0, otherwise the search resumes one past it: after 2 comes
    // slot 3. The cast precedes the addition so that the largest int does not overflow.
    for (size_t i = after < 0 ? 0 : size_t(after) + 1; i < cube_->valid_metric_arr_len; ++i) {
        if (!cube_->metrics[i]) continue;
        out->id_ = int(i);
        out->container_ = cube_->metrics[i].get();
        return true;
    }
    return false;
}

cells_view cube_view::cells() const noexcept {
    cells_view c;
    const key_ref* slots = cell_manager_dump(*cube_->cell_manager, &c.len_);
    c.slots_ = reinterpret_cast<const unsigned char*>(slots);
    // With a length of 0, next() and at() return false before they touch slots_, so a null table
    // is never read.
    if (slots == nullptr || c.len_ < 0) c.len_ = 0;
    return c;
}

bool cube_view::find_cell(const tallix_tag_list* tags, int32_t* cell_id) const {
    if (tags == nullptr) return false;
    // The key may refer to bytes held in buf, so buf has to live until the lookup is done.
    query_key_buffer buf;
    tag_key_view key;
    if (!buf.build_checked(tags->tag, tags->n_tag, &key)) return false;
    *cell_id = cell_manager_find(*cube_->cell_manager, key);
    return true;
}

// A counter column reads the container's value array and presence bitmap in place.
static_assert(sizeof(metric_measure_data::counter) == sizeof(int64_t));

// m must not be empty, as its container is dereferenced. The base points at the counter of element
// 0 and the stride is a whole element, so cell 3 is read 3 * sizeof(metric_measure_data) further
// on. Without a value array n_ is 0, and get() then reports no value before using either pointer.
counter_column cube_view::counters(const used_metric& m) const noexcept {
    counter_column c;
    const tx::metric& container = m.container();
    c.values_ = reinterpret_cast<const unsigned char*>(container.data_array.get()) +
                offsetof(metric_measure_data, counter);
    c.stride_ = sizeof(metric_measure_data);
    c.present_ = container.present.get();
    c.n_ = container.data_array ? container.max_n_array_item : 0;
    return c;
}

bool cube_view::blob(const used_metric& m, int32_t cell_id, char** text, size_t* size) const noexcept {
    return metric_get_plain_blob(m.container(), cell_id, text, size);
}

uint64_t instance_view::version() const noexcept { return t_->cell_version; }

size_t instance_view::n_metrics() const noexcept { return t_->n_metric_master; }

bool instance_view::metric(int metric_id, metric_view* out) const noexcept {
    const tx::metric* master = master_at(*t_, metric_id);
    if (master == nullptr) return false;
    *out = {metric_id, metric_get_type(*master), master->info.name};
    return true;
}

bool instance_view::cube(int cube_id, cube_view* out) const noexcept {
    const tx_cube* c = cube_at(*t_, cube_id);
    if (c == nullptr) return false;
    out->cube_ = c;
    out->id_ = cube_id;
    out->version_ = t_->cube_version[size_t(cube_id)];
    return true;
}

bool instance_view::next_cube(int after, cube_view* out) const noexcept {
    for (size_t i = after < 0 ? 0 : size_t(after) + 1; i < t_->valid_cube_arr_length; ++i)
        if (t_->cube[i]) return cube(int(i), out);
    return false;
}

int find_used_metric(const tallix* t, int cube_id, int metric_id, cube_view* cube, used_metric* m) noexcept {
    if (t == nullptr) return TX_ERR_NULL_HANDLE;
    if (!instance_view(*t).cube(cube_id, cube)) return TX_ERR_INVALID_CUBE_ID;
    *m = cube->metric(metric_id);
    return 0;
}

int find_query_cell(const tallix* t, int cube_id, int metric_id, metric_type type, const tallix_tag_list* tags,
                    used_metric* m, int32_t* cell_id) {
    cube_view cube;
    if (int rc = find_used_metric(t, cube_id, metric_id, &cube, m)) return rc;
    // Emptiness is tested first because type() dereferences the container. This check also
    // precedes the tags, so a query wrong in both gets the metric error.
    if (!*m || m->type() != type) return TX_ERR_INVALID_METRIC_ID;
    return cube.find_cell(tags, cell_id) ? 0 : int(TX_ERR_INVALID_TAG);
}

}  // namespace tx
