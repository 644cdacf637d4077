#include "base/worker_pool.h"

#include <immintrin.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ekyr {

namespace {

using Clock = std::chrono::steady_clock;

// Bounds of the spin of a participant waiting for a running job, and of a
// worker waiting for the next call in a mode that spins.
constexpr int64_t kMinJobSpinNs = 5000;
constexpr int64_t kMaxJobSpinNs = 200000;
constexpr int64_t kMaxGapSpinNs = 1000000;
// A probe of a neighbouring mode (a burst of 4 calls, the first of them not
// counted) after 32 calls at first; each probe that loses doubles the
// interval, up to 1024 calls (half a minute of programme).
constexpr uint32_t kProbeBurst = 4;
constexpr uint32_t kFirstProbeInterval = 32;
constexpr uint32_t kLastProbeInterval = 1024;
// What the last pool of this process that ran many calls found: the probe
// interval it had reached while its workers did not pay (0 when they did).
// A new pool starts probing at that interval: on a machine where waking
// workers costs more than they save, short-lived pools (a stream per
// programme) then pay for few probes.
constexpr uint32_t kCallsToRemember = 256;
std::atomic<uint32_t> g_alone_interval{0};
// Samples of a mode before it is compared (one burst), and the span of the
// moving mean of its times.  A burst ends early when its mode took half as
// long again as the current one.
constexpr uint32_t kSamplesToCompare = kProbeBurst - 1;
constexpr uint32_t kMeanSamples = 8;
constexpr double kClearlySlower = 1.5;
// A mode that costs more must be this much faster; the processor time a
// call may cost beyond the calling thread's alone, as a share of the
// calling thread's time from one call to the next.
constexpr double kFasterBy = 0.97;
constexpr double kCpuAllowance = 0.25;

long futex(std::atomic<uint32_t>* word, int op, uint32_t value) noexcept {
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t));
    return syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op | FUTEX_PRIVATE_FLAG, value, nullptr, nullptr, 0);
}

int64_t nanoseconds(Clock::duration d) noexcept {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
}

// Spins until `ready()` or until `ns` nanoseconds have passed; true when
// ready.
template <typename Ready>
bool spin_until(Ready ready, int64_t ns) noexcept {
    if (ready()) return true;
    if (ns <= 0) return false;
    const Clock::time_point until = Clock::now() + std::chrono::nanoseconds(ns);
    for (;;) {
        for (int i = 0; i < 16; ++i) {
            _mm_pause();
            if (ready()) return true;
        }
        if (Clock::now() >= until) return false;
    }
}

// The cursor word: call number, job count, first-phase count, next job.
constexpr uint64_t pack(uint32_t call, uint32_t total, uint32_t split, uint32_t next) {
    return (static_cast<uint64_t>(call) << 32) | (total << 16) | (split << 8) | next;
}
constexpr uint32_t total_of(uint64_t v) {
    return static_cast<uint32_t>(v >> 16) & 0xff;
}
constexpr uint32_t split_of(uint64_t v) {
    return static_cast<uint32_t>(v >> 8) & 0xff;
}
constexpr uint32_t next_of(uint64_t v) {
    return static_cast<uint32_t>(v) & 0xff;
}

}  // namespace

void WorkerPool::take_down() noexcept {
    for (std::thread& t : workers_) {
        if (t.joinable()) t.join();
    }
    workers_.clear();
}

void WorkerPool::print_log() const noexcept {
    std::fprintf(stderr, "kyr pool of %u: %u workers%s chosen; wake %.1f us, gap between calls %.1f us\n",
                 participants(), choice_.workers, choice_.spin ? " spinning" : "", wake_cost_ns_ / 1e3, gap_ns_ / 1e3);
    for (unsigned k = 0; k < participants(); ++k) {
        for (int spin = 0; spin < 2; ++spin) {
            const Record& r = records_[k][spin];
            if (r.samples == 0) continue;
            std::fprintf(stderr, "  %u workers%s: %u calls, wall %.1f us, processor %.1f us\n", k,
                         spin != 0 ? " spinning" : "", r.samples, r.wall / 1e3, r.cpu / 1e3);
        }
    }
}

void WorkerPool::shutdown() noexcept {
    if (log_ && size_ > 1 && calls_ > 0) print_log();
    if (size_ > 1 && policy_ == Policy::adaptive && !start_failed_ && calls_ >= kCallsToRemember) {
        g_alone_interval.store(choice_.workers == 0 ? probe_interval_ : 0, std::memory_order_relaxed);
    }
    calls_ = 0;
    stop_workers();
}

void WorkerPool::stop_workers() noexcept {
    if (!workers_.empty()) {
        stop_.store(true, std::memory_order_seq_cst);
        wake_.fetch_add(1, std::memory_order_seq_cst);
        (void)futex(&wake_, FUTEX_WAKE, INT_MAX);
    }
    take_down();
    stop_.store(false, std::memory_order_relaxed);
    awake_.store(0, std::memory_order_relaxed);
}

void WorkerPool::configure(unsigned n) noexcept {
    shutdown();
    // What was learnt belongs to the old pool.
    for (auto& row : records_) {
        for (Record& r : row) r = Record{};
    }
    choice_ = Mode{};
    probe_interval_ = std::max(kFirstProbeInterval, g_alone_interval.load(std::memory_order_relaxed));
    since_probe_ = 0;
    probe_left_ = 0;
    probe_turn_ = 0;
    warming_ = false;
    last_end_ = Clock::time_point{};
    if (const char* p = std::getenv("KYR_POOL"); p != nullptr && std::strcmp(p, "all") == 0) policy_ = Policy::all;
    log_ = std::getenv("KYR_POOL_LOG") != nullptr;
    size_ = std::clamp(n, 1u, kMaxParticipants);
    start_failed_ = false;
}

bool WorkerPool::start_workers() noexcept {
    if (workers_.size() + 1 >= size_) return true;
    if (start_failed_) return false;
    try {
        workers_.reserve(size_ - 1);
        while (workers_.size() + 1 < size_) {
            awake_.fetch_add(1, std::memory_order_seq_cst);
            workers_.emplace_back([this] { worker_body(); });
        }
    } catch (...) {
        // The workers already started see the stop flag and leave; the
        // calls run on the calling thread alone from now on.
        stop_workers();
        start_failed_ = true;
        return false;
    }
    return true;
}

void WorkerPool::worker_body() noexcept {
    Clock::time_point stamp = Clock::now();
    for (;;) {
        const uint32_t seen = wake_.load(std::memory_order_seq_cst);
        if (stop_.load(std::memory_order_seq_cst)) return;
        take_jobs(false);
        if (const int64_t gap_spin = gap_spin_ns_.load(std::memory_order_relaxed); gap_spin > 0) {
            // Wait for the next call spinning: while the current one ends
            // (its last jobs run elsewhere), then about as long as calls
            // have been apart.
            const auto called = [&] { return wake_.load(std::memory_order_acquire) != seen; };
            (void)spin_until(
                [&] {
                    return called() ||
                           done_.load(std::memory_order_acquire) >= total_of(cursor_.load(std::memory_order_acquire));
                },
                job_spin_ns_.load(std::memory_order_relaxed));
            (void)spin_until(called, gap_spin);
        }
        const Clock::time_point now = Clock::now();
        worker_awake_ns_.fetch_add(nanoseconds(now - stamp), std::memory_order_relaxed);
        stamp = now;
        if (wake_.load(std::memory_order_seq_cst) != seen) continue;
        // Sleep until a call wakes this worker.  The calling thread bumps the
        // word before it looks for sleepers, and a sleeper is counted before
        // it looks at the word: one of the two sees the other.
        awake_.fetch_sub(1, std::memory_order_seq_cst);
        sleepers_.fetch_add(1, std::memory_order_seq_cst);
        while (wake_.load(std::memory_order_seq_cst) == seen) (void)futex(&wake_, FUTEX_WAIT, seen);
        sleepers_.fetch_sub(1, std::memory_order_seq_cst);
        awake_.fetch_add(1, std::memory_order_seq_cst);
        stamp = Clock::now();
        wake_another();
    }
}

void WorkerPool::wake_another() noexcept {
    if (awake_.load(std::memory_order_seq_cst) >= wanted_.load(std::memory_order_relaxed)) return;
    const uint64_t v = cursor_.load(std::memory_order_acquire);
    if (next_of(v) >= total_of(v)) return;
    if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
    const Clock::time_point t = Clock::now();
    if (futex(&wake_, FUTEX_WAKE, 1) > 0) {
        wake_ns_.fetch_add(nanoseconds(Clock::now() - t), std::memory_order_relaxed);
        wakes_.fetch_add(1, std::memory_order_relaxed);
    }
}

void WorkerPool::run_lead() noexcept {
    if (!lead_pending_) return;
    lead_pending_ = false;
    if (lead_ != nullptr) lead_(context_);
}

void WorkerPool::wait_done(uint32_t target) noexcept {
    if (spin_until([&] { return done_.load(std::memory_order_acquire) >= target; },
                   job_spin_ns_.load(std::memory_order_relaxed))) {
        return;
    }
    done_sleepers_.fetch_add(1, std::memory_order_seq_cst);
    for (;;) {
        const uint32_t d = done_.load(std::memory_order_seq_cst);
        if (d >= target) break;
        (void)futex(&done_, FUTEX_WAIT, d);
    }
    done_sleepers_.fetch_sub(1, std::memory_order_relaxed);
}

void WorkerPool::take_jobs(bool lead) noexcept {
    uint64_t v = cursor_.load(std::memory_order_acquire);
    for (;;) {
        const uint32_t next = next_of(v);
        const uint32_t split = split_of(v);
        if (lead && next >= split) run_lead();
        if (next >= total_of(v)) return;
        // Only a cursor of the current call can still have free jobs, and
        // the swap fails once the calling thread has published another.
        if (!cursor_.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
        if (next >= split) wait_done(split);
        functions_[next < split ? 0 : 1](context_, jobs_[next]);
        const uint32_t d = done_.fetch_add(1, std::memory_order_seq_cst) + 1;
        if ((d == split || d == total_of(v)) && done_sleepers_.load(std::memory_order_seq_cst) > 0) {
            (void)futex(&done_, FUTEX_WAKE, INT_MAX);
        }
        v = cursor_.load(std::memory_order_acquire);
    }
}

void WorkerPool::run_serial(void* context, const Phase& first, const Phase& second, void (*lead)(void*)) noexcept {
    spreading_ = false;
    for (uint32_t k = 0; k < first.count; ++k) first.function(context, first.jobs[k]);
    if (lead != nullptr) lead(context);
    for (uint32_t k = 0; k < second.count; ++k) second.function(context, second.jobs[k]);
}

void WorkerPool::run_parallel(void* context, const Phase& first, const Phase& second, void (*lead)(void*), uint32_t n0,
                              uint32_t n1, Mode mode) noexcept {
    const unsigned wanted = mode.workers;
    context_ = context;
    functions_[0] = first.function;
    functions_[1] = second.function;
    lead_ = lead;
    lead_pending_ = true;
    spreading_ = true;
    for (uint32_t k = 0; k < n0; ++k) jobs_[k] = first.jobs[k];
    for (uint32_t k = 0; k < n1; ++k) jobs_[n0 + k] = second.jobs[k];
    wanted_.store(wanted, std::memory_order_relaxed);
    gap_spin_ns_.store(mode.spin ? std::min(static_cast<int64_t>(2.0 * gap_ns_) + 2000, kMaxGapSpinNs) : 0,
                       std::memory_order_relaxed);
    done_.store(0, std::memory_order_relaxed);
    ++call_;
    cursor_.store(pack(call_, n0 + n1, n0, 0), std::memory_order_release);
    wake_.fetch_add(1, std::memory_order_seq_cst);
    // One wake here; each woken worker wakes the next (wake_another), so
    // the calling thread pays for one system call whatever the number.
    if (awake_.load(std::memory_order_seq_cst) < wanted && sleepers_.load(std::memory_order_seq_cst) > 0) {
        const Clock::time_point t = Clock::now();
        if (futex(&wake_, FUTEX_WAKE, 1) > 0) {
            wake_ns_.fetch_add(nanoseconds(Clock::now() - t), std::memory_order_relaxed);
            wakes_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    take_jobs(true);
    run_lead();
    wait_done(n0 + n1);
}

WorkerPool::Mode WorkerPool::next_mode() noexcept {
    if (policy_ == Policy::all) return Mode{participants() - 1, false};
    if (probe_left_ > 0) {
        --probe_left_;
        return probe_;
    }
    if (++since_probe_ < probe_interval_) return choice_;
    since_probe_ = 0;
    // The neighbours in turn: one worker more, the other way of waiting,
    // one worker less.
    const unsigned most = participants() - 1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const unsigned turn = probe_turn_;
        probe_turn_ = (probe_turn_ + 1) % 3;
        Mode m = choice_;
        if (turn == 0 && m.workers < most) {
            ++m.workers;
        } else if (turn == 1 && m.workers > 0) {
            m.spin = !m.spin;
        } else if (turn == 2 && m.workers > 0) {
            if (--m.workers == 0) m.spin = false;
        } else {
            continue;
        }
        probe_ = m;
        probe_left_ = kProbeBurst - 1;
        warming_ = true;
        return m;
    }
    return choice_;
}

bool WorkerPool::affordable(const Record& x) const noexcept {
    const Record& alone = records_[0][0];
    return alone.samples == 0 || x.cpu - alone.wall <= kCpuAllowance * (alone.wall + gap_ns_);
}

void WorkerPool::learn(Mode mode, double wall, double cpu) noexcept {
    if (!(mode == choice_) && warming_) {
        // The first call of a probe finds its workers cold.
        warming_ = false;
        return;
    }
    Record& r = record(mode);
    if (r.samples < UINT32_MAX) ++r.samples;
    if (r.samples == 1) {
        r.wall = wall;
        r.cpu = cpu;
    } else {
        // The mean of the first samples, then a moving mean.  A call that
        // lost its processor to other work for a while says little about
        // the mode: its weight is bounded.
        const double weight = 1.0 / std::min<double>(r.samples, kMeanSamples);
        r.wall += (std::min(wall, 3.0 * r.wall) - r.wall) * weight;
        r.cpu += (std::min(cpu, 3.0 * r.cpu) - r.cpu) * weight;
    }
    if (policy_ == Policy::all || mode == choice_) return;
    const Record& current = record(choice_);
    bool ended_early = false;
    if (probe_left_ > 0 && current.samples > 0 && wall > kClearlySlower * current.wall) {
        probe_left_ = 0;
        ended_early = true;
    }
    if (probe_left_ > 0 || (!ended_early && r.samples < kSamplesToCompare)) return;

    // More workers, or spinning, is the costlier mode.
    const bool costlier = mode.workers > choice_.workers || (mode.workers == choice_.workers && mode.spin);
    bool switch_to = false;
    if (costlier) {
        switch_to = r.wall < kFasterBy * current.wall && affordable(r);
    } else {
        // The cheaper mode is kept when it is about as fast, or when the
        // current one costs too much.
        switch_to = r.wall * kFasterBy <= current.wall || !affordable(current);
    }
    if (switch_to) {
        choice_ = mode;
        probe_interval_ = kFirstProbeInterval;
    } else {
        probe_interval_ = std::min(probe_interval_ * 2, kLastProbeInterval);
    }
}

void WorkerPool::run(void* context, const Phase& first, const Phase& second, void (*lead)(void* context)) noexcept {
    const uint32_t n0 = std::min(first.count, kMaxJobs);
    const uint32_t n1 = std::min(second.count, kMaxJobs - n0);
    const Phase a{first.function, first.jobs, n0};
    const Phase b{second.function, second.jobs, n1};
    if (size_ <= 1 || n0 + n1 <= 1) {
        run_serial(context, a, b, lead);
        return;
    }
    const Clock::time_point start = Clock::now();
    if (last_end_ != Clock::time_point{}) {
        // The time the calling thread spends between calls, with a bounded
        // weight for a long pause.
        const double gap = static_cast<double>(nanoseconds(start - last_end_));
        gap_ns_ += (std::min(gap, 3.0 * gap_ns_ + 10000.0) - gap_ns_) / 8.0;
    }
    job_spin_ns_.store(std::clamp(static_cast<int64_t>(wake_cost_ns_), kMinJobSpinNs, kMaxJobSpinNs),
                       std::memory_order_relaxed);

    Mode mode = next_mode();
    if (calls_ < UINT32_MAX) ++calls_;
    if (mode.workers > 0 && !start_workers()) {
        // No worker can be had: the calls stay on the calling thread.
        choice_ = Mode{};
        probe_left_ = 0;
        probe_interval_ = UINT32_MAX;
        mode = Mode{};
    }
    if (mode.workers == 0) {
        run_serial(context, a, b, lead);
    } else {
        run_parallel(context, a, b, lead, n0, n1, mode);
    }
    last_end_ = Clock::now();
    const double wall = static_cast<double>(nanoseconds(last_end_ - start));

    // Processor time of the call: the calling thread's wall time, the time
    // the workers were awake since the last call, and a context switch per
    // wake, taken as long as the wake itself.
    const int64_t awake = worker_awake_ns_.load(std::memory_order_relaxed);
    const int64_t wake_ns = wake_ns_.load(std::memory_order_relaxed);
    const uint32_t wakes = wakes_.load(std::memory_order_relaxed);
    const uint32_t new_wakes = wakes - wakes_seen_;
    if (new_wakes > 0) {
        const double per_wake = static_cast<double>(wake_ns - wake_ns_seen_) / new_wakes;
        wake_cost_ns_ += (std::min(per_wake, 3.0 * wake_cost_ns_) - wake_cost_ns_) / 8.0;
    }
    const double cpu = wall + static_cast<double>(awake - awake_seen_) + new_wakes * wake_cost_ns_;
    awake_seen_ = awake;
    wake_ns_seen_ = wake_ns;
    wakes_seen_ = wakes;
    learn(mode, wall, cpu);
}

void WorkerPool::run_phase(JobFunction function, void* context, const uint32_t* jobs, uint32_t count,
                           void (*lead)(void* context)) noexcept {
    run(context, Phase{function, jobs, std::min(count, kMaxParticipants)}, Phase{}, lead);
}

}  // namespace ekyr
