// HeavyKeeper: the K heaviest tag keys of a stream of weighted updates.
//
// `array_num` rows of `max_bucket_num` fingerprinted buckets count with
// exponential decay: a key whose bucket is held by another fingerprint wears
// that bucket down by its weight with probability
// decay_exp_rate^-(count / weight), and takes it over when the weight exceeds
// what is left (a free bucket is taken at once). The largest count among a key's own buckets is
// its estimate, and a bounded member set (sorted_set) keeps the K keys with the
// highest estimates, each under a cell id chosen by the caller.
//
// The decay draws from the generator `random_source` points to, when it is
// set and the generator there is not null (an instance's own, shared by all
// its top-K cubes), and otherwise from the C library's rand(), which the
// library never seeds.
// Bucket counts saturate at 4294967295; member counts at 4294967294.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "tags/my_ut_hash.h"
#include "tags/sorted_set.h"
#include "utils/glibc_rand.h"

namespace tx {

struct heavy_keeper_options {
    int array_num = 0;
    int max_bucket_num = 0;
    double decay_exp_rate = 0.0;
};

struct Bucket {
    uint32_t finger_print = 0;
    uint32_t count = 0;
};

struct heavy_keeper {
    int K = 0;
    std::unique_ptr<sorted_set> top_K_heap;
    heavy_keeper_options params;
    // Row after row: row j, column c is element j * max_bucket_num + c.
    std::unique_ptr<Bucket[]> sketch;
    // One bucket per row: an update works out its rows here first and writes
    // them into the sketch only once nothing can fail any more.
    struct pending_bucket {
        size_t slot;  // index into `sketch`
        Bucket bucket;
    };
    std::unique_ptr<pending_bucket[]> row_scratch;
    // ~0 / max_bucket_num + 1: turns "hash mod max_bucket_num" into two
    // multiplications instead of a division on every row of every update.
    uint64_t column_magic = 0;
    // With the default decay base: for each whole exponent k = 0 .. 250, the
    // smallest draw d for which b^-k > d / RAND_MAX no longer holds, so that
    // a weight-1 update decays a bucket of count k exactly when its draw is
    // below entry k (the quotient grows with d). Null for other bases.
    // Shared by every sketch, never freed.
    const uint32_t* decay_thresholds = nullptr;
    // Where the generator of the decay draws is found (the owner's slot,
    // which holds null while the owner draws from rand()); null: rand().
    // Read only when a draw is taken. A copy starts with null.
    glibc_rand* const* random_source = nullptr;
};

// The members, highest count first; `tags` are borrowed from the set.
using heavy_keeper_result = std::vector<sorted_set_member>;

// Results of heavy_keeper_add.
enum : int {
    kHeavyKeeperNotMember = -1,
    kHeavyKeeperMemberOffered = 0,  // member under the offered cell id
    kHeavyKeeperMemberOther = 1,    // member under another cell id
};

// The default shape for K members.
heavy_keeper_options params_set_to_default(int K) noexcept;

// A new sketch for K >= 1 members: default options, zeroed buckets, empty set.
// Throws std::bad_alloc.
std::unique_ptr<heavy_keeper> heavy_keeper_with_data_new(int max_query_num);
std::unique_ptr<heavy_keeper> heavy_keeper_new(int K, const heavy_keeper_options& params);

// Zeroes every bucket; members become dying (revived in place when they return).
void heavy_keeper_reset(heavy_keeper& hk) noexcept;
// Same K and options, the buckets, and the living members.
std::unique_ptr<heavy_keeper> heavy_keeper_copy(const heavy_keeper& hk);

// Called by heavy_keeper_add once the tag is about to become a member under
// the offered cell id (a newcomer the set takes, or a dying entry revived),
// before the sketch or the set changes: the caller makes room for the id
// here. It may throw; the update is then abandoned with nothing changed.
struct heavy_keeper_admit_hook {
    void (*fn)(void* ctx, int cell_id);
    void* ctx;
};

// Feeds one weighted update. -1: the tag is not a member afterwards; 0: it is
// a member under `cell_id` (a newcomer, a revived entry, or it already held
// that id); 1: it is a member under another id. `popped_id_out` receives the
// cell id of the living member this update evicted, or -1. When
// `member_cell_id_out` is given it receives the tag's cell id (or -1).
// May throw std::bad_alloc when a newcomer's key is copied, or whatever
// `admit` throws; the sketch and the set are then exactly as before.
int heavy_keeper_add(heavy_keeper& hk, const tag_key_view& tag, uint32_t count, int cell_id,
                     int* popped_id_out, int* member_cell_id_out = nullptr,
                     const heavy_keeper_admit_hook* admit = nullptr);

// heavy_keeper_add for a tag whose entry in the member set (living, dying,
// or null for none) the caller has already looked up. When `member_out` is
// given it receives the tag's entry while the tag is a member afterwards,
// else null.
int heavy_keeper_add_found(heavy_keeper& hk, heap_entry* e, const tag_key_view& tag, uint32_t count, int cell_id,
                           int* popped_id_out, int* member_cell_id_out = nullptr,
                           const heavy_keeper_admit_hook* admit = nullptr, heap_entry** member_out = nullptr);
namespace hk_update {
struct staged_newcomer;
}
// Completes an update that hk_update::stage_newcomer (heavy_keeper_update.h)
// has staged and not finished: the key is offered to the set with its
// estimate, under `cell_id` (`admit` is called first when the set takes
// it), and the staged rows are written. Results and outputs as for
// heavy_keeper_add_found. May throw as heavy_keeper_add does; the sketch
// and the set are then as before the update.
int heavy_keeper_admit_staged(heavy_keeper& hk, const hk_update::staged_newcomer& st, const tag_key_view& tag,
                              int cell_id, int* popped_id_out, const heavy_keeper_admit_hook* admit,
                              heap_entry** member_out);
// The update heavy_keeper_add makes for a living member (entry e) and a
// positive count: never evicts, never fails. Returns the member's cell id.
int heavy_keeper_add_to_member(heavy_keeper& hk, heap_entry* e, const tag_key_view& tag, uint32_t count) noexcept;

heavy_keeper_result heavy_keeper_query(const heavy_keeper& hk);

// 0 for a living member, -1 otherwise. Writes its count (or 0) to count_out
// and its cell id (or -1) to cell_id_out, each when given.
int heavy_keeper_query_one(const heavy_keeper& hk, const tag_key_view& tag, uint32_t* count_out,
                           int* cell_id_out) noexcept;

size_t heavy_keeper_get_cardinality(const heavy_keeper& hk) noexcept;

// The set's own copy of a living member's key (borrowed), or null.
const stored_key* heavy_keeper_get_true_pst_tag(const heavy_keeper& hk,
                                                const tag_key_view& tag) noexcept;

// Gives a living member another cell id; false when the tag is not a living member.
bool heavy_keeper_set_cell_id(heavy_keeper& hk, const tag_key_view& tag, int cell_id) noexcept;

// Largest count among the rows whose bucket for the tag holds its fingerprint.
uint32_t find_maxv_in_sketch(const heavy_keeper& hk, const tag_key_view& tag) noexcept;

// Saturating 32-bit addition.
inline uint32_t count_add(uint32_t a, uint32_t b) noexcept {
    return a > ~b ? 0xFFFFFFFFu : a + b;
}

// Merges src into dest: 0 merged, -1 not mergeable (different K or shape:
// nothing changes and the outputs are left alone).
//   popped: dest cell ids whose members the merge evicted;
//   src_ids[i] / dest_ids[i]: pair i, a src cell id and the dest cell id
//   under which that src member now lives.
// A src member without a cell (cell id -1) may be admitted but yields no pair;
// a dest member without a cell that a src member matches is given a new id.
// Throws std::bad_alloc (dest is unchanged then).
int heavy_keeper_merge_recording_id_details(heavy_keeper& dest, const heavy_keeper& src,
                                            std::vector<int>& popped, std::vector<int>& src_ids,
                                            std::vector<int>& dest_ids);

// The smallest id above `last_find_result` that is not in the ascending list,
// walking on from `*next_idx`.
int find_next_unused_cell_id(const int* sorted_cell_id_arr, int arr_len, int last_find_result,
                             int* next_idx) noexcept;

}  // namespace tx
