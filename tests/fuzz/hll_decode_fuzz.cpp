// tallix_hll_base64_to_count on arbitrary text, and on the Base64 text of
// arbitrary bytes so that every blob record is reachable too.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tallix/tallix.h"
#include "utils/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const double direct = tallix_hll_base64_to_count(text.c_str());
    if (!(direct == -1.0 || direct >= 0.0)) std::abort();

    char* encoded = tx::b64_encode(data, size, nullptr);
    if (encoded == nullptr) return 0;
    const double from_record = tallix_hll_base64_to_count(encoded);
    // A record with a sketch is one whose text tallix_is_hll recognises.
    if (from_record != -1.0 && !tallix_is_hll(encoded)) std::abort();
    if (!(from_record == -1.0 || from_record >= 0.0)) std::abort();
    std::free(encoded);
    return 0;
}
