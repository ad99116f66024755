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

}  // namespace

// Reads the stage's input ahead of the claims into a ring of slots: on a thread of its own,
// outside every lock, so that a claim never waits on what the input reads (a list coming down
// a pipe one name at a time); without that thread, the claiming lane reads it itself.
class PipelineFeeder {
  public:
    using Arrived = void (*)(void* context);
    PipelineFeeder(PipelineStage& stage, Arrived arrived, void* context)
        : stage_(stage), arrived_(arrived), context_(context) {
        input_.feeder_ = this;
    }

    PipelineInput& input() { return input_; }
    // Before any take: `slots` slots, read by a feeder thread when `threaded`.
    void begin(unsigned slots, bool threaded) {
        assert(slots >= 1 && (!threaded || slots >= 2));
        slots_ = slots;
        threaded_ = threaded;
    }
    // Once the feeder thread could not be started.
    void readInline() { threaded_ = false; }

    // Under the claim lock.
    PipelineInput::Taken take(unsigned* slot) {
        if (!threaded_) {
            if (ended_) return PipelineInput::kEnd;
            if (!stage_.readInput(0)) {
                ended_ = true;
                return PipelineInput::kEnd;
            }
            *slot = 0;
            return PipelineInput::kTaken;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        if (read_ == taken_) return ended_ ? PipelineInput::kEnd : PipelineInput::kNotYet;
        *slot = static_cast<unsigned>(taken_ % slots_);
        ++taken_;
        // The slot taken before this one is free again.
        changed_.notify_one();
        return PipelineInput::kTaken;
    }

    // The feeder thread: reads until the input ends or the run stops.
    void feed() {
        for (;;) {
            unsigned slot;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                // The slot last taken is the stage's until the next take.
                changed_.wait(lock, [&] { return stopped_ || inUse() < slots_; });
                if (stopped_) return;
                slot = static_cast<unsigned>(read_ % slots_);
            }
            const bool got = stage_.readInput(slot);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (got) {
                    ++read_;
                } else {
                    ended_ = true;
                }
            }
            arrived_(context_);
            if (!got) return;
        }
    }

    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }

  private:
    uint64_t inUse() const { return read_ - taken_ + (taken_ > 0 ? 1 : 0); }

    PipelineStage& stage_;
    const Arrived arrived_;
    void* const context_;
    PipelineInput input_;
    unsigned slots_ = 1;
    bool threaded_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Under mutex_ when threaded; the claiming lane's alone when not.
    uint64_t read_ = 0;
    uint64_t taken_ = 0;
    bool ended_ = false;
    bool stopped_ = false;
};

PipelineInput::Taken PipelineInput::take(unsigned* slot) {
    assert(feeder_ != nullptr);
    return feeder_->take(slot);
}

namespace {

// Job k lives in slot k % slots. The claim lock covers produce() and the count of jobs cut;
// every other piece of shared state is one atomic.
class Pipeline {
  public:
    explicit Pipeline(PipelineStage& stage) : stage_(stage), feeder_(stage, &inputArrived, this) {}

    PipelineFeeder& feeder() { return feeder_; }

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
                // No room, or no input yet: a delivery or the feeder wakes it.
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
            const uint32_t fedSeen = fed_.load(std::memory_order_seq_cst);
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
                // Nothing to claim, and nothing but job d (or, when the input is behind, the
                // next input) can change that: wait for it alone.
                awaitDone(slot, claim == kWait, fedSeen);
            }
        }
    }

    // Ends the run early, or tells the lanes that wait for room that none will come.
    void stop() {
        stop_.store(true, std::memory_order_release);
        feeder_.stop();
        wake(room_, roomSleepers_, true);
    }

  private:
    enum Claim { kGot, kFull, kWait, kOver };

    // On the feeder: an input was read, or the input ended. Lanes that found none wake for it.
    static void inputArrived(void* context) {
        auto& pipeline = *static_cast<Pipeline*>(context);
        pipeline.fed_.fetch_add(1, std::memory_order_seq_cst);
        wake(pipeline.room_, pipeline.roomSleepers_, true);
        if (pipeline.delivererWaits_.load(std::memory_order_seq_cst) != 0) pipeline.ring();
    }

    void ring() {
        bell_.fetch_add(1, std::memory_order_seq_cst);
        bell_.notify_one();
    }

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
        PipelineJob& job = *jobs_[next % jobs_.size()];
        job.number = next;
        const PipelineStage::Produced produced = stage_.produce(job);
        if (produced == PipelineStage::kWait) return kWait;
        if (produced == PipelineStage::kEnd) {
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
        if (delivererWaits_.load(std::memory_order_seq_cst) == slot + 1) ring();
    }

    // Until job `slot` is done, or with `orInput` until the feeder has read more than it had
    // read when `fedSeen` was taken.
    void awaitDone(size_t slot, bool orInput, uint32_t fedSeen) {
        std::atomic<uint32_t>& done = done_[slot];
        const auto over = [&] {
            return done.load(std::memory_order_seq_cst) != 0 ||
                   (orInput && fed_.load(std::memory_order_seq_cst) != fedSeen);
        };
        for (unsigned i = 0; i < kSpins; ++i) {
            if (over()) return;
            pause();
        }
        // As in waitWhile: the flag (or the input's count) is changed before the waker looks
        // for a sleeper, the sleeper is known before the flag is looked at again.
        delivererWaits_.store(slot + 1, std::memory_order_seq_cst);
        for (;;) {
            const uint32_t seen = bell_.load(std::memory_order_seq_cst);
            if (over()) break;
            bell_.wait(seen, std::memory_order_acquire);
        }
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
    // It sleeps on the bell, which a lane that finishes that job rings, and so does the feeder.
    alignas(64) std::atomic<size_t> delivererWaits_{0};
    std::atomic<uint32_t> bell_{0};
    // Bumped by the feeder on every input read and at the input's end.
    std::atomic<uint32_t> fed_{0};
    PipelineFeeder feeder_;
};

struct ThreadStart {
    Pipeline* pipeline;
    unsigned lane;  // kFeederLane for the feeder
};
constexpr unsigned kFeederLane = UINT32_MAX;

void* threadMain(void* argument) {
    const ThreadStart start = *static_cast<ThreadStart*>(argument);
    std::free(argument);
    if (start.lane == kFeederLane) {
        start.pipeline->feeder().feed();
    } else {
        start.pipeline->workerLoop(start.lane);
    }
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

void awaitChangedValue(const std::atomic<uint32_t>& value, uint32_t seen,
                       std::atomic<uint32_t>& sleepers) {
    waitWhile(value, seen, sleepers);
}

bool memoryLeft(size_t bytes) {
    void* space =
        mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (space == MAP_FAILED) return false;
    munmap(space, bytes);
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

    // Each further lane gets its buffers and its thread in turn, while memory lasts. The threads
    // wait for the pool, so a lane is made while none of them calls the stage.
    std::vector<pthread_t> threads;
    sigset_t every;
    sigset_t previous;
    sigfillset(&every);
    if (lanes > 1) {
        // The list grows with the threads that start, never by the count asked for: at the edge
        // of a memory limit, room for threads that are not had would be room the run lacks.
        // Signals that end the run go to the calling thread alone, where the handlers find the
        // output in a known state: the threads started here inherit a mask that holds them off.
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
    // The input is read ahead by a thread of its own when the run has lanes beside this one;
    // a slot for every job in flight keeps each lane fed.
    const bool feederWanted = running > 1 && !pool.empty();
    const unsigned slots = feederWanted ? static_cast<unsigned>(pool.size()) : 1;
    bool feederStarted = false;
    pthread_t feederThread;
    if (stage.makeInputs(slots, &pipeline.feeder().input())) {
        pipeline.feeder().begin(slots, feederWanted);
        if (feederWanted) {
            pthread_sigmask(SIG_BLOCK, &every, &previous);
            feederStarted = memoryLeft(size_t{running + 1} * kThreadHeadroom) &&
                            startThread(pipeline, kFeederLane, feederThread);
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            if (!feederStarted) pipeline.feeder().readInline();
        }
    }
    if (!pool.empty()) stage.poolMade(static_cast<unsigned>(pool.size()));
    pipeline.begin(std::move(jobs));
    // With no thread started, this lane does every job in turn.
    const bool ok = !pool.empty() && pipeline.deliverLoop();
    pipeline.stop();
    for (pthread_t thread : threads)
        pthread_join(thread, nullptr);
    // After a stop, the feeder ends once the read it is in returns.
    if (feederStarted) pthread_join(feederThread, nullptr);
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

OpenFileGate::OpenFileGate()
    : capacity_([] {
          rlimit limit;
          if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 256u;
          const rlim_t quarter = limit.rlim_cur / 4;
          return static_cast<unsigned>(std::clamp<rlim_t>(quarter, 1, 256));
      }()) {}

void OpenFileGate::enter(Hold& hold) {
    assert(hold.state == Hold::kOut);
    std::unique_lock<std::mutex> lock(mutex_);
    if (held_ >= capacity_) {
        ++waiting_;
        changed_.wait(lock, [&] { return held_ < capacity_; });
        --waiting_;
    }
    ++held_;
    ++opening_;
    hold.state = Hold::kOpening;
    hold.leavesBefore = leaves_;
}

void OpenFileGate::opened(Hold& hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    assert(hold.state == Hold::kOpening);
    --opening_;
    hold.state = Hold::kOpen;
    if (hold.closable()) ++closable_;
    if (waiting_ != 0) changed_.notify_all();
}

void OpenFileGate::claimed(Hold& hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (hold.claimed) return;
    hold.claimed = true;
    if (hold.closable()) {
        ++closable_;
        if (waiting_ != 0) changed_.notify_all();
    }
}

void OpenFileGate::keptForDelivery(Hold& hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (hold.kept) return;
    const bool was = hold.closable();
    hold.kept = true;
    if (was) {
        --closable_;
        // One that waits on it looks again.
        if (waiting_ != 0) changed_.notify_all();
    }
}

void OpenFileGate::leave(Hold& hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    assert(held_ > 0 && hold.state != Hold::kOut);
    if (hold.state == Hold::kOpening) --opening_;
    if (hold.closable()) --closable_;
    hold.state = Hold::kOut;
    --held_;
    ++leaves_;
    if (waiting_ != 0) changed_.notify_all();
}

bool OpenFileGate::awaitOtherLeaving(Hold& hold) {
    std::unique_lock<std::mutex> lock(mutex_);
    assert(hold.state == Hold::kOpening);
    // Waiting, this holder can close nothing: one that waits on it looks again.
    --opening_;
    hold.state = Hold::kGaveUp;
    if (waiting_ != 0) changed_.notify_all();
    const uint64_t seen = hold.leavesBefore;
    ++waiting_;
    changed_.wait(lock, [&] { return leaves_ != seen || !someoneCanClose(); });
    --waiting_;
    if (leaves_ == seen) return false;
    ++opening_;
    hold.state = Hold::kOpening;
    hold.leavesBefore = leaves_;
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
