// Replicas: fork, merge and calibration of instances, and the cube-level
// fork, copy and merge operations under them.
//
// A merge matches cubes by shared-tag key and metrics by name, and folds the
// source in cell by cell: one key lookup in the destination's cell map per
// source cell, then one per-cell merge per container. A calibration matches
// cubes by slot and version and metrics by id, type and name; it first builds
// everything it will install, so that a failed allocation leaves the replica
// as it was, and then installs it. A merge that runs out of memory stops
// where it is: what it merged stays, and the destination stays consistent.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "tallix/tallix_merge.h"
#include "utils/c_api.h"

namespace tx {

namespace {

// Source metric id -> destination metric id; kNoMetric where the source
// metric is not carried over (a metric of another type holds its name).
constexpr int kNoMetric = -1;

struct id_map {
    const int* ids = nullptr;
    size_t n = 0;
    int at(size_t j) const noexcept { return ids != nullptr && j < n ? ids[j] : kNoMetric; }
};

// The containers of a cube merge, paired once per cube so that the per-cell
// loop does no lookups: destination container, source container.
using container_pairs = std::vector<std::pair<metric*, const metric*>>;

// Pairs every source container with the destination container of its mapped
// id, forking the source container where the destination has none. A
// destination container of another type is never paired.
container_pairs pair_containers(tx_cube& dest, const tx_cube& src, const id_map& map, bool create) {
    container_pairs pairs;
    for (size_t j = 0; j < src.valid_metric_arr_len; ++j) {
        const metric* s = src.metrics[j].get();
        if (s == nullptr) continue;
        const int d_id = map.at(j);
        if (d_id < 0) continue;
        metric* d = container_at(dest, d_id);
        if (d == nullptr) {
            if (!create) continue;
            auto fork = metric_fork(*s);
            d = fork.get();
            add_metric_to_cube(dest, std::move(fork), d_id);
        } else if (d->info.type != s->info.type) {
            continue;
        }
        pairs.emplace_back(d, s);
    }
    return pairs;
}

void merge_comprehensive_cells(tx_cube& dest, const tx_cube& src, const container_pairs& pairs) {
    int32_t n = 0;
    const key_ref* keys = cell_manager_dump(*src.cell_manager, &n);
    cell_manager& cm = *dest.cell_manager;
    for (int32_t c = 0; c < n; ++c) {
        if (!keys[c]) continue;
        // A full destination refuses new cells only: cells it holds still merge.
        const int d = cell_manager_add_cell(cm, keys[c].view());
        if (d < 0) continue;
        for (const auto& [dm, sm] : pairs) metric_merge_cell(*dm, *sm, d, c);
    }
}

void merge_topk_cells(tx_cube& dest, const tx_cube& src, const container_pairs& pairs) {
    std::vector<int> popped, src_ids, dest_ids;
    cell_manager& cm = *dest.cell_manager;
    // The cell map leaves next_cell_id above every id the merge handed out,
    // so later newcomers never share an id with a living cell.
    if (cell_manager_merge_topk(cm, *src.cell_manager, popped, src_ids, dest_ids) != 0) return;

    // Cells the merge evicted lose their values whatever happens below, so
    // that no later cell inherits them (the pairs go first: a cell admitted
    // and evicted within this merge appears in both lists).
    struct delete_popped {
        tx_cube& cube;
        const std::vector<int>& ids;
        ~delete_popped() {
            for (int id : ids)
                for (size_t i = 0; i < cube.valid_metric_arr_len; ++i)
                    if (cube.metrics[i]) metric_delete_cell(*cube.metrics[i], id);
        }
    } guard{dest, popped};

    for (size_t i = 0; i < dest_ids.size(); ++i)
        for (const auto& [dm, sm] : pairs) metric_merge_cell(*dm, *sm, dest_ids[i], src_ids[i]);
}

void cube_merge_cells(tx_cube& dest, const tx_cube& src, const container_pairs& pairs) {
    if (dest.mode == SAMPLING_MODE_COMPREHENSIVE)
        merge_comprehensive_cells(dest, src, pairs);
    else
        merge_topk_cells(dest, src, pairs);
}

}  // namespace

std::unique_ptr<tx_cube> cube_fork(const tx_cube& src) {
    auto cube = cube_new(src.key_tag.view(), src.mode, src.max_n_cell);
    cube->primary_metric_id = src.primary_metric_id;
    return cube;
}

std::unique_ptr<tx_cube> cube_dup(const tx_cube& src, const int* metric_id_map, size_t map_len) {
    const id_map map{metric_id_map, map_len};
    auto cube = cube_info_init(src.key_tag.view(), src.mode, src.max_n_cell);
    cube->cell_manager = cell_manager_copy(*src.cell_manager);
    const int primary = src.primary_metric_id >= 0 ? map.at(size_t(src.primary_metric_id)) : kNoMetric;
    cube->primary_metric_id = primary >= 0 ? primary : 0;
    for (size_t j = 0; j < src.valid_metric_arr_len; ++j) {
        if (!src.metrics[j]) continue;
        const int d_id = map.at(j);
        if (d_id >= 0) add_metric_to_cube(*cube, metric_copy(*src.metrics[j]), d_id);
    }
    return cube;
}

void cube_merge(tx_cube& dest, const tx_cube& src, const int* metric_id_map, size_t map_len) {
    if (dest.mode != src.mode) return;
    cube_merge_cells(dest, src, pair_containers(dest, src, {metric_id_map, map_len}, true));
}

std::unique_ptr<tallix> tallix_fork_instance(const tallix& src) {
    auto t = std::make_unique<tallix>();
    t->cube.resize(src.cube.size());
    t->cube_version.assign(src.cube.size(), 0);
    t->valid_cube_arr_length = src.valid_cube_arr_length;
    t->shared_tag_cube_manager.head.reserve(src.shared_tag_cube_manager.head.size());
    for (size_t i = 0; i < src.valid_cube_arr_length; ++i) {
        const tx_cube* c = src.cube[i].get();
        if (c == nullptr) continue;
        auto cube = cube_fork(*c);
        for (size_t j = 0; j < c->valid_metric_arr_len; ++j)
            if (c->metrics[j]) add_metric_to_cube(*cube, metric_fork(*c->metrics[j]), int(j));
        cube_manager_add(t->shared_tag_cube_manager, cube->key_tag.view(), int32_t(i));
        random_bind(*t, *cube);
        t->cube[i] = std::move(cube);
    }
    t->metric_masters.resize(src.metric_masters.size());
    t->n_metric_master = src.n_metric_master;
    for (size_t i = 0; i < src.n_metric_master; ++i)
        if (src.metric_masters[i]) t->metric_masters[i] = metric_fork(*src.metric_masters[i]);
    t->metric_name_id_map = name_id_map_copy(src.metric_name_id_map);
    random_fork(src, *t);
    return t;
}

int tallix_merge_instance(tallix& dest, const tallix& src) {
    int result = TX_OK;

    // Metrics by name; a name the destination gave another type is not merged,
    // nor one that registration would refuse there because it clashes with a
    // counter's delta field (the export would write one field name twice).
    std::vector<int> ids(src.n_metric_master, kNoMetric);
    for (size_t j = 0; j < src.n_metric_master; ++j) {
        const metric* s = src.metric_masters[j].get();
        if (s == nullptr) continue;
        auto it = dest.metric_name_id_map.find(std::string_view(s->info.name));
        if (it == dest.metric_name_id_map.end()) {
            if (clashes_with_delta_field(dest, s->info.name, s->info.type)) {
                result = TX_ERR_INVALID_PARAM;
                continue;
            }
            ids[j] = append_metric_to_instance(dest, metric_fork(*s));
            continue;
        }
        const metric* d = master_at(dest, it->second);
        if (d != nullptr && d->info.type == s->info.type)
            ids[j] = it->second;
        else
            result = TX_ERR_INVALID_PARAM;
    }
    const id_map map{ids.data(), ids.size()};

    for (size_t i = 0; i < src.valid_cube_arr_length; ++i) {
        const tx_cube* sc = src.cube[i].get();
        if (sc == nullptr) continue;
        const metric* s_primary = master_at(src, sc->primary_metric_id);
        const int d_id = cube_manager_find(dest.shared_tag_cube_manager, sc->key_tag.view());
        if (d_id < 0) {
            // A top-K cube is ranked by its primary metric: without it in the destination it is not copied.
            if (sc->mode == SAMPLING_MODE_TOPK && s_primary != nullptr &&
                map.at(size_t(sc->primary_metric_id)) < 0) {
                result = TX_ERR_INVALID_PARAM;
                continue;
            }
            append_cube_to_instance(dest, cube_dup(*sc, ids.data(), ids.size()));
            continue;
        }
        tx_cube& dc = *dest.cube[size_t(d_id)];
        if (dc.mode != sc->mode) {
            result = TX_ERR_INVALID_PARAM;
            continue;
        }
        if (dc.mode == SAMPLING_MODE_TOPK) {
            const metric* d_primary = master_at(dest, dc.primary_metric_id);
            if (d_primary == nullptr || s_primary == nullptr) {
                result = TX_ERR_INVALID_PARAM;
                continue;
            }
            if (d_primary->info.name != s_primary->info.name) {
                std::printf("primary metric name not match, name instance: %s, name src: %s\n",
                            metric_get_name(*d_primary), metric_get_name(*s_primary));
                result = TX_ERR_INVALID_PARAM;
                continue;
            }
        }
        cube_merge(dc, *sc, ids.data(), ids.size());
    }
    return result;
}

// ---- calibration

namespace {

// What calibration does with one cube slot of the replica.
enum class slot_action : uint8_t { none, keep, free, replace, place };

slot_action slot_action_at(const tallix& master, const tallix& replica, size_t i) noexcept {
    const tx_cube* m = i < master.valid_cube_arr_length ? master.cube[i].get() : nullptr;
    const tx_cube* t = i < replica.valid_cube_arr_length ? replica.cube[i].get() : nullptr;
    if (m == nullptr) return t != nullptr ? slot_action::free : slot_action::none;
    if (t == nullptr) return slot_action::place;
    if (master.cube_version[i] == replica.cube_version[i] && t->key_tag.equals(m->key_tag)) return slot_action::keep;
    return slot_action::replace;
}

// Whether the replica's master at an id is freed or replaced (or a new one comes).
bool metric_changes_at(const tallix& master, const tallix& replica, size_t i) noexcept {
    const metric* m = i < master.n_metric_master ? master.metric_masters[i].get() : nullptr;
    const metric* t = i < replica.n_metric_master ? replica.metric_masters[i].get() : nullptr;
    if (m == nullptr || t == nullptr) return m != t;
    return m->info.type != t->info.type || m->info.name != t->info.name;
}

// The cubes calibration installs, by slot (empty when it installs none).
struct cube_plan {
    size_t n_slot = 0;  // slots considered: the larger of the two lengths
    std::vector<std::unique_ptr<tx_cube>> forks;
    // The replica's cube manager afterwards, when cubes come in: the master's.
    // Built whole beforehand, since inserting into a table that many erasures
    // have crowded can rehash (allocate) however much room was reserved.
    std::optional<cube_manager> manager;
};

// The masters calibration installs, by id (all empty when nothing changes).
struct metric_plan {
    size_t n_id = 0;               // ids considered: the larger of the two counts
    std::vector<uint8_t> changed;  // 1 where the replica's master goes or is replaced
    std::vector<std::unique_ptr<metric>> forks;
    name_id_map names;  // the replica's name map afterwards
};

// Allocates everything the cube half installs; the replica changes only in capacity.
cube_plan plan_cubes(const tallix& master, tallix& replica) {
    cube_plan p;
    p.n_slot = std::max(master.valid_cube_arr_length, replica.valid_cube_arr_length);
    size_t n_new = 0;
    for (size_t i = 0; i < p.n_slot; ++i) {
        const slot_action a = slot_action_at(master, replica, i);
        if (a != slot_action::replace && a != slot_action::place) continue;
        if (p.forks.empty()) p.forks.resize(p.n_slot);
        p.forks[i] = cube_fork(*master.cube[i]);
        ++n_new;
    }
    // Every live cube of the replica afterwards is the master's cube of that
    // slot or a fork of it, under the same key.
    if (n_new != 0) p.manager = cube_manager_copy(master.shared_tag_cube_manager);
    if (replica.cube.size() < master.cube.size()) {
        replica.cube.resize(master.cube.size());
        replica.cube_version.resize(master.cube.size());
    }
    return p;
}

void commit_cubes(cube_plan& p, const tallix& master, tallix& replica) noexcept {
    for (size_t i = 0; i < p.n_slot; ++i) {
        const slot_action a = slot_action_at(master, replica, i);
        if (a == slot_action::free || a == slot_action::replace) cube_free(replica, int(i));
    }
    for (size_t i = 0; i < p.forks.size(); ++i) {
        if (!p.forks[i]) continue;
        random_bind(replica, *p.forks[i]);
        replica.cube[i] = std::move(p.forks[i]);
    }
    if (p.manager) replica.shared_tag_cube_manager.head.swap(p.manager->head);
    std::copy(master.cube_version.begin(), master.cube_version.end(), replica.cube_version.begin());
    replica.valid_cube_arr_length = master.valid_cube_arr_length;
}

// Allocates everything the metric half installs; the replica changes only in capacity.
metric_plan plan_metrics(const tallix& master, tallix& replica) {
    metric_plan p;
    p.n_id = std::max(master.n_metric_master, replica.n_metric_master);
    for (size_t i = 0; i < p.n_id; ++i) {
        if (!metric_changes_at(master, replica, i)) continue;
        if (p.changed.empty()) {
            p.changed.assign(p.n_id, 0);
            p.forks.resize(p.n_id);
        }
        p.changed[i] = 1;
        if (i < master.n_metric_master && master.metric_masters[i])
            p.forks[i] = metric_fork(*master.metric_masters[i]);
    }
    if (!p.changed.empty()) {
        // The replica's names become exactly the master's: no name of a
        // freed or replaced master survives.
        p.names.reserve(master.n_metric_master);
        for (size_t i = 0; i < master.n_metric_master; ++i)
            if (const metric* m = master.metric_masters[i].get()) p.names.emplace(m->info.name, int32_t(i));
    }
    if (replica.metric_masters.size() < master.metric_masters.size())
        replica.metric_masters.resize(master.metric_masters.size());
    return p;
}

void commit_metrics(metric_plan& p, const tallix& master, tallix& replica) noexcept {
    if (p.changed.empty()) return;
    for (size_t i = 0; i < p.n_id; ++i)
        if (p.changed[i]) replica.metric_masters[i] = std::move(p.forks[i]);
    replica.n_metric_master = master.n_metric_master;
    replica.metric_name_id_map.swap(p.names);
    // Containers of a freed or replaced master hold another metric's values: they go too.
    for (size_t c = 0; c < replica.valid_cube_arr_length; ++c) {
        tx_cube* cube = replica.cube[c].get();
        if (cube == nullptr) continue;
        for (size_t j = 0; j < cube->valid_metric_arr_len; ++j)
            if (cube->metrics[j] && (j >= p.n_id || p.changed[j])) cube->metrics[j].reset();
    }
}

}  // namespace

void tallix_calibrate_instance(const tallix& master, tallix& replica) {
    cube_plan cubes = plan_cubes(master, replica);
    metric_plan metrics = plan_metrics(master, replica);
    commit_cubes(cubes, master, replica);
    commit_metrics(metrics, master, replica);
}

}  // namespace tx

using namespace tx;

TX_API tallix* tallix_fork(const tallix* instance) {
    if (instance == nullptr) return nullptr;
    return c_guard<tallix*>(nullptr, [&] { return tallix_fork_instance(*instance).release(); });
}

TX_API int tallix_merge(tallix* instance, const tallix* src) {
    if (instance == nullptr || src == nullptr) return TX_ERR_NULL_HANDLE;
    // The source is read while the destination changes: they must be two instances.
    if (instance == src) return TX_ERR_INVALID_PARAM;
    return c_guard(int(TX_ERR_FAILED), [&] { return tallix_merge_instance(*instance, *src); });
}

TX_API int tallix_calibrate(const tallix* master, tallix* replica) {
    if (master == nullptr || replica == nullptr) return TX_ERR_NULL_HANDLE;
    if (master == replica) return TX_OK;
    return c_guard(int(TX_ERR_FAILED), [&] {
        tallix_calibrate_instance(*master, *replica);
        return int(TX_OK);
    });
}

// ---- lower-level cube operations: what they check and what they trust is
// stated in tallix.h.

TX_API tx_cube* tallix_cube_fork(const tx_cube* cube) {
    if (cube == nullptr) return nullptr;
    return c_guard<tx_cube*>(nullptr, [&] { return cube_fork(*cube).release(); });
}

TX_API tx_cube* tallix_cube_dup(const tx_cube* cube, const int* metric_id_map) {
    if (cube == nullptr || !cube->cell_manager) return nullptr;
    const size_t n = metric_id_map != nullptr ? SIZE_MAX : 0;
    return c_guard<tx_cube*>(nullptr, [&] { return cube_dup(*cube, metric_id_map, n).release(); });
}

TX_API void tallix_cube_merge(tx_cube* dest, const tx_cube* src, const int* metric_id_src_dest_map) {
    if (dest == nullptr || src == nullptr || dest == src || !dest->cell_manager || !src->cell_manager) return;
    if (metric_id_src_dest_map == nullptr) return;
    c_guard_void([&] { cube_merge(*dest, *src, metric_id_src_dest_map, SIZE_MAX); });
}

TX_API void tallix_cube_merge_comprehensive(tx_cube* dest, const tx_cube* src, const int* metric_id_src_dest_map) {
    if (dest == nullptr || src == nullptr || dest == src || !dest->cell_manager || !src->cell_manager) return;
    if (metric_id_src_dest_map == nullptr || dest->mode != SAMPLING_MODE_COMPREHENSIVE ||
        src->mode != SAMPLING_MODE_COMPREHENSIVE)
        return;
    c_guard_void([&] {
        merge_comprehensive_cells(*dest, *src, pair_containers(*dest, *src, {metric_id_src_dest_map, SIZE_MAX}, false));
    });
}

TX_API void tallix_cube_merge_topk(tx_cube* dest, const tx_cube* src, const int* metric_id_src_dest_map) {
    if (dest == nullptr || src == nullptr || dest == src || !dest->cell_manager || !src->cell_manager) return;
    if (metric_id_src_dest_map == nullptr || dest->mode != SAMPLING_MODE_TOPK || src->mode != SAMPLING_MODE_TOPK)
        return;
    c_guard_void([&] {
        merge_topk_cells(*dest, *src, pair_containers(*dest, *src, {metric_id_src_dest_map, SIZE_MAX}, false));
    });
}
