#include "app/run/work_pipeline.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

unsigned availableCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

unsigned workerCount(uint32_t requested) {
    const unsigned cpus = availableCpus();
    if (requested == 0) return cpus;
    const unsigned bound = std::max(256u, cpus);
    return requested > bound ? bound : requested;
}

namespace {

PipelineHook testHook = nullptr;
void* testHookContext = nullptr;

// The counting loops need little stack; a small fixed one keeps many threads cheap.
constexpr size_t kThreadStackBytes = 256 * 1024;
constexpr size_t kThreadHeadroom = 2 * kThreadStackBytes;
// Jobs in flight per lane: enough that the other lanes go on for a while when the lane that
// holds the next job in order gets no CPU, as on a busy machine at idle priority. A job in
// flight holds its report text, some tens of KiB.
constexpr unsigned kJobsPerLane = 8;
constexpr unsigned kExtraJobs = 2;
// Polls before a waiting lane sleeps, about 20 microseconds (a pause takes some 40 to 100 ns):
// the cost of one sleep and wake-up on a virtual machine, so a wait shorter than that costs no
// system call, and a longer one wastes little of a CPU that a preempted lane may need.
constexpr unsigned kSpins = 200;

// A lane runs well when it gets at least this share of a CPU; a probe spins this long.
constexpr double kWellShare = 0.5;
constexpr int64_t kProbeNs = 200 * 1000;

int64_t clockNs(clockid_t clock) {
    timespec now;
    clock_gettime(clock, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

// The share of a CPU this thread gets while it spins for `ns` of wall time.
double cpuShare(int64_t ns) {
    const int64_t wall = clockNs(CLOCK_MONOTONIC);
    const int64_t cpu = clockNs(CLOCK_THREAD_CPUTIME_ID);
    int64_t spent;
    do {
        spent = clockNs(CLOCK_MONOTONIC) - wall;
    } while (spent < ns);
    return static_cast<double>(clockNs(CLOCK_THREAD_CPUTIME_ID) - cpu) / static_cast<double>(spent);
}

void pause() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Wall time this thread has slept in waitWhile, so that a lane can tell the time it waited for
// a CPU from the time it waited for another lane.
thread_local int64_t sleptNs = 0;

// Returns once `value` differs from `seen`: spins briefly, then sleeps on it. `sleepers` counts
// the sleepers, so that a waker whose count shows none makes no system call.
void waitWhile(const std::atomic<uint32_t>& value, uint32_t seen, std::atomic<uint32_t>& sleepers) {
    for (unsigned i = 0; i < kSpins; ++i) {
        if (value.load(std::memory_order_acquire) != seen) return;
        pause();
    }
    // The sleeper counts itself before it looks again, the waker changes the value before it
    // looks at the count (both sequentially consistent): one of them sees the other.
    const int64_t asleep = clockNs(CLOCK_MONOTONIC);
    sleepers.fetch_add(1, std::memory_order_seq_cst);
    while (value.load(std::memory_order_seq_cst) == seen)
        value.wait(seen, std::memory_order_acquire);
    sleepers.fetch_sub(1, std::memory_order_relaxed);
    sleptNs += clockNs(CLOCK_MONOTONIC) - asleep;
}

// Changes `value` and wakes one sleeper on it (every sleeper with `all`), if there is any.
void wake(std::atomic<uint32_t>& value, const std::atomic<uint32_t>& sleepers, bool all) {
    value.fetch_add(1, std::memory_order_seq_cst);
    if (sleepers.load(std::memory_order_seq_cst) == 0) return;
    if (all) {
        value.notify_all();
    } else {
        value.notify_one();
    }
}

// Job k lives in slot k % slots. The claim lock covers produce() and the count of jobs cut;
// every other piece of shared state is one atomic.
class Pipeline {
  public:
    explicit Pipeline(PipelineStage& stage) : stage_(stage) {}

    // The pool, once the threads are started (so that it is made with what memory they leave);
    // until then they wait. An empty pool ends the run at once.
    void begin(std::vector<PipelineJob*> jobs) {
        jobs_ = std::move(jobs);
        done_.reset(new std::atomic<uint32_t>[jobs_.size()]);
        for (size_t i = 0; i < jobs_.size(); ++i)
            done_[i].store(0, std::memory_order_relaxed);
        if (jobs_.empty()) stop_.store(true, std::memory_order_release);
        begun_.set();
    }

    void workerLoop(unsigned lane) {
        begun_.wait();
        // Whether this lane got most of a CPU lately: on a busy machine, at idle priority, a
        // lane whose CPU a busier process holds would take a job and hold up its delivery for
        // as long as the scheduler leaves it waiting; such a lane takes none until it runs well.
        unsigned backOff = 0;
        while (cpuShare(kProbeNs) < kWellShare) {
            if (stop_.load(std::memory_order_acquire) || finishedSeen()) return;
            backOff = std::min(backOff + 1, 6u);
            usleep(1000u << backOff);
        }
        for (;;) {
            const uint32_t seen = room_.load(std::memory_order_acquire);
            uint64_t k;
            const Claim claim = claimJob(&k);
            if (claim == kGot) {
                const int64_t wall = clockNs(CLOCK_MONOTONIC);
                const int64_t cpu = clockNs(CLOCK_THREAD_CPUTIME_ID);
                const int64_t slept = sleptNs;
                runJob(k, lane);
                // Starved on that job: back off a while, longer each time in a row, so that a
                // starved lane takes few jobs.
                if (starved(wall, cpu, slept)) {
                    if (stop_.load(std::memory_order_acquire)) return;
                    backOff = std::min(backOff + 1, 6u);
                    usleep(1000u << backOff);
                } else {
                    backOff = 0;
                }
            } else if (claim == kOver) {
                return;
            } else {
                waitWhile(room_, seen, roomSleepers_);
            }
        }
    }

    // Lane 0: delivers in order, and works while the next job in order is not done.
    bool deliverLoop() {
        for (uint64_t d = 0;;) {
            const size_t slot = d % jobs_.size();
            std::atomic<uint32_t>& done = done_[slot];
            if (done.load(std::memory_order_acquire) != 0) {
                done.store(0, std::memory_order_relaxed);
                const bool ok = stage_.deliver(*jobs_[slot]);
                delivered_.store(++d, std::memory_order_release);
                if (!ok) {
                    stop();
                    return false;
                }
                // One slot is free: one claim can follow.
                wake(room_, roomSleepers_, false);
                continue;
            }
            uint64_t k;
            const Claim claim = claimJob(&k);
            if (claim == kGot) {
                const int64_t wall = clockNs(CLOCK_MONOTONIC);
                const int64_t cpu = clockNs(CLOCK_THREAD_CPUTIME_ID);
                const int64_t slept = sleptNs;
                runJob(k, 0);
                // Starved, this lane holds up every delivery, and the other lanes keep the CPUs
                // it could move to busy: a short sleep lets the scheduler place it anew, on a
                // CPU that only this process's lanes use.
                if (starved(wall, cpu, slept)) usleep(1000);
            } else if (claim == kOver && d == produced_.load(std::memory_order_acquire)) {
                return true;
            } else {
                // Nothing to claim, and nothing but job d can change that: wait for it alone.
                awaitDone(slot);
            }
        }
    }

    // Ends the run early, or tells the lanes that wait for room that none will come.
    void stop() {
        stop_.store(true, std::memory_order_release);
        wake(room_, roomSleepers_, true);
    }

  private:
    enum Claim { kGot, kFull, kOver };

    // Whether the job begun at `wall`, `cpu` and `slept` (the thread's sleeps so far) waited
    // for a CPU more than half its time; its sleeps for other lanes do not count.
    static bool starved(int64_t wall, int64_t cpu, int64_t slept) {
        const int64_t wallSpent = clockNs(CLOCK_MONOTONIC) - wall;
        const int64_t waited =
            wallSpent - (clockNs(CLOCK_THREAD_CPUTIME_ID) - cpu) - (sleptNs - slept);
        return waited * 2 > wallSpent;
    }

    bool finishedSeen() {
        std::lock_guard<std::mutex> lock(claimMutex_);
        return finished_;
    }

    Claim claimJob(uint64_t* k) {
        if (stop_.load(std::memory_order_acquire)) return kOver;
        std::lock_guard<std::mutex> lock(claimMutex_);
        if (finished_ || stop_.load(std::memory_order_relaxed)) return kOver;
        const uint64_t next = produced_.load(std::memory_order_relaxed);
        if (next - delivered_.load(std::memory_order_acquire) >= jobs_.size()) return kFull;
        if (!stage_.produce(*jobs_[next % jobs_.size()])) {
            finished_ = true;
            // Lanes asleep for room have nothing left to wait for.
            wake(room_, roomSleepers_, true);
            return kOver;
        }
        *k = next;
        produced_.store(next + 1, std::memory_order_release);
        return kGot;
    }

    void runJob(uint64_t k, unsigned lane) {
        if (testHook != nullptr) testHook(testHookContext, lane, k);
        const size_t slot = k % jobs_.size();
        stage_.work(*jobs_[slot], lane);
        done_[slot].store(1, std::memory_order_seq_cst);
        // The delivering lane sleeps only for the job it must deliver next.
        if (delivererWaits_.load(std::memory_order_seq_cst) == slot + 1) done_[slot].notify_one();
    }

    void awaitDone(size_t slot) {
        std::atomic<uint32_t>& done = done_[slot];
        for (unsigned i = 0; i < kSpins; ++i) {
            if (done.load(std::memory_order_acquire) != 0) return;
            pause();
        }
        // As in waitWhile: the flag is set before the worker looks for a sleeper, the sleeper
        // is known before the flag is looked at again.
        delivererWaits_.store(slot + 1, std::memory_order_seq_cst);
        while (done.load(std::memory_order_seq_cst) == 0)
            done.wait(0, std::memory_order_acquire);
        delivererWaits_.store(0, std::memory_order_relaxed);
    }

    PipelineStage& stage_;
    WorkSignal begun_;
    std::vector<PipelineJob*> jobs_;
    std::unique_ptr<std::atomic<uint32_t>[]> done_;
    std::mutex claimMutex_;
    bool finished_ = false;  // under claimMutex_
    std::atomic<uint64_t> produced_{0};
    std::atomic<uint64_t> delivered_{0};
    std::atomic<bool> stop_{false};
    // Bumped on every delivery (room for a claim) and on the end; lanes without room sleep on it.
    alignas(64) std::atomic<uint32_t> room_{0};
    std::atomic<uint32_t> roomSleepers_{0};
    // The slot (plus one) whose job the delivering lane sleeps for; 0 while it does not sleep.
    alignas(64) std::atomic<size_t> delivererWaits_{0};
};

struct ThreadStart {
    Pipeline* pipeline;
    unsigned lane;
};

void* threadMain(void* argument) {
    const ThreadStart start = *static_cast<ThreadStart*>(argument);
    std::free(argument);
    start.pipeline->workerLoop(start.lane);
    return nullptr;
}

// New threads take over the creating thread's scheduling policy and nice value, so workers
// run at the idle priority the process has lowered itself to.
bool startThread(Pipeline& pipeline, unsigned lane, pthread_t& thread) {
    // malloc, not operator new: a failure returns null instead of unwinding.
    auto* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
    if (start == nullptr) return false;
    *start = ThreadStart{&pipeline, lane};
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        std::free(start);
        return false;
    }
    pthread_attr_setstacksize(&attributes, kThreadStackBytes);
    pthread_attr_setinheritsched(&attributes, PTHREAD_INHERIT_SCHED);
    const int result = pthread_create(&thread, &attributes, threadMain, start);
    pthread_attr_destroy(&attributes);
    if (result != 0) std::free(start);
    return result == 0;
}

}  // namespace

bool memoryLeft(size_t bytes) {
    void* room =
        mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) return false;
    munmap(room, bytes);
    return true;
}

void setPipelineHook(PipelineHook hook, void* context) {
    testHook = hook;
    testHookContext = context;
}

bool runPipeline(PipelineStage& stage, unsigned lanes) {
    assert(lanes >= 1);
    if (!stage.makeLane(0)) return false;
    Pipeline pipeline(stage);

    // Each further lane gets its room and its thread in turn, while memory lasts. The threads
    // wait for the pool, so a lane is made while none of them calls the stage.
    std::vector<pthread_t> threads;
    if (lanes > 1) {
        // The list grows with the threads that start, never by the count asked for: at the edge
        // of a memory limit, room for threads that are not had would be room the run lacks.
        // Signals that end the run go to the calling thread alone, where the handlers find the
        // output in a known state: the threads started here inherit a mask that holds them off.
        sigset_t every;
        sigset_t previous;
        sigfillset(&every);
        pthread_sigmask(SIG_BLOCK, &every, &previous);
        for (unsigned lane = 1; lane < lanes; ++lane) {
            if (!stage.makeLane(lane)) break;
            // A thread is worth starting only while memory is left for the stack and what every
            // lane allocates as it works; under a tight limit the run does with fewer.
            pthread_t thread;
            if (!memoryLeft(size_t{lane + 1} * kThreadHeadroom) ||
                !startThread(pipeline, lane, thread)) {
                break;
            }
            threads.push_back(thread);
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    const unsigned running = static_cast<unsigned>(threads.size()) + 1;
    std::vector<std::unique_ptr<PipelineJob>> pool;
    const unsigned wanted = running <= 1 ? 1 : running * kJobsPerLane + kExtraJobs;
    for (unsigned i = 0; i < wanted; ++i) {
        PipelineJob* job = stage.makeJob();
        if (job == nullptr) break;
        pool.emplace_back(job);
    }
    std::vector<PipelineJob*> jobs;
    for (auto& job : pool)
        jobs.push_back(job.get());
    pipeline.begin(std::move(jobs));
    // With no thread started, this lane does every job in turn.
    const bool ok = !pool.empty() && pipeline.deliverLoop();
    pipeline.stop();
    for (pthread_t thread : threads)
        pthread_join(thread, nullptr);
    return ok;
}

void WorkSignal::set() {
    state_.store(1, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) != 0) state_.notify_all();
}

void WorkSignal::wait() const {
    if (isSet()) return;
    waitWhile(state_, 0, sleepers_);
}

void WorkLoan::giveBack() {
    state_.store(kReturned, std::memory_order_seq_cst);
    if (sleepers_.load(std::memory_order_seq_cst) != 0) state_.notify_all();
}

void WorkLoan::awaitGiveBack() const {
    while (state_.load(std::memory_order_acquire) == kBorrowed)
        waitWhile(state_, kBorrowed, sleepers_);
}

OpenFileGate::OpenFileGate()
    : capacity_([] {
          rlimit limit;
          if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 256u;
          const rlim_t quarter = limit.rlim_cur / 4;
          return static_cast<unsigned>(std::clamp<rlim_t>(quarter, 1, 256));
      }()) {}

void OpenFileGate::enter() {
    std::unique_lock<std::mutex> lock(mutex_);
    if (held_ >= capacity_) {
        ++waiting_;
        changed_.wait(lock, [&] { return held_ < capacity_; });
        --waiting_;
    }
    ++held_;
}

void OpenFileGate::leave() {
    std::lock_guard<std::mutex> lock(mutex_);
    assert(held_ > 0);
    --held_;
    ++leaves_;
    if (waiting_ != 0) changed_.notify_all();
}

bool OpenFileGate::awaitOtherLeaving() {
    std::unique_lock<std::mutex> lock(mutex_);
    assert(held_ > 0);
    if (held_ <= 1) return false;
    const uint64_t seen = leaves_;
    ++waiting_;
    changed_.wait(lock, [&] { return leaves_ != seen; });
    --waiting_;
    return true;
}

bool OpenFileGate::awaitAnyLeaving() {
    std::unique_lock<std::mutex> lock(mutex_);
    // Holders that left between the failed open and now gave their descriptors back already.
    if (leaves_ != leavesSeen_) {
        leavesSeen_ = leaves_;
        return true;
    }
    if (held_ == 0) return false;
    ++waiting_;
    changed_.wait(lock, [&] { return leaves_ != leavesSeen_; });
    --waiting_;
    leavesSeen_ = leaves_;
    return true;
}

void* SideTask::threadMain(void* side) {
    auto& self = *static_cast<SideTask*>(side);
    self.task_(self.context_, self);
    return nullptr;
}

bool SideTask::start(void (*task)(void* context, const SideTask& side), void* context) {
    assert(!started_);
    task_ = task;
    context_ = context;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setstacksize(&attributes, kThreadStackBytes);
    sigset_t every;
    sigset_t previous;
    sigfillset(&every);
    pthread_sigmask(SIG_BLOCK, &every, &previous);
    started_ = pthread_create(&thread_, &attributes, threadMain, this) == 0;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    return started_;
}

void SideTask::stop() {
    if (!started_) return;
    stopping_.store(true, std::memory_order_relaxed);
    pthread_join(thread_, nullptr);
    started_ = false;
}
