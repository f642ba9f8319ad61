// The HyperLogLog metric on top of the metric container: one sketch per cell,
// all of the metric's precision.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "metrics/metric.h"
#include "metrics/st_hyperloglog.h"

namespace tx {

// New HLL container (or master) whose parameter block holds the precision.
// Throws std::bad_alloc.
std::unique_ptr<metric> metric_hll_new(std::string_view name, uint8_t precision);
// Adds a key to the cell's sketch, building the sketch when the cell has
// none (cell_id >= 0); when no sketch can be built the key is not added and
// the cell stays without one. Throws std::bad_alloc, with the container
// unchanged, when the container or the cell's compact sketch cannot grow
// (a new sketch always takes its first key).
void metric_hll_add(metric& m, int32_t cell_id, const void* key, std::size_t key_len);
// The precision of the metric's sketches (m is an HLL container or master).
inline unsigned metric_hll_precision(const metric& m) noexcept { return m.info.paras->hll.precision; }
// The cell's estimate, or -1.0 when the cell has no sketch.
double metric_hll_get(const metric& m, int32_t cell_id) noexcept;

}  // namespace tx
