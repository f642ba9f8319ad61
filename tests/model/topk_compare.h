// A library top-K cell map against the reference (model/topk.h), state for
// state: every bucket, the member heap slot by slot (keys, counts, cell ids,
// dying entries), the living count, the next cell id and the cell table. It
// reads the library's records, so it shows differences that the public calls
// reveal only later, if at all.
#pragma once

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "model/topk.h"
#include "tags/cell_manager.h"
#include "tags/heavy_keeper.h"

namespace model::topk {

inline std::string bytes_of(const tx::tag_key_view& v) {
    return std::string(reinterpret_cast<const char*>(v.bytes), v.len);
}

// The first difference, or "".
template <class Label>
std::string difference(const tx::cell_manager& lib, const cell_map<Label>& ref) {
    std::ostringstream o;
    const tx::heavy_keeper& hk = *lib.topk_tag_id_map;
    const auto& sk = ref.sk();
    if (hk.K != sk.K() || hk.params.array_num != sk.dims().rows || hk.params.max_bucket_num != sk.dims().width)
        return "K or shape";
    const auto& buckets = sk.buckets();
    for (size_t i = 0; i < buckets.size(); ++i) {
        const tx::Bucket& b = hk.sketch[i];
        if (b.finger_print != buckets[i].fp || b.count != buckets[i].count) {
            o << "bucket " << i << " (row " << i / size_t(sk.dims().width) << "): library " << b.finger_print << "/"
              << b.count << ", reference " << buckets[i].fp << "/" << buckets[i].count;
            return o.str();
        }
    }
    const tx::sorted_set& set = *hk.top_K_heap;
    const auto& slots = sk.members().slots();
    if (size_t(set.heap.cur_size) != slots.size()) {
        o << "members in the heap: library " << set.heap.cur_size << ", reference " << slots.size();
        return o.str();
    }
    for (size_t i = 0; i < slots.size(); ++i) {
        const auto* e = static_cast<const tx::heap_entry*>(set.heap.nodes[i]);
        const auto& r = slots[i];
        const bool dying = tx::sorted_set_entry_dying(e);
        const std::string key = bytes_of(e->value.key.view());
        const uint32_t count = tx::sorted_set_entry_get_count(e);
        if (key != r.key || dying != r.dying || count != r.count || (!dying && e->value.cell_id != r.cell)) {
            o << "heap slot " << i << ": library count " << count << " cell " << e->value.cell_id
              << (dying ? " dying" : "") << ", reference count " << r.count << " cell " << r.cell
              << (r.dying ? " dying" : "") << (key != r.key ? ", other keys" : "");
            return o.str();
        }
    }
    if (set.n_living_entry != ref.cardinality()) return "living members";
    if (lib.next_cell_id != ref.next_id()) {
        o << "next cell id: library " << lib.next_cell_id << ", reference " << ref.next_id();
        return o.str();
    }
    int32_t len = 0;
    const tx::key_ref* table = tx::cell_manager_dump(lib, &len);
    std::vector<std::pair<int, std::string>> got, want;
    for (int32_t i = 0; i < len; ++i)
        if (table[i]) got.emplace_back(i, bytes_of(table[i].view()));
    for (const auto& c : ref.cells()) want.emplace_back(c.id, c.key);
    if (got != want) return "cell table";
    return {};
}

}  // namespace model::topk
