// Reading HyperLogLog blobs back (the exported decoders use this).
#pragma once

#include "metrics/st_hyperloglog.h"

namespace tx {

// The sketch held by an HLL blob text (NUL-terminated), or null when the
// text holds none: version byte not 1, precision outside 4 to 18, or fewer
// bytes than version, precision and every register word.
hll_ptr hll_base64_decode(const char* buf) noexcept;

}  // namespace tx
