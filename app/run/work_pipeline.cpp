#include "app/run/work_pipeline.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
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

// The counting loops need little stack; a small fixed one keeps many threads cheap.
constexpr size_t kThreadStackBytes = 256 * 1024;
// Jobs in flight per worker: enough that workers never wait for the producer or the
// deliverer while one job of each is being handed over.
constexpr unsigned kJobsPerWorker = 2;
constexpr unsigned kExtraJobs = 2;

bool runSequentially(PipelineStage& stage, PipelineJob& job) {
    while (stage.produce(job)) {
        stage.work(job);
        if (!stage.deliver(job)) return false;
    }
    return true;
}

// Job k lives in slot k % slots; slots are handed out and given back in order, so three
// counters and a done flag per slot describe the whole state.
class Pipeline {
  public:
    Pipeline(PipelineStage& stage, std::vector<PipelineJob*> jobs)
        : stage_(stage), jobs_(std::move(jobs)), done_(jobs_.size(), 0) {}

    void producerLoop() {
        for (uint64_t k = 0;; ++k) {
            PipelineJob* job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                slotFree_.wait(lock, [&] { return stop_ || k - delivered_ < jobs_.size(); });
                if (stop_) break;
                job = jobs_[k % jobs_.size()];
            }
            const bool more = stage_.produce(*job);
            std::lock_guard<std::mutex> lock(mutex_);
            if (!more) {
                finished_ = true;
                jobReady_.notify_all();
                jobDone_.notify_all();
                break;
            }
            ++produced_;
            jobReady_.notify_one();
        }
    }

    void workerLoop() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            jobReady_.wait(lock, [&] { return stop_ || finished_ || claimed_ < produced_; });
            if (stop_ || claimed_ == produced_) return;  // stopped, or the end with nothing left
            const uint64_t k = claimed_++;
            PipelineJob* job = jobs_[k % jobs_.size()];
            lock.unlock();
            stage_.work(*job);
            lock.lock();
            done_[k % jobs_.size()] = 1;
            if (k == delivered_) jobDone_.notify_one();
        }
    }

    // The calling thread: delivers in order until everything produced is delivered.
    bool deliverLoop() {
        for (;;) {
            PipelineJob* job;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                const size_t slot = delivered_ % jobs_.size();
                jobDone_.wait(
                    lock, [&] { return done_[slot] || (finished_ && delivered_ == produced_); });
                if (!done_[slot]) return true;
                done_[slot] = 0;
                job = jobs_[slot];
            }
            const bool ok = stage_.deliver(*job);
            std::lock_guard<std::mutex> lock(mutex_);
            if (!ok) {
                stopLocked();
                return false;
            }
            ++delivered_;
            slotFree_.notify_one();
        }
    }

    void stop() {
        std::lock_guard<std::mutex> lock(mutex_);
        stopLocked();
    }

  private:
    void stopLocked() {
        stop_ = true;
        slotFree_.notify_all();
        jobReady_.notify_all();
        jobDone_.notify_all();
    }

    PipelineStage& stage_;
    std::vector<PipelineJob*> jobs_;
    std::mutex mutex_;
    std::condition_variable slotFree_;  // producer: a slot came back
    std::condition_variable jobReady_;  // workers: a job was produced, or the end
    std::condition_variable jobDone_;   // deliverer: the next job in order is done, or the end
    std::vector<char> done_;
    uint64_t produced_ = 0;
    uint64_t claimed_ = 0;
    uint64_t delivered_ = 0;
    bool finished_ = false;
    bool stop_ = false;
};

using ThreadBody = void (*)(Pipeline&);

struct ThreadStart {
    Pipeline* pipeline;
    ThreadBody body;
};

void* threadMain(void* argument) {
    const ThreadStart start = *static_cast<ThreadStart*>(argument);
    std::free(argument);
    start.body(*start.pipeline);
    return nullptr;
}

// New threads take over the creating thread's scheduling policy and nice value, so workers
// run at the idle priority the process has lowered itself to.
bool startThread(Pipeline& pipeline, ThreadBody body, pthread_t& thread) {
    // malloc, not operator new: a failure returns null instead of unwinding.
    auto* start = static_cast<ThreadStart*>(std::malloc(sizeof(ThreadStart)));
    if (start == nullptr) return false;
    *start = ThreadStart{&pipeline, body};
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

bool runPipeline(PipelineStage& stage, unsigned workers) {
    std::vector<std::unique_ptr<PipelineJob>> pool;
    const unsigned wanted = workers <= 1 ? 1 : workers * kJobsPerWorker + kExtraJobs;
    for (unsigned i = 0; i < wanted; ++i) {
        PipelineJob* job = stage.makeJob();
        if (job == nullptr) break;
        pool.emplace_back(job);
    }
    if (pool.empty()) return false;
    if (workers <= 1 || pool.size() < 2) return runSequentially(stage, *pool.front());

    std::vector<PipelineJob*> jobs;
    for (auto& job : pool)
        jobs.push_back(job.get());
    Pipeline pipeline(stage, jobs);
    std::vector<pthread_t> threads;
    threads.reserve(workers + 1);
    // Signals that end the run go to the calling thread alone, where the handlers find the
    // output in a known state: the threads started here inherit a mask that holds them off.
    sigset_t every;
    sigset_t previous;
    sigfillset(&every);
    pthread_sigmask(SIG_BLOCK, &every, &previous);
    const ThreadBody worker = [](Pipeline& p) { p.workerLoop(); };
    const ThreadBody producer = [](Pipeline& p) { p.producerLoop(); };
    for (unsigned i = 0; i < workers; ++i) {
        pthread_t thread;
        if (!startThread(pipeline, worker, thread)) break;
        threads.push_back(thread);
    }
    pthread_t producerThread;
    const bool started = !threads.empty() && startThread(pipeline, producer, producerThread);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (!started) {
        // Not even one worker and the producer: everything on this thread.
        pipeline.stop();
        for (pthread_t thread : threads)
            pthread_join(thread, nullptr);
        return runSequentially(stage, *pool.front());
    }
    threads.push_back(producerThread);
    const bool ok = pipeline.deliverLoop();
    pipeline.stop();
    for (pthread_t thread : threads)
        pthread_join(thread, nullptr);
    return ok;
}
