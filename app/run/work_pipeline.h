#pragma once

// Ordered parallel work: jobs are cut in order, done by any thread in any order, and taken by
// the calling thread strictly in the order they were cut.
//
//   feeder thread (when the run has more than one lane)
//
//   read:   readInput(slot i)  (lists, walks, look-ups; may block)  -> slot ring, wake the lanes
//           (and lane 0 when it sleeps for input); waits while every slot is unclaimed
//
//   every lane (lane 0 is the calling thread)            lane 0 alone, in order
//
//   claim:  [lock] produce(job k) [unlock]               job d done? --yes--> deliver(job d)
//           (takes a slot; none read yet: no claim)         |                 d += 1, wake one
//   work:   work(job k, lane)    (reads, counts,            no                lane asleep for
//           formats; any order)                             |                 room
//   done:   done[k % S] = 1, ring lane 0's bell if          v
//           it sleeps for job k                       claim and work a job itself; when none
//                                                     can be had, sleep until job d is done
//                                                     (or, input behind, until the feeder
//                                                     has read more)
//
//   within work, from job k to later ones (PieceChain, a ring of a link per job in flight):
//
//     job k:    read ... await "job k begins here" ... walk the lengths, publish "job k+1
//               begins here" ... count
//     job k+1:  read (side by side with job k's) ... await ... walk, publish ... count
//     the walk takes microseconds against the count's milliseconds, so the chain moves on
//     while the lanes count side by side.
//
// The input is read ahead by the feeder, outside every lock, so that a claim never waits on
// what the input reads and lane 0 delivers each finished job while the next name is still to
// come. Whichever lane wants work cuts the next job itself, under one short lock, and does it
// at once, so a claimed job is always being worked on. Jobs live in a fixed pool of S slots
// (job k in slot k % S) and a job is claimed only while fewer than S are claimed and not yet
// delivered: memory is bounded by the pool, never by the input. The delivering lane never
// waits while there is work to do: it does jobs itself until the one it must deliver is done,
// so a starved worker holds up only the job it holds. A lane sleeps only when there is nothing
// to take, after a short spin; it is woken only when it really sleeps.

// This unit holds all the threads, locks and atomics of the tool; the stage's steps read as
// plain sequential code, and each job is touched by one thread at a time.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include <pthread.h>

class PipelineJob {
  public:
    virtual ~PipelineJob() = default;
    // Its number in production order, counted from 0; set when it is claimed.
    uint64_t number = 0;
};

// The stage's input as produce() takes it: read ahead, in order, by the feeder (a thread of its
// own, or the claiming lane itself when the run has no thread for it).
class PipelineInput {
  public:
    enum Taken { kTaken, kNotYet, kEnd };
    // From produce() only: the slot of the next input, which the stage may read until its next
    // take; kNotYet while the feeder has not read it yet (the claim then waits for it).
    Taken take(unsigned* slot);

  private:
    friend class PipelineFeeder;
    PipelineInput() = default;
    class PipelineFeeder* feeder_ = nullptr;
};

class PipelineStage {
  public:
    virtual ~PipelineStage() = default;
    // One job of the pool, or null when memory runs out (the pool is then smaller).
    virtual PipelineJob* makeJob() = 0;
    // Buffers for lane `lane` (counted from 0, in order, before any thread starts); false when
    // memory runs out, and the run then has fewer lanes.
    virtual bool makeLane(unsigned lane) = 0;
    // Input read ahead of the claims: `slots` slots of it, taken through `input` from produce().
    // False (the default) for a stage that reads no input, or when memory runs out.
    virtual bool makeInputs(unsigned slots, PipelineInput* input) {
        (void)slots;
        (void)input;
        return false;
    }
    // On the feeder, one call at a time, in order and outside every lock: reads the next input
    // into slot `slot`; false at the end of the input. It may block on what it reads.
    virtual bool readInput(unsigned slot) {
        (void)slot;
        return false;
    }
    // In job order, one call at a time, on whichever lane claims the job: fills `job` with the
    // next piece of work. Kept cheap: no reading of input (that is readInput's); kWait while the
    // input it needs has not been read yet.
    enum Produced { kJob, kWait, kEnd };
    virtual Produced produce(PipelineJob& job) = 0;
    // Once the pool is made, before any claim: `jobs` jobs in flight at most.
    virtual void poolMade(unsigned jobs) { (void)jobs; }
    // On `lane`, which no other thread uses meanwhile: does the job's work. It may wait for
    // what the work of an earlier job hands over (PieceChain), never for a later job.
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

// Returns once `value` differs from `seen`: spins briefly, then sleeps; `sleepers` counts the
// sleepers, so that a waker whose count shows none makes no system call.
void awaitChangedValue(const std::atomic<uint32_t>& value, uint32_t seen,
                       std::atomic<uint32_t>& sleepers);

// Where each job of a chain begins, handed on from the job before it, over a ring of one link
// per job in flight (job k's in link k % size): the pool bounds the jobs claimed and not yet
// delivered to fewer than the ring holds, so a link is reused only once its last job is
// delivered, whatever the number of jobs in a chain.
template <typename Point>
class PieceChain {
  public:
    PieceChain() = default;
    PieceChain(const PieceChain&) = delete;
    PieceChain& operator=(const PieceChain&) = delete;

    // Links for `jobs` jobs in flight; false when memory runs out. Before any job is claimed.
    bool reset(unsigned jobs) {
        size_ = jobs + 1;
        links_.reset(new (std::nothrow) Link[size_]);
        return links_ != nullptr;
    }
    bool ready() const { return links_ != nullptr; }

    // Job `job` begins at `point`: told once, by the job before it.
    void publish(uint64_t job, const Point& point) {
        Link& link = links_[job % size_];
        link.point = point;
        link.published.store(tag(job), std::memory_order_seq_cst);
        if (link.sleepers.load(std::memory_order_seq_cst) != 0) link.published.notify_all();
    }
    const Point& await(uint64_t job) const {
        const Link& link = links_[job % size_];
        const uint32_t wanted = tag(job);
        for (uint32_t seen; (seen = link.published.load(std::memory_order_acquire)) != wanted;)
            awaitChangedValue(link.published, seen, link.sleepers);
        return link.point;
    }

  private:
    // Which use of its link a job is, never 0 (a link not yet used).
    uint32_t tag(uint64_t job) const { return static_cast<uint32_t>(job / size_) + 1; }

    struct Link {
        std::atomic<uint32_t> published{0};
        mutable std::atomic<uint32_t> sleepers{0};
        Point point{};
    };
    unsigned size_ = 1;
    std::unique_ptr<Link[]> links_;
};

// Caps the input files open at once over all lanes, well under the process's descriptor
// limit whatever the number of lanes, and decides what an open that fails for want of
// descriptors waits for: only a holder that can still close one, so no two holders ever wait
// for each other.
class OpenFileGate {
  public:
    // One holder's place in the gate, kept by the file it opens.
    struct Hold {
        enum State { kOut, kOpening, kGaveUp, kOpen };
        State state = kOut;
        // Every job of the file is claimed: once open, it closes without waiting for anything
        // the gate holds up.
        bool claimed = false;
        // Kept open until a job of it is delivered.
        bool kept = false;
        bool closable() const { return state == kOpen && claimed && !kept; }
        // The holders that had left when its open began: one that leaves later may have
        // closed the descriptor that open lacked.
        uint64_t leavesBefore = 0;
    };

    // Places for a quarter of the descriptor limit, at most 256 and at least 1.
    OpenFileGate();
    explicit OpenFileGate(unsigned capacity) : capacity_(capacity < 1 ? 1 : capacity) {}
    OpenFileGate(const OpenFileGate&) = delete;
    OpenFileGate& operator=(const OpenFileGate&) = delete;

    // Waits for a place for one more open file and takes it, to open the file.
    void enter(Hold& hold);
    // The open succeeded.
    void opened(Hold& hold);
    // Every job of the holder's file is claimed (before or after its open).
    void claimed(Hold& hold);
    // The file stays open until a job of it is delivered: no longer sure to close while an
    // earlier job waits.
    void keptForDelivery(Hold& hold);
    // Gives the place back (and with it the file's descriptor, closed by then).
    void leave(Hold& hold);
    // After the holder's open failed for want of descriptors: waits until another holder
    // leaves and returns true, so the open is tried again; false at once when no other holder
    // can give one back (none is opening, and none holds a file that is sure to close), and
    // the failure stands. So whether an open succeeds does not depend on how many lanes hold
    // files, and no set of holders can wait for each other.
    bool awaitOtherLeaving(Hold& hold);
    // The same for an open by one who holds no place (a walk's listing), one caller at a
    // time: true at once when a holder has left since the last call, else waits for one to
    // leave and returns true; false when none holds a place.
    bool awaitAnyLeaving();

  private:
    bool someoneCanClose() const { return opening_ != 0 || closable_ != 0; }

    const unsigned capacity_;
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned held_ = 0;
    unsigned opening_ = 0;   // holders in an open, not waiting
    unsigned closable_ = 0;  // holders with an open file whose jobs are all claimed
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
