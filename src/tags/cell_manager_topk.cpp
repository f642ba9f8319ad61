// Top-K branches of the cell manager. Until the HeavyKeeper sketch lands, a
// top-K cell manager admits no cell: every add is refused, nothing is found,
// and the cardinality stays 0.
#include "tags/cell_manager.h"

namespace tx {

struct heavy_keeper {};

cell_manager::cell_manager() = default;
cell_manager::~cell_manager() = default;

void cell_manager_topk_init(cell_manager& cm) { cm.topk_tag_id_map = std::make_unique<heavy_keeper>(); }

int cell_manager_add_cell_topk(cell_manager&, const tag_key_view&, uint32_t, int* evicted_cell_id) {
    *evicted_cell_id = -1;
    return -1;
}

int cell_manager_find_topk(const cell_manager&, const tag_key_view&) noexcept { return -1; }

int cell_manager_get_cardinality_topk(const cell_manager&) noexcept { return 0; }

void cell_manager_reset_topk(cell_manager&) noexcept {}

void cell_manager_copy_topk(const cell_manager&, cell_manager& dst) { cell_manager_topk_init(dst); }

int cell_manager_merge_topk(cell_manager&, const cell_manager&, std::vector<int>& cell_id_popped,
                            std::vector<int>& cell_id_old, std::vector<int>& cell_id_added) {
    cell_id_popped.clear();
    cell_id_old.clear();
    cell_id_added.clear();
    return -1;
}

}  // namespace tx
