// Blob operations: uniting HyperLogLog blobs, adding histogram blobs and the
// estimate with error bounds, on the blob texts alone (the contracts are in
// tallix.h). The results are the blobs the library writes for a merged cell:
// the HyperLogLog union is computed on the blob's register words, which is
// what merging two sketches does to them, and the histogram sum records one
// decoded histogram into the other as a cell merge does.
//
// Every text comes from outside: it is checked in full before it is used,
// and no length taken from it sizes anything before it was checked.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "metrics/histogram_encoder.h"
#include "metrics/st_hyperloglog.h"
#include "tallix/tallix.h"
#include "utils/base64.h"
#include "utils/byte_order.h"
#include "utils/c_api.h"

namespace {

// ---------------------------------------------------------------- HyperLogLog

// The register words of a valid HyperLogLog blob.
struct hll_words {
    unsigned precision = 0;
    std::vector<uint32_t> words;
};

// True when every register of the word is at most the largest rank (65 - p)
// and nothing is set outside the `slots` registers it holds.
bool hll_word_valid(uint32_t word, unsigned slots, unsigned precision) noexcept {
    const uint32_t max_rank = 65 - precision;
    for (unsigned s = 0; s < tx::hll_slots_per_word; ++s) {
        const uint32_t r = (word >> (tx::hll_register_bits * s)) & tx::hll_register_mask;
        if (s >= slots ? r != 0 : r > max_rank) return false;
    }
    return (word >> (tx::hll_register_bits * tx::hll_slots_per_word)) == 0;  // bits 30 and 31
}

// TX_OK with the words, or TX_ERR_BAD_BLOB. Throws std::bad_alloc.
int read_hll(const char* text, hll_words& out) {
    const std::vector<uint8_t> bytes = tx::b64_decode_ex(text, std::strlen(text));
    if (bytes.size() < 2 || bytes[0] != tx::hll_blob_version || !tx::hll_precision_valid(bytes[1]))
        return TX_ERR_BAD_BLOB;
    const unsigned p = bytes[1];
    const std::size_t n_words = tx::hll_n_words(p);
    if (bytes.size() < 2 + 4 * n_words) return TX_ERR_BAD_BLOB;  // the closing zeros are not needed
    const std::size_t m = std::size_t{1} << p;
    out.precision = p;
    out.words.resize(n_words);
    for (std::size_t i = 0; i < n_words; ++i) {
        const uint32_t w = tx::get_be32(bytes.data() + 2 + 4 * i);
        const std::size_t first = i * tx::hll_slots_per_word;
        const auto slots = static_cast<unsigned>(std::min<std::size_t>(m - first, tx::hll_slots_per_word));
        if (!hll_word_valid(w, slots, p)) return TX_ERR_BAD_BLOB;
        out.words[i] = w;
    }
    return TX_OK;
}

// The register-wise maximum of two words of valid registers.
uint32_t hll_word_max(uint32_t a, uint32_t b) noexcept {
    uint32_t out = 0;
    for (unsigned s = 0; s < tx::hll_slots_per_word; ++s) {
        const unsigned shift = tx::hll_register_bits * s;
        const uint32_t ra = (a >> shift) & tx::hll_register_mask;
        const uint32_t rb = (b >> shift) & tx::hll_register_mask;
        out |= (ra > rb ? ra : rb) << shift;
    }
    return out;
}

// The blob text of the words, as the sketch's own serialisation writes it:
// version, precision, the words big-endian, seven zero bytes.
char* write_hll(const hll_words& h, std::size_t* len) {
    std::vector<uint8_t> bytes(tx::hll_blob_bytes(h.precision), 0);
    bytes[0] = tx::hll_blob_version;
    bytes[1] = static_cast<uint8_t>(h.precision);
    for (std::size_t i = 0; i < h.words.size(); ++i) tx::put_be32(bytes.data() + 2 + 4 * i, h.words[i]);
    return tx::b64_encode(bytes.data(), bytes.size(), len);
}

// ------------------------------------------------------------------ histogram

// Whether the decoder reads the record, found without building the
// histogram, so that a decoder that then fails has run out of memory. The
// same checks as the decoder's, in its order.
bool histogram_record_valid(const std::vector<uint8_t>& bytes) noexcept {
    using tx::histogram_blob_header_size;
    if (bytes.size() < histogram_blob_header_size) return false;
    const uint8_t* b = bytes.data();
    if (tx::get_cookie_base(tx::get_be32(b)) != tx::V2_ENCODING_COOKIE) return false;
    const auto payload_len = static_cast<int32_t>(tx::get_be32(b + 4));
    const auto offset = static_cast<int32_t>(tx::get_be32(b + 8));
    const auto significant_figures = static_cast<int32_t>(tx::get_be32(b + 12));
    const auto lowest = static_cast<int64_t>(tx::get_be64(b + 16));
    const auto highest = static_cast<int64_t>(tx::get_be64(b + 24));
    if (payload_len < 0 || static_cast<std::size_t>(payload_len) > bytes.size() - histogram_blob_header_size)
        return false;
    if (!tx::histogram_parameters_buildable(lowest, highest, significant_figures)) return false;
    hdr_histogram_bucket_config cfg{};
    if (hdr_calculate_bucket_config(lowest, highest, significant_figures, &cfg) != 0) return false;
    const int64_t counts_len = cfg.counts_len;
    if (offset <= -counts_len || offset >= counts_len) return false;

    const uint8_t* payload = b + histogram_blob_header_size;
    const auto end = static_cast<std::size_t>(payload_len);
    std::size_t pos = 0;
    int64_t slot = 0;
    int64_t total = 0;
    while (pos < end && slot < counts_len) {
        int64_t v = 0;
        if (!tx::get_zigzag(payload, end, &pos, &v)) return false;
        if (v < 0) {
            const uint64_t run = ~static_cast<uint64_t>(v) + 1;
            if (run > 2147483647u || slot + static_cast<int64_t>(run) > counts_len) return false;
            slot += static_cast<int64_t>(run);
        } else {
            if (__builtin_add_overflow(total, v, &total)) return false;
            ++slot;
        }
    }
    return pos == end;
}

// TX_OK with the histogram, TX_ERR_BAD_BLOB, or TX_ERR_FAILED. Throws std::bad_alloc.
int read_histogram(const char* text, tx::histogram_ptr& out) {
    const std::vector<uint8_t> bytes = tx::b64_decode_ex(text, std::strlen(text));
    if (!histogram_record_valid(bytes)) return TX_ERR_BAD_BLOB;
    out = tx::histogram_decode_v2_buf(bytes.data(), bytes.size());
    return out ? TX_OK : TX_ERR_FAILED;
}

template <class T>
void clear(T* p, T value) noexcept {
    if (p != nullptr) *p = value;
}

}  // namespace

TX_API int tallix_hll_blob_unite(const char* a, const char* b, char** out, size_t* out_len) {
    clear<char*>(out, nullptr);
    clear<size_t>(out_len, 0);
    if (a == nullptr || b == nullptr || out == nullptr) return TX_ERR_NULL_HANDLE;
    return tx::c_guard(int(TX_ERR_FAILED), [&] {
        hll_words ha, hb;
        if (const int rc = read_hll(a, ha); rc != TX_OK) return rc;
        if (const int rc = read_hll(b, hb); rc != TX_OK) return rc;
        if (ha.precision != hb.precision) return int(TX_ERR_PRECISION_MISMATCH);
        for (std::size_t i = 0; i < ha.words.size(); ++i) ha.words[i] = hll_word_max(ha.words[i], hb.words[i]);
        std::size_t len = 0;
        char* text = write_hll(ha, &len);
        if (text == nullptr) return int(TX_ERR_FAILED);
        *out = text;
        clear(out_len, len);
        return int(TX_OK);
    });
}

TX_API int tallix_histogram_blob_add(const char* a, const char* b, char** out, size_t* out_len, int64_t* dropped) {
    clear<char*>(out, nullptr);
    clear<size_t>(out_len, 0);
    clear<int64_t>(dropped, 0);
    if (a == nullptr || b == nullptr || out == nullptr) return TX_ERR_NULL_HANDLE;
    return tx::c_guard(int(TX_ERR_FAILED), [&] {
        tx::histogram_ptr ha, hb;
        if (const int rc = read_histogram(a, ha); rc != TX_OK) return rc;
        if (const int rc = read_histogram(b, hb); rc != TX_OK) return rc;
        // Every slot count is at most its histogram's total, so a sum of
        // totals that fits keeps every slot's sum in range too.
        int64_t total = 0;
        if (__builtin_add_overflow(ha->total_count, hb->total_count, &total)) return int(TX_ERR_OVERFLOW);
        const int64_t left_out = hdr_add(ha.get(), hb.get());
        char* text = nullptr;
        std::size_t len = 0;
        if (!tx::histogram_encode_into_b64(*ha, &text, &len)) return int(TX_ERR_FAILED);
        *out = text;
        clear(out_len, len);
        clear(dropped, left_out);
        return int(TX_OK);
    });
}

TX_API int tallix_hll_blob_estimate(const char* blob, double n_stddev, tallix_hll_estimate* out) {
    clear(out, tallix_hll_estimate{});
    if (blob == nullptr || out == nullptr) return TX_ERR_NULL_HANDLE;
    return tx::c_guard(int(TX_ERR_FAILED), [&] {
        hll_words h;
        if (const int rc = read_hll(blob, h); rc != TX_OK) return rc;
        if (!std::isfinite(n_stddev) || n_stddev < 0) return int(TX_ERR_INVALID_PARAM);
        const double estimate = tallix_hll_base64_to_count(blob);
        if (estimate < 0) return int(TX_ERR_FAILED);  // the text was checked: only memory can be missing
        const double relative_error = 1.04 / std::sqrt(std::ldexp(1.0, static_cast<int>(h.precision)));
        const double margin = n_stddev * relative_error * estimate;
        out->estimate = estimate;
        out->lower = estimate - margin > 0 ? estimate - margin : 0.0;
        out->upper = estimate + margin;
        out->relative_error = relative_error;
        out->precision = static_cast<int>(h.precision);
        return int(TX_OK);
    });
}
