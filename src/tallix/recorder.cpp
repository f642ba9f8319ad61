// The interval recorder: two replicas per writer, and a phaser between the
// writers and the reader, built on the public calls alone (fork, calibrate,
// merge, reset).
//
// The phaser. The recorder's `phase` (0 or 1) names the live replica of every
// writer; only the reader changes it. Each writer has a section counter on a
// cache line of its own, changed by that writer only: odd while a section is
// open. A writer opens a section by storing the odd count and then reading
// the phase; the reader flips the phase and then reads each counter. Both
// pairs are sequentially consistent, so of the two orders only these exist:
// either the writer read the new phase (its section is on the new replica),
// or the reader sees the section open (odd) and waits until the counter
// moves on, which the writer's release store at the end of the section does.
// Reading a counter that has moved on (acquire) makes everything the writer
// recorded in the section visible to the reader; flipping the phase (a
// release) makes the reset and calibration of a replica visible to the writer
// that gets it next. The writer's side has no loop and no read-modify-write:
// on x86 a section costs one exchange and one plain store, besides loads.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

#include "tallix/tallix.h"
#include "utils/c_api.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

struct instance_deleter {
    void operator()(tallix* t) const noexcept { tallix_free(t); }
};
using instance_ptr = std::unique_ptr<tallix, instance_deleter>;

// Cache-line size: every writer's counter on a line of its own, so writers
// do not slow one another down.
constexpr std::size_t kLine = 64;

struct alignas(kLine) writer_slot {
    std::atomic<std::uint64_t> sections{0};  // sections opened + closed: odd while one is open
    instance_ptr replica[2];
};

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// Waits until a section that the reader saw open (count `open`) has ended.
void wait_for_section(const writer_slot& w, std::uint64_t open) noexcept {
    for (unsigned spins = 0; w.sections.load(std::memory_order_acquire) == open; ++spins) {
        if (spins < 128)
            cpu_relax();
        else
            std::this_thread::yield();
    }
}

}  // namespace

struct tallix_recorder {
    const tallix* master = nullptr;
    std::size_t n_writers = 0;
    std::unique_ptr<writer_slot[]> writers;
    alignas(kLine) std::atomic<std::uint32_t> phase{0};  // the live replica of every writer
    alignas(kLine) std::atomic<bool> swapping{false};    // a swap is running

    bool owns(const tallix* t) const noexcept {
        for (std::size_t i = 0; i < n_writers; ++i)
            if (writers[i].replica[0].get() == t || writers[i].replica[1].get() == t) return true;
        return false;
    }
};

namespace {

// Calibrated at once: a fork has all cube versions 0, and its first
// calibration would otherwise replace every cube of a reused slot.
instance_ptr make_replica(const tallix* master) {
    instance_ptr r(tallix_fork(master));
    if (r && tallix_calibrate(master, r.get()) != TX_OK) r.reset();
    return r;
}

std::unique_ptr<tallix_recorder> recorder_new(const tallix* master, std::size_t n_writers) {
    auto r = std::make_unique<tallix_recorder>();
    r->master = master;
    r->writers = std::make_unique<writer_slot[]>(n_writers);
    r->n_writers = n_writers;
    for (std::size_t i = 0; i < n_writers; ++i)
        for (instance_ptr& replica : r->writers[i].replica) {
            replica = make_replica(master);
            if (!replica) return nullptr;
        }
    return r;
}

// TX_ERR_FAILED (something lost to memory) outweighs TX_ERR_INVALID_PARAM
// (something the aggregate could not take).
int worse(int a, int b) noexcept {
    if (a == TX_ERR_FAILED || b == TX_ERR_FAILED) return TX_ERR_FAILED;
    return a != TX_OK ? a : b;
}

int recorder_swap(tallix_recorder& r, tallix* aggregate) noexcept {
    int result = TX_OK;
    const std::uint32_t retired = r.phase.load(std::memory_order_relaxed);  // the reader's own value
    const std::uint32_t next = retired ^ 1u;
    // Nobody writes the replicas about to go live: every section on them
    // ended before the previous swap returned.
    for (std::size_t i = 0; i < r.n_writers; ++i)
        if (tallix_calibrate(r.master, r.writers[i].replica[next].get()) != TX_OK) result = TX_ERR_FAILED;
    r.phase.store(next, std::memory_order_seq_cst);
    for (std::size_t i = 0; i < r.n_writers; ++i) {
        writer_slot& w = r.writers[i];
        const std::uint64_t s = w.sections.load(std::memory_order_seq_cst);
        if (s & 1u) wait_for_section(w, s);
        tallix* old = w.replica[retired].get();
        const int rc = tallix_merge(aggregate, old);
        // Merged once, whatever the merge returned: a failed merge has merged
        // an unknown part, which a second merge would count twice.
        tallix_reset(old);
        result = worse(result, rc);
    }
    return result;
}

}  // namespace

TX_API tallix_recorder* tallix_recorder_new(const tallix* master, size_t n_writers) {
    if (master == nullptr || n_writers == 0 || n_writers > PTRDIFF_MAX / sizeof(writer_slot)) return nullptr;
    return tx::c_guard<tallix_recorder*>(nullptr, [&] { return recorder_new(master, n_writers).release(); });
}

TX_API void tallix_recorder_free(tallix_recorder* recorder) {
    std::unique_ptr<tallix_recorder> r(recorder);
}

TX_API size_t tallix_recorder_writers(const tallix_recorder* recorder) {
    return recorder != nullptr ? recorder->n_writers : 0;
}

TX_API tallix* tallix_recorder_writer_begin(tallix_recorder* recorder, size_t writer) {
    if (recorder == nullptr || writer >= recorder->n_writers) return nullptr;
    writer_slot& w = recorder->writers[writer];
    const std::uint64_t s = w.sections.load(std::memory_order_relaxed);  // this writer's own count
    if (s & 1u) return nullptr;
    w.sections.store(s + 1, std::memory_order_seq_cst);
    return w.replica[recorder->phase.load(std::memory_order_seq_cst)].get();
}

TX_API int tallix_recorder_writer_end(tallix_recorder* recorder, size_t writer) {
    if (recorder == nullptr) return TX_ERR_NULL_HANDLE;
    if (writer >= recorder->n_writers) return TX_ERR_INVALID_PARAM;
    writer_slot& w = recorder->writers[writer];
    const std::uint64_t s = w.sections.load(std::memory_order_relaxed);
    if (!(s & 1u)) return TX_ERR_INVALID_PARAM;
    w.sections.store(s + 1, std::memory_order_release);
    return TX_OK;
}

TX_API int tallix_recorder_swap(tallix_recorder* recorder, tallix* aggregate) {
    if (recorder == nullptr || aggregate == nullptr) return TX_ERR_NULL_HANDLE;
    if (recorder->swapping.exchange(true, std::memory_order_acquire)) return TX_ERR_BUSY;
    int rc = TX_ERR_INVALID_PARAM;
    if (aggregate != recorder->master && !recorder->owns(aggregate)) rc = recorder_swap(*recorder, aggregate);
    recorder->swapping.store(false, std::memory_order_release);
    return rc;
}
