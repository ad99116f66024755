#pragma once

// Ordered parallel work: jobs are cut in order, done by any thread in any order, and taken by
// the calling thread strictly in the order they were cut.
//
//   every lane (lane 0 is the calling thread)            lane 0 alone, in order
//
//   claim:  [lock] produce(job k) [unlock]               job d done? --yes--> deliver(job d)
//   work:   work(job k, lane)    (reads, counts,            |                 d += 1, wake one
//           formats; any order)                             no                lane asleep for
//   done:   done[k % S] = 1, wake lane 0 if it              |                 room
//           sleeps for job k                                v
//                                                     claim and work a job itself; when none
//                                                     can be had, sleep until job d is done
//
//   within work, from job k to later ones (WorkHandoff, WorkLoan):
//
//     job k:    read ... publish "job k+1 begins here" ... count
//     job k+1:  read, lend the words ... await ... take the words back (or find them walked)
//               ... count
//     whoever publishes for job k+1 walks on through k+1's lent words and publishes for k+2,
//     and so on, so a lane that got no CPU after its read holds up no later job.
//
// There is no producer thread: whichever lane wants work cuts the next job itself, under one
// short lock, and does it at once, so a claimed job is always being worked on. Jobs live in a
// fixed pool of S slots (job k in slot k % S) and a job is claimed only while fewer than S
// are claimed and not yet delivered: memory is bounded by the pool, never by the input. The
// delivering lane never waits while there is work to do: it does jobs itself until the one it
// must deliver is done, so a starved worker holds up only the job it holds. A lane sleeps only
// when there is nothing to take, after a short spin; it is woken only when it really sleeps.

// This unit holds all the threads, locks and atomics of the tool; the stage's steps read as
// plain sequential code, and each job is touched by one thread at a time.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include <pthread.h>

class PipelineJob {
  public:
    virtual ~PipelineJob() = default;
};

class PipelineStage {
  public:
    virtual ~PipelineStage() = default;
    // One job of the pool, or null when memory runs out (the pool is then smaller).
    virtual PipelineJob* makeJob() = 0;
    // Room for lane `lane` (counted from 0, in order, before any thread starts); false when
    // memory runs out, and the run then has fewer lanes.
    virtual bool makeLane(unsigned lane) = 0;
    // In job order, one call at a time, on whichever lane claims the job: fills `job` with the
    // next piece of work; false when there is none left. Kept cheap: no reading of input.
    virtual bool produce(PipelineJob& job) = 0;
    // On `lane`, which no other thread uses meanwhile: does the job's work. It may wait for
    // what the work of an earlier job hands over (WorkHandoff), never for a later job.
    virtual void work(PipelineJob& job, unsigned lane) = 0;
    // Calling thread, in production order: takes the job's result. False stops the run: no
    // further job is delivered and no further job is claimed.
    virtual bool deliver(PipelineJob& job) = 0;
};

// The number of CPUs this process may run on, at least 1.
unsigned availableCpus();

// What "-threads N" asks for: 0 means every available CPU; anything above the larger of 256
// and the CPU count is taken as that bound.
unsigned workerCount(uint32_t requested);

// Runs `stage` to its end on `lanes` threads, the calling thread included. With 1 lane, or
// when no thread can be started, every step runs on the calling thread, one job at a time;
// threads that cannot be started are done without. The result is the same either way.
// Returns false when deliver() stopped the run.
bool runPipeline(PipelineStage& stage, unsigned lanes);

// Whether `bytes` more of address space can be had now, asked without touching the heap (a
// freed large block would make malloc keep later ones in its heap for good). Runs under a
// memory limit take only the lanes, jobs and threads that leave room for their work.
bool memoryLeft(size_t bytes);

// For tests: called on the lane that is about to work job `job` (counted from 0), so a test
// can hold one lane back. Null for none; set it only while no run is going on.
using PipelineHook = void (*)(void* context, unsigned lane, uint64_t job);
void setPipelineHook(PipelineHook hook, void* context);

// Something that one job's work lets later jobs' work wait for: set once, waited for by any
// number of lanes. A waiter spins briefly, then sleeps.
class WorkSignal {
  public:
    WorkSignal() = default;
    WorkSignal(const WorkSignal&) = delete;
    WorkSignal& operator=(const WorkSignal&) = delete;

    void set();
    bool isSet() const { return state_.load(std::memory_order_acquire) != 0; }
    void wait() const;

  private:
    mutable std::atomic<uint32_t> state_{0};
    mutable std::atomic<uint32_t> sleepers_{0};
};

// A value one job's work hands to later jobs' work. Several lanes may offer it (each computed it
// from the same input); the first offer is the one every await() returns, with everything the
// offering lane wrote before it.
template <typename T>
class WorkHandoff {
  public:
    // False when another offer came first.
    bool offer(const T& value) {
        if (!writer_.tryTake()) return false;
        value_ = value;
        signal_.set();
        return true;
    }
    const T& await() const {
        signal_.wait();
        return value_;
    }
    bool ready() const { return signal_.isSet(); }

  private:
    // The right to write the value, taken once.
    class Once {
      public:
        bool tryTake() { return !taken_.exchange(true, std::memory_order_acq_rel); }

      private:
        std::atomic<bool> taken_{false};
    };
    Once writer_;
    T value_{};
    WorkSignal signal_;
};

// Work on data one lane holds that another lane may do in its place, so that a holder that
// gets no CPU holds nobody up. The holder lends the data; a lane that comes by may borrow it,
// do the work and give it back; the holder then takes it back, and does the work itself when
// nobody borrowed it, else waits until the borrower has given it back before it reuses the
// data.
class WorkLoan {
  public:
    WorkLoan() = default;
    WorkLoan(const WorkLoan&) = delete;
    WorkLoan& operator=(const WorkLoan&) = delete;

    // Holder: the data may be borrowed from now on.
    void lend() { state_.store(kLent, std::memory_order_release); }
    // Any lane: true when it has the data, to do the work and give it back.
    bool borrow() {
        uint32_t lent = kLent;
        return state_.compare_exchange_strong(lent, kBorrowed, std::memory_order_acq_rel);
    }
    void giveBack();
    // Holder: true when nobody borrowed the data, so the work is the holder's; false when a
    // borrower has done it or is doing it, and the holder waits for it with awaitGiveBack().
    bool takeBack() {
        uint32_t lent = kLent;
        return state_.compare_exchange_strong(lent, kHeld, std::memory_order_acq_rel);
    }
    void awaitGiveBack() const;

  private:
    enum : uint32_t { kHeld, kLent, kBorrowed, kReturned };
    mutable std::atomic<uint32_t> state_{kHeld};
    mutable std::atomic<uint32_t> sleepers_{0};
};

// The lowest of the values lanes have reported (UINT32_MAX while none has).
class LowestMark {
  public:
    void lower(uint32_t value) {
        uint32_t seen = value_.load(std::memory_order_relaxed);
        while (value < seen && !value_.compare_exchange_weak(seen, value)) {
        }
    }
    uint32_t value() const { return value_.load(std::memory_order_relaxed); }

  private:
    std::atomic<uint32_t> value_{UINT32_MAX};
};

// Caps the input files open at once over all lanes, well under the process's descriptor
// limit whatever the number of lanes.
class OpenFileGate {
  public:
    // Room for a quarter of the descriptor limit, at most 256 and at least 1.
    OpenFileGate();
    explicit OpenFileGate(unsigned capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
    OpenFileGate(const OpenFileGate&) = delete;
    OpenFileGate& operator=(const OpenFileGate&) = delete;

    // Waits for room for one more open file and takes it.
    void enter();
    void leave();
    // After an open by a holder of room failed for want of descriptors: waits until another
    // holder leaves and returns true, so the open is tried again; false when no other holder
    // could give one back, and the failure stands. So whether an open succeeds does not depend
    // on how many lanes hold files.
    bool awaitOtherLeaving();
    // The same for an open by one who holds no room (a walk's listing), one caller at a time:
    // true at once when a holder has left since the last call, else waits for one to leave
    // and returns true; false when none holds room.
    bool awaitAnyLeaving();
    unsigned capacity() const { return capacity_; }

  private:
    const unsigned capacity_;
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned held_ = 0;
    uint64_t leaves_ = 0;
    uint64_t leavesSeen_ = 0;  // by awaitAnyLeaving
    unsigned waiting_ = 0;
};

// Totals that one thread finds and publishes once, for any thread to read after.
class PublishedTotals {
  public:
    void publish(uint64_t files, uint64_t bytes) {
        files_ = files;
        bytes_ = bytes;
        known_.store(true, std::memory_order_release);
    }
    bool known() const { return known_.load(std::memory_order_acquire); }
    // Once known().
    uint64_t files() const { return files_; }
    uint64_t bytes() const { return bytes_; }

  private:
    uint64_t files_ = 0;
    uint64_t bytes_ = 0;
    std::atomic<bool> known_{false};
};

// A task beside the run on a thread of its own, which it leaves when done or when asked to
// stop; stop() waits for it. Its thread holds off the ending signals, as the lanes do.
class SideTask {
  public:
    SideTask() = default;
    SideTask(const SideTask&) = delete;
    SideTask& operator=(const SideTask&) = delete;
    ~SideTask() { stop(); }

    // Runs task(context, *this) on a new thread; false when none could be started, and then
    // nothing runs. Once per SideTask.
    bool start(void (*task)(void* context, const SideTask& side), void* context);
    // For the task: true once stop() was called, so it should return.
    bool stopping() const { return stopping_.load(std::memory_order_relaxed); }
    // Asks the task to stop and waits until it has; nothing when it was never started.
    void stop();

  private:
    static void* threadMain(void* side);

    void (*task_)(void*, const SideTask&) = nullptr;
    void* context_ = nullptr;
    std::atomic<bool> stopping_{false};
    bool started_ = false;
    pthread_t thread_{};
};
