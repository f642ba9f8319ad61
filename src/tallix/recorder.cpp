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
// that gets it next. The writer's side has no loop and no read-modify-write.
//
// The writer's store-then-load needs a full fence between the two, which on
// x86 is an exchange, a third of a counter increment. Where the kernel offers
// membarrier's private expedited command, the fence is asymmetric instead:
// the writer orders the two only against the compiler (a plain store and a
// plain load), and the reader, between flipping the phase and reading the
// counters, has the kernel run a full fence on every thread of the process
// that is running (a thread that is not running has passed one in the
// switch). Either the writer's fence point comes before its load of the
// phase and after the reader's flip, so it reads the new phase; or its store
// of the odd count precedes that fence point and the reader, reading after
// the membarrier returned, sees it. Where membarrier is missing (or the
// environment sets TALLIX_RECORDER_FENCE=full, for tests), both sides keep
// the sequentially consistent pair.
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
#if defined(__linux__)
#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif
#include <cstdlib>
#include <cstring>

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

// The asymmetric fence: registered once per process; false where the kernel
// lacks it (then every recorder keeps the full fence on both sides).
bool asymmetric_fence_ready() noexcept {
#if defined(__linux__) && defined(SYS_membarrier)
    static const bool ready = [] {
        const char* forced = std::getenv("TALLIX_RECORDER_FENCE");
        if (forced != nullptr && std::strcmp(forced, "full") == 0) return false;
        const long cmds = syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
        if (cmds < 0 || !(cmds & MEMBARRIER_CMD_PRIVATE_EXPEDITED) ||
            !(cmds & MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED))
            return false;
        return syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
    }();
    return ready;
#else
    return false;
#endif
}

// The reader's half of the asymmetric fence: false when the kernel refused,
// which registration rules out.
bool heavy_fence() noexcept {
#if defined(__linux__) && defined(SYS_membarrier)
    return syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) == 0;
#else
    return false;
#endif
}

}  // namespace

struct tallix_recorder {
    const tallix* master = nullptr;
    std::size_t n_writers = 0;
    std::unique_ptr<writer_slot[]> writers;
    bool asymmetric = false;  // the writers' fence is the compiler's (see above); fixed at creation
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
    r->asymmetric = asymmetric_fence_ready();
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
    if (r.asymmetric && !heavy_fence()) {
        // Not expected once registered; should it happen, the process-wide
        // command orders the writers the same way, only slower.
#if defined(__linux__) && defined(SYS_membarrier)
        syscall(SYS_membarrier, MEMBARRIER_CMD_GLOBAL, 0, 0);
#endif
    }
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
    if (recorder->asymmetric) {
        // Store, compiler fence, load: the reader's membarrier orders them.
        w.sections.store(s + 1, std::memory_order_relaxed);
        std::atomic_signal_fence(std::memory_order_seq_cst);
        return w.replica[recorder->phase.load(std::memory_order_acquire)].get();
    }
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
