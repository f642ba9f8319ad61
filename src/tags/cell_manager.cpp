/*
 * Hands out dense cell ids for keys and keeps the table that leads from an id back to its key. In
 * comprehensive mode an add looks in the key map first, then takes next_cell_id, and the table
 * borrows its reference from the key the map entry owns. Map and table therefore change together:
 * a reset blanks the table and ages the map, and a copy rebuilds the map from the table. Top-K
 * managers branch off to the sketch functions, while the cube functions at the end work on a
 * separate plain map.
 */
#include "tags/cell_manager.h"

#include <algorithm>
#include <cassert>

namespace tx {

namespace {

constexpr int32_t kInitialSlots = 4096;

}  // namespace

std::unique_ptr<cell_manager> cell_manager_new_without_map(sampling_mode mode, int32_t limit) {
    auto cm = std::make_unique<cell_manager>();
    cm->mode = mode;
    cm->max_cell_num = limit;
    // At least one slot even for a limit of 0, because growth doubles this length and would never
    // get away from zero. A limit of 100 gives 100 slots, a limit of 1000000 gives 4096.
    cm->id_tag_array_len = std::clamp(limit, int32_t{1}, kInitialSlots);
    cm->id_tag_array = std::make_unique<key_ref[]>(size_t(cm->id_tag_array_len));
    return cm;
}

std::unique_ptr<cell_manager> cell_manager_new(sampling_mode mode, int32_t limit) {
    auto cm = cell_manager_new_without_map(mode, limit);
    if (mode == SAMPLING_MODE_TOPK) cell_manager_topk_init(*cm);
    return cm;
}

void cell_manager_reserve_id(cell_manager& cm, int32_t cell_id) {
    if (cell_id < cm.id_tag_array_len) return;
    // Doubling in 64 bits cannot overflow before the cap below applies. With 4096 slots, id 4096
    // gives 8192.
    int64_t len = cm.id_tag_array_len;
    while (len <= cell_id) len *= 2;
    len = std::min<int64_t>(len, INT32_MAX);
    auto grown = std::make_unique<key_ref[]>(size_t(len));
    std::copy_n(cm.id_tag_array.get(), cm.id_tag_array_len, grown.get());
    cm.id_tag_array = std::move(grown);
    cm.id_tag_array_len = int32_t(len);
}

// Cannot throw when the id was reserved beforehand, which cell_manager_add_cell relies on once its
// map has changed.
void cell_manager_id_tag_array_add(cell_manager& cm, int32_t cell_id, key_ref key) {
    cell_manager_reserve_id(cm, cell_id);
    cm.id_tag_array[cell_id] = key;
    if (cell_id > cm.max_cell_id) cm.max_cell_id = cell_id;
    ++cm.current_cell_num;
}

int32_t cell_manager_id_bound(const cell_manager& cm, const tag_key_view& key) noexcept {
    const int id = cell_manager_find(cm, key);
    return id >= 0 ? id + 1 : cell_manager_id_bound(cm);
}

int cell_manager_add_cell(cell_manager& cm, const tag_key_view& key) {
    assert(cm.mode == SAMPLING_MODE_COMPREHENSIVE);
    cell_key_table& map = cm.comprehensive_tag_id_map;
    cell_key_table::slot* entry = map.find(key);
    if (entry != nullptr && entry->cell_id >= 0) return entry->cell_id;
    // Tested after the lookup, so a full manager still returns the ids of its live cells. A dying
    // key counts as new here and can be refused.
    if (cm.current_cell_num >= cm.max_cell_num) return -1;

    const int32_t id = cm.next_cell_id;
    // Everything that can fail happens before the manager changes.
    cell_manager_reserve_id(cm, id);
    if (entry != nullptr) {
        map.revive(*entry, id);  // the entry keeps the key it owns
    } else {
        stored_key copy = stored_key::make(key);
        // May move every slot, which is harmless only because no entry pointer is held in this
        // branch. The size includes dying entries, as they occupy slots too.
        map.reserve(map.size() + 1);
        entry = &map.insert(std::move(copy), id);
    }
    cell_manager_id_tag_array_add(cm, id, map.key_of(*entry));
    ++cm.next_cell_id;
    return id;
}

int cell_manager_find(const cell_manager& cm, const tag_key_view& key) noexcept {
    if (cm.mode == SAMPLING_MODE_TOPK) return cell_manager_find_topk(cm, key);
    return cell_manager_find_comprehensive(cm, key);
}

key_ref cell_manager_get_tag_by_cell_id(const cell_manager& cm, int32_t cell_id) noexcept {
    if (cell_id < 0 || cell_id >= cm.id_tag_array_len) return key_ref();
    return cm.id_tag_array[cell_id];
}

const key_ref* cell_manager_dump(const cell_manager& cm, int32_t* array_len) noexcept {
    *array_len = cm.max_cell_id + 1;
    return cm.id_tag_array.get();
}

int cell_manager_get_cardinality(const cell_manager& cm) noexcept {
    if (cm.mode == SAMPLING_MODE_TOPK) return cell_manager_get_cardinality_topk(cm);
    return cm.current_cell_num;
}

void cell_manager_reset(cell_manager& cm) noexcept {
    cm.next_cell_id = 0;
    cm.max_cell_id = -1;
    cm.current_cell_num = 0;
    // Clears the whole table, since the map's end_period releases keys that these references may
    // borrow.
    std::fill_n(cm.id_tag_array.get(), cm.id_tag_array_len, key_ref());
    if (cm.mode == SAMPLING_MODE_TOPK) {
        cell_manager_reset_topk(cm);
        return;
    }
    // Entries not added again during a whole period go; the others wait one more.
    cm.comprehensive_tag_id_map.end_period();
}

std::unique_ptr<cell_manager> cell_manager_copy(const cell_manager& src) {
    auto cm = cell_manager_new_without_map(src.mode, src.max_cell_num);
    cm->next_cell_id = src.next_cell_id;
    if (src.mode == SAMPLING_MODE_TOPK) {
        cell_manager_copy_topk(src, *cm);
        return cm;
    }
    // An empty source has max_cell_id -1.
    cell_manager_reserve_id(*cm, std::max(src.max_cell_id, int32_t{0}));
    cell_key_table& map = cm->comprehensive_tag_id_map;
    map.reserve(size_t(src.current_cell_num));
    // Walking the table keeps each id and leaves dying entries behind, as they have no id. Its
    // keys are distinct, so they go in without a lookup.
    for (int32_t i = 0; i <= src.max_cell_id; ++i) {
        key_ref k = src.id_tag_array[i];
        if (!k) continue;
        const cell_key_table::slot& entry = map.insert(stored_key::make(k.view()), i);
        cell_manager_id_tag_array_add(*cm, i, map.key_of(entry));
    }
    return cm;
}

void cube_manager_add(cube_manager& m, const tag_key_view& key, int32_t id) {
    // With an equal key already present, emplace keeps the old id.
    m.head.emplace(stored_key::make(key), id);
}

int cube_manager_find(const cube_manager& m, const tag_key_view& key) noexcept {
    auto it = m.head.find(key);
    return it == m.head.end() ? -1 : it->second;
}

void cube_manager_delete(cube_manager& m, const tag_key_view& key) noexcept {
    auto it = m.head.find(key);
    if (it != m.head.end()) m.head.erase(it);
}

cube_manager cube_manager_copy(const cube_manager& m) {
    cube_manager out;
    out.head.reserve(m.head.size());
    for (const auto& [k, id] : m.head) out.head.emplace(k.copy(), id);
    return out;
}

}  // namespace tx
