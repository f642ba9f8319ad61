// Fork, merge and calibration of instances (the C entry points are
// tallix_fork, tallix_merge, tallix_calibrate and the tallix_cube_* family).
//
// A metric id map has one entry per source metric id: the destination id
// that receives that metric's data, or a negative value where the metric is
// not carried over. Everything that allocates throws std::bad_alloc.
#pragma once

#include <cstddef>
#include <memory>

#include "tallix/instance.h"

namespace tx {

// Same key, mode, limit and primary metric; a fresh cell map; no containers.
std::unique_ptr<tx_cube> cube_fork(const tx_cube& src);
// Full copy of cells and values, containers renumbered through the map (map_len entries).
std::unique_ptr<tx_cube> cube_dup(const tx_cube& src, const int* metric_id_map, size_t map_len);
// Folds src into dest (same mode): missing containers are forked first; a
// destination container of another type is left alone.
void cube_merge(tx_cube& dest, const tx_cube& src, const int* metric_id_map, size_t map_len);

// New instance with the layout of src and no data; all versions 0.
std::unique_ptr<tallix> tallix_fork_instance(const tallix& src);
// TX_OK, or TX_ERR_INVALID_PARAM when some cube or metric was not merged (the rest is).
int tallix_merge_instance(tallix& dest, const tallix& src);
// Brings the replica's layout in line with the master's. Everything it
// installs is allocated first: on failure (std::bad_alloc) the replica is as
// it was, its slot and master arrays perhaps grown.
void tallix_calibrate_instance(const tallix& master, tallix& replica);

}  // namespace tx
