// The blob operations on arbitrary pairs of texts: the input is two texts
// separated by the first newline, taken as they are and, so that every
// record is reachable, as the Base64 of their bytes.
//
// Whatever the texts, the operations answer with one of their codes and
// hand out a blob only on success. A union is a valid HyperLogLog blob that
// does not depend on the order of the two and absorbs both (uniting it with
// either gives it back), with bounds around its estimate; a sum
// is a valid histogram blob holding both totals less the values left out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tallix/tallix.h"

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

struct text_out {
    char* p = nullptr;
    ~text_out() { std::free(p); }
};

std::string b64(const std::string& bytes) {
    static const char* const abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = uint32_t{static_cast<uint8_t>(bytes[i])} << 16;
        if (i + 1 < bytes.size()) v |= uint32_t{static_cast<uint8_t>(bytes[i + 1])} << 8;
        if (i + 2 < bytes.size()) v |= static_cast<uint8_t>(bytes[i + 2]);
        out += abc[(v >> 18) & 63];
        out += abc[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? abc[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? abc[v & 63] : '=';
    }
    return out;
}

bool known(int rc) {
    return rc == TX_OK || rc == TX_ERR_FAILED || rc == TX_ERR_BAD_BLOB || rc == TX_ERR_PRECISION_MISMATCH ||
           rc == TX_ERR_OVERFLOW;
}

void hll_pair(const char* a, const char* b) {
    text_out ab, ba;
    std::size_t len = 0;
    const int rc = tallix_hll_blob_unite(a, b, &ab.p, &len);
    check(known(rc) && (rc == TX_OK) == (ab.p != nullptr));
    const int rc_ba = tallix_hll_blob_unite(b, a, &ba.p, nullptr);
    check(rc_ba == rc || (rc == TX_ERR_BAD_BLOB && rc_ba == TX_ERR_BAD_BLOB));
    tallix_hll_estimate ea, eb, eu;
    const bool a_ok = tallix_hll_blob_estimate(a, 2, &ea) == TX_OK;
    const bool b_ok = tallix_hll_blob_estimate(b, 2, &eb) == TX_OK;
    if (rc != TX_OK) {
        check(rc != TX_ERR_PRECISION_MISMATCH || (a_ok && b_ok && ea.precision != eb.precision));
        return;
    }
    check(a_ok && b_ok && std::strlen(ab.p) == len && std::strcmp(ab.p, ba.p) == 0);
    check(tallix_is_hll(ab.p) && tallix_hll_blob_estimate(ab.p, 2, &eu) == TX_OK);
    check(eu.lower <= eu.estimate && eu.estimate <= eu.upper);
    text_out again;
    check(tallix_hll_blob_unite(ab.p, a, &again.p, nullptr) == TX_OK && std::strcmp(again.p, ab.p) == 0);
}

void histogram_pair(const char* a, const char* b) {
    text_out sum;
    std::size_t len = 0;
    int64_t dropped = -1;
    const int rc = tallix_histogram_blob_add(a, b, &sum.p, &len, &dropped);
    check(known(rc) && rc != TX_ERR_PRECISION_MISMATCH && (rc == TX_OK) == (sum.p != nullptr));
    if (rc != TX_OK) {
        check(dropped == 0);
        return;
    }
    hdr_histogram* ha = tallix_histogram_base64_decode(a);
    hdr_histogram* hb = tallix_histogram_base64_decode(b);
    hdr_histogram* hs = tallix_histogram_base64_decode(sum.p);
    check(ha != nullptr && hb != nullptr && hs != nullptr && std::strlen(sum.p) == len && dropped >= 0);
    check(tallix_histogram_value_total_count(hs) + dropped ==
          tallix_histogram_value_total_count(ha) + tallix_histogram_value_total_count(hb));
    tallix_histogram_free(ha);
    tallix_histogram_free(hb);
    tallix_histogram_free(hs);
}

void run(const std::string& a, const std::string& b) {
    hll_pair(a.c_str(), b.c_str());
    histogram_pair(a.c_str(), b.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t nl = input.find('\n');
    const std::string a = input.substr(0, nl);
    const std::string b = nl == std::string::npos ? a : input.substr(nl + 1);
    run(a, b);
    run(b64(a), b64(b));
    return 0;
}
