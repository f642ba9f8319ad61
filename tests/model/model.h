// The reference model of instances, cubes, cells and metrics: what every
// public call must answer and how it changes the state, in plain containers.
// Comprehensive cubes are modelled exactly (cell ids, values, resets, merges);
// a top-K cube's membership and cell ids come from the reference sketch of
// model/topk.h, which the driver feeds the same updates and generator.
#pragma once

#include <climits>
#include <map>
#include <optional>
#include <set>

#include "model/topk.h"
#include "model/values.h"

namespace model {

constexpr size_t kMaxCellLimit = 2147483647;

struct metric_def {
    std::string name;
    int type = METRIC_TYPE_COUNTER;
    int precision = 0;  // HyperLogLog
    int64_t lowest = 0, highest = 0;
    int32_t figures = 0;  // histogram
};

inline value new_value(const metric_def& m) {
    if (m.type == METRIC_TYPE_COUNTER) return int64_t{0};
    if (m.type == METRIC_TYPE_HLL) return hll(m.precision);
    return hist(m.lowest, m.highest, m.figures);
}

struct cell {
    tags labels;                  // as the creating call gave them
    std::map<int, value> values;  // metric id -> value
};

struct cube {
    sampling_mode mode = SAMPLING_MODE_COMPREHENSIVE;
    size_t max_n_cell = 0;  // after 0 became the largest limit
    int primary = 0;
    tags shared;
    std::string key;
    // Metric ids with a container in this cube, and the parameters each was
    // made with (a container made by a merge carries its source's).
    std::map<int, metric_def> containers;

    // Living cells by key. Comprehensive cubes also keep their ids: order[i]
    // is the key of cell i. Dying entries remember the tags a reset passed.
    std::map<std::string, cell> cells;
    std::vector<std::string> order;
    std::map<std::string, tags> dying;

    // Top-K: the cell map that decides membership and ids; `cells` holds the
    // values of its members that have a cell.
    std::optional<topk::cell_map<tags>> topk;
    void start_topk() { topk.emplace(int(max_n_cell)); }

    // Members held (top-K: with or without a cell).
    size_t cardinality() const { return topk ? size_t(topk->cardinality()) : cells.size(); }

    cube fork() const {
        cube c;
        c.mode = mode;
        c.max_n_cell = max_n_cell;
        c.primary = primary;
        c.shared = shared;
        c.key = key;
        if (topk) c.start_topk();
        return c;
    }

    void reset() {
        std::map<std::string, tags> next;
        for (auto& [k, c] : cells) next.emplace(k, std::move(c.labels));
        dying = std::move(next);  // entries that were already dying go
        cells.clear();
        order.clear();
        if (topk) topk->reset();
    }

    // A comprehensive cube's cell for the key, created when the limit allows.
    cell* add_cell(const std::string& k, const tags& ts) {
        if (auto it = cells.find(k); it != cells.end()) return &it->second;
        if (cells.size() >= max_n_cell) return nullptr;
        cell c;
        if (auto d = dying.find(k); d != dying.end()) {
            c.labels = std::move(d->second);
            dying.erase(d);
        } else {
            c.labels = ts;
        }
        order.push_back(k);
        return &cells.emplace(k, std::move(c)).first->second;
    }

    cell* find(const std::string& k) {
        auto it = cells.find(k);
        return it == cells.end() ? nullptr : &it->second;
    }
    // Keys of the living cells in cell-id order.
    std::vector<std::string> ordered() const {
        if (!topk) return order;
        std::vector<std::string> out;
        for (const auto& c : topk->cells()) out.push_back(c.key);
        return out;
    }
};

struct instance {
    std::vector<std::optional<cube>> slots;  // size = valid_cube_arr_length
    std::map<size_t, uint64_t> versions;     // destructions per slot
    uint64_t cell_version = 0;
    std::vector<metric_def> metrics;
    std::map<std::string, int> names;

    uint64_t version_of(size_t slot) const {
        auto it = versions.find(slot);
        return it == versions.end() ? 0 : it->second;
    }
    cube* live(int id) {
        if (id < 0 || size_t(id) >= slots.size() || !slots[size_t(id)]) return nullptr;
        return &*slots[size_t(id)];
    }
    const metric_def* metric(int id) const {
        return id >= 0 && size_t(id) < metrics.size() ? &metrics[size_t(id)] : nullptr;
    }
    int find_cube(const std::string& key) const {
        for (size_t i = 0; i < slots.size(); ++i)
            if (slots[i] && slots[i]->key == key) return int(i);
        return TX_ERR_INVALID_KEY;
    }
    // The lowest empty slot, or a new one at the end.
    int place(cube c) {
        for (size_t i = 0; i < slots.size(); ++i) {
            if (!slots[i]) {
                slots[i] = std::move(c);
                return int(i);
            }
        }
        slots.push_back(std::move(c));
        versions.erase(slots.size() - 1);
        return int(slots.size() - 1);
    }
    std::vector<int> cube_ids() const {
        std::vector<int> ids;
        for (size_t i = 0; i < slots.size(); ++i)
            if (slots[i]) ids.push_back(int(i));
        return ids;
    }
    // Whether the export would write a field of this metric under the name of
    // a counter's "<name>_delta" field, or the reverse: such names are refused.
    bool clashes_with_delta_field(const std::string& name, int type) const {
        const std::string suffix = "_delta";
        if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            auto it = names.find(name.substr(0, name.size() - suffix.size()));
            if (it != names.end() && metrics[size_t(it->second)].type == METRIC_TYPE_COUNTER) return true;
        }
        return type == METRIC_TYPE_COUNTER && names.count(name + suffix) != 0;
    }
    int register_metric(metric_def m) {
        const int id = int(metrics.size());
        names[m.name] = id;
        metrics.push_back(std::move(m));
        return id;
    }

    void reset() {
        for (auto& s : slots) {
            if (!s) continue;
            s->reset();
        }
        ++cell_version;
    }

    instance fork() const {
        instance f;
        for (const auto& s : slots) {
            if (!s) {
                f.slots.emplace_back();
                continue;
            }
            cube c = s->fork();
            c.containers = s->containers;
            f.slots.emplace_back(std::move(c));
        }
        f.metrics = metrics;
        f.names = names;
        return f;
    }

    // The master's layout: slots whose version and key agree keep their data.
    void calibrate(const instance& master) {
        const size_t n = std::max(master.slots.size(), slots.size());
        std::vector<std::optional<cube>> next(master.slots.size());
        for (size_t i = 0; i < n; ++i) {
            const cube* m = i < master.slots.size() && master.slots[i] ? &*master.slots[i] : nullptr;
            cube* t = i < slots.size() && slots[i] ? &*slots[i] : nullptr;
            if (m == nullptr) continue;
            if (t != nullptr && master.version_of(i) == version_of(i) && t->key == m->key)
                next[i] = std::move(*t);
            else
                next[i] = m->fork();
        }
        slots = std::move(next);
        versions = master.versions;
        // Metrics: ids whose master goes or changes lose their containers.
        const size_t nm = std::max(master.metrics.size(), metrics.size());
        std::set<int> changed;
        for (size_t i = 0; i < nm; ++i) {
            const metric_def* a = master.metric(int(i));
            const metric_def* b = metric(int(i));
            if (a == nullptr || b == nullptr || a->type != b->type || a->name != b->name) changed.insert(int(i));
        }
        // A metric whose name and type agree keeps the replica's own parameters.
        std::vector<metric_def> next_metrics = master.metrics;
        for (size_t i = 0; i < next_metrics.size(); ++i)
            if (!changed.count(int(i))) next_metrics[i] = metrics[i];
        metrics = std::move(next_metrics);
        names = master.names;
        for (auto& s : slots) {
            if (!s) continue;
            for (int id : changed) {
                s->containers.erase(id);
                for (auto& [k, c] : s->cells) c.values.erase(id);
            }
        }
    }
};

// A value copied out of a container of metric `from`: sketches are copied
// exactly; a histogram is rebuilt with the metric's parameters and the
// copied values added into it (values outside its range are dropped).
inline value copy_value(const value& v, const metric_def& from) {
    if (const hist* h = std::get_if<hist>(&v)) {
        hist out(from.lowest, from.highest, from.figures);
        out.merge(*h);
        return out;
    }
    return v;
}

// Folds a source cell's value (of source metric `from`) into a destination
// cell, copying it when the destination cell has none.
inline void merge_or_copy(cell& dst, int dst_metric, const value& src, const metric_def& from) {
    auto it = dst.values.find(dst_metric);
    if (it == dst.values.end())
        dst.values.emplace(dst_metric, copy_value(src, from));
    else
        merge_value(it->second, src);
}

}  // namespace model
