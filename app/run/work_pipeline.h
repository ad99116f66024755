#pragma once

// Ordered parallel work: one thread cuts the input into jobs, worker threads do them in any
// order, and the calling thread takes each finished job strictly in the order it was cut.
//
//   producer thread     workers (any order)     calling thread (in order)
//   produce(job 0) ---> work(job 0) ----------> deliver(job 0)
//   produce(job 1) ---> work(job 1) ---+
//   produce(job 2) ---> work(job 2) ---+------> deliver(job 1), deliver(job 2)
//
// Jobs come from a fixed pool made before the first one is cut: when every job is in flight
// the producer waits for one to be delivered, so memory is bounded by the pool, never by the
// input. This unit holds all the locking; the stage's three steps read as plain sequential
// code, and each job is touched by one thread at a time.

#include <cstdint>

class PipelineJob {
  public:
    virtual ~PipelineJob() = default;
};

class PipelineStage {
  public:
    virtual ~PipelineStage() = default;
    // One job of the pool, or null when memory runs out (the pool is then smaller).
    virtual PipelineJob* makeJob() = 0;
    // Producer: fills `job` with the next piece of work; false when there is none left.
    virtual bool produce(PipelineJob& job) = 0;
    // Any worker: does the job's work. Must not touch anything another job's work touches.
    virtual void work(PipelineJob& job) = 0;
    // Calling thread, in production order: takes the job's result. False stops the run: no
    // further job is delivered and production ends as soon as it notices.
    virtual bool deliver(PipelineJob& job) = 0;
};

// The number of CPUs this process may run on, at least 1.
unsigned availableCpus();

// What "-threads N" asks for: 0 means every available CPU; anything above the larger of 256
// and the CPU count is taken as that bound.
unsigned workerCount(uint32_t requested);

// Runs `stage` to its end with `workers` counting threads besides the producer and the
// calling thread. With 1 worker, or when no thread can be started, every step runs on the
// calling thread, one job at a time; threads that cannot be started are done without. The
// result is the same either way. Returns false when deliver() stopped the run.
bool runPipeline(PipelineStage& stage, unsigned workers);
