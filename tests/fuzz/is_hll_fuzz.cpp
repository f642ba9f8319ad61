// tallix_is_hll on arbitrary text, in a buffer of exactly its size so that
// any read past the terminator is caught.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "tallix/tallix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto text = std::make_unique<char[]>(size + 1);
    if (size != 0) std::memcpy(text.get(), data, size);
    text[size] = '\0';
    const bool hll = tallix_is_hll(text.get());
    // Every text that yields a sketch is recognised as an HLL blob.
    if (tallix_hll_base64_to_count(text.get()) != -1.0 && !hll) std::abort();
    return 0;
}
