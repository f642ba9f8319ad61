// HLL blob decoding on arbitrary text, and on the Base64 text of arbitrary
// bytes so that every blob record is reachable too.
//
// A text that decodes to a sketch re-encodes to the same record: the same
// version, precision and register words byte for byte (whatever bits they
// hold), followed by the seven zero bytes that readers ignore. So a text the
// encoder could have written (the Base64 of a whole record, closing zeros
// included) comes back exactly; the decoder also reads other forms of the
// same record (a shorter or non-zero tail, or Base64 that stops early at a
// character outside the alphabet), and those come back in the encoder's own
// form. Either text gives the same estimate.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "metrics/python_api_hll.h"
#include "tallix/tallix.h"
#include "utils/base64.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

struct c_string {
    char* p = nullptr;
    std::size_t len = 0;
    ~c_string() { std::free(p); }
};

// One NUL-terminated text through the decoder and back.
void round_trip(const char* text) {
    const double count = tallix_hll_base64_to_count(text);
    check(count == -1.0 || count >= 0.0);
    const tx::hll_ptr h = tx::hll_base64_decode(text);
    check((h == nullptr) == (count == -1.0));
    if (h == nullptr) return;
    // Every text that yields a sketch is recognised as an HLL blob.
    check(tallix_is_hll(text));

    const std::vector<uint8_t> record = tx::b64_decode_ex(text, std::strlen(text));
    const unsigned p = h->cfg.precision;
    const std::size_t head = 2 + 4 * tx::hll_n_words(p);
    check(record.size() >= head && record[0] == tx::hll_blob_version && record[1] == p);

    c_string again;
    check(tx::ST_hyperloglog_serialize_for_networking(h.get(), &again.p, &again.len));
    check(again.p != nullptr && std::strlen(again.p) == again.len);
    std::vector<uint8_t> canonical(record.begin(), record.begin() + std::ptrdiff_t(head));
    canonical.resize(tx::hll_blob_bytes(p), 0);
    check(tx::b64_decode_ex(again.p, again.len) == canonical);

    c_string encoded;
    encoded.p = tx::b64_encode(canonical.data(), canonical.size(), &encoded.len);
    check(encoded.p != nullptr && std::strcmp(encoded.p, again.p) == 0);
    if (record == canonical && std::strcmp(text, encoded.p) == 0) check(std::strcmp(again.p, text) == 0);

    const double again_count = tallix_hll_base64_to_count(again.p);
    check(std::memcmp(&again_count, &count, sizeof count) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    round_trip(text.c_str());

    c_string encoded;
    encoded.p = tx::b64_encode(data, size, &encoded.len);
    if (encoded.p == nullptr) return 0;
    round_trip(encoded.p);
    return 0;
}
