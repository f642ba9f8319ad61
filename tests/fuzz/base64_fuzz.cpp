// The Base64 codec: encoding then decoding gives the bytes back; decoding
// arbitrary text (not NUL-terminated, in a buffer of exactly its size) reads
// nothing past it, and its bytes survive another round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "utils/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::size_t len = 0;
    char* text = tx::b64_encode(data, size, &len);
    if (text == nullptr) std::abort();
    if (len % 4 != 0 || len != std::strlen(text) || len != (size + 2) / 3 * 4) std::abort();
    const std::vector<uint8_t> back = tx::b64_decode_ex(text, len);
    std::free(text);
    if (back.size() != size || (size != 0 && std::memcmp(back.data(), data, size) != 0)) std::abort();

    auto exact = std::make_unique<char[]>(size);
    if (size != 0) std::memcpy(exact.get(), data, size);
    const std::vector<uint8_t> decoded = tx::b64_decode_ex(exact.get(), size);
    if (decoded.size() > size / 4 * 3 + 2) std::abort();
    char* again = tx::b64_encode(decoded.data(), decoded.size(), &len);
    if (again == nullptr) std::abort();
    const std::vector<uint8_t> twice = tx::b64_decode_ex(again, len);
    std::free(again);
    if (twice != decoded) std::abort();
    return 0;
}
