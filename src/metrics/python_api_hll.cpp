// Exported decoders of HyperLogLog blobs, for bindings that receive blob
// texts from the JSON export or tallix_get_serialized_blob. The texts come
// from elsewhere: every input, however malformed, is handled safely.
#include <cstring>

#include "metrics/python_api_hll.h"
#include "tallix/tallix.h"
#include "utils/base64.h"
#include "utils/byte_order.h"
#include "utils/c_api.h"

namespace tx {

hll_ptr hll_base64_decode(const char* buf) noexcept {
    if (buf == nullptr) return nullptr;
    return c_guard(hll_ptr{}, [&] {
        const std::vector<uint8_t> bytes = b64_decode_ex(buf, std::strlen(buf));
        if (bytes.size() < 2 || bytes[0] != hll_blob_version) return hll_ptr{};
        const uint8_t p = bytes[1];
        if (!hll_precision_valid(p)) return hll_ptr{};
        const std::size_t n_words = hll_n_words(p);
        // The seven closing zero bytes are not needed.
        if (bytes.size() < 2 + 4 * n_words) return hll_ptr{};
        hll_ptr h = hll_new_dense(p);
        if (h == nullptr) return h;
        uint32_t* words = hll_words(h.get());
        const uint8_t* in = bytes.data() + 2;
        for (std::size_t i = 0; i < n_words; ++i, in += 4) words[i] = get_be32(in);
        return h;
    });
}

}  // namespace tx

TX_API bool tallix_is_hll(const char* buf) {
    if (buf == nullptr) return false;
    // At most the first four characters, i.e. the first three bytes; the
    // decoder stops at the terminator of a shorter text.
    return tx::c_guard(false, [&] {
        const std::vector<uint8_t> head = tx::b64_decode_ex(buf, 4);
        return !head.empty() && head[0] == tx::hll_blob_version;
    });
}

TX_API double tallix_hll_base64_to_count(const char* buf) {
    // -1.0, the value no estimate takes, reports a text that holds no sketch,
    // as a cell without a sketch is reported.
    const tx::hll_ptr h = tx::hll_base64_decode(buf);
    if (h == nullptr) return -1.0;
    return tx::ST_hyperloglog_count(h.get());
}

TX_API void tallix_hll_free(struct ST_hyperloglog* hll) { tx::ST_hyperloglog_free(hll); }
