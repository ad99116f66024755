// The ordered pipeline: deliveries in production order whatever the number of workers, a
// bounded pool, and a stop from the delivering side.

#include "app/run/work_pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

struct NumberJob : PipelineJob {
    uint64_t number = 0;
    uint64_t result = 0;
};

// Produces `count` numbered jobs whose work takes a varying time, so later jobs often finish
// before earlier ones.
class CountingStage : public PipelineStage {
  public:
    explicit CountingStage(uint64_t count, uint64_t stopAt = UINT64_MAX)
        : count_(count), stopAt_(stopAt) {}

    PipelineJob* makeJob() override {
        ++pool;
        return new NumberJob;
    }
    Produced produce(PipelineJob& job) override {
        if (produced == count_) return kEnd;
        static_cast<NumberJob&>(job).number = produced++;
        const uint64_t inFlight = produced - delivered.load();
        if (inFlight > maxInFlight) maxInFlight = inFlight;
        return kJob;
    }
    bool makeLane(unsigned) override { return true; }
    void work(PipelineJob& base, unsigned) override {
        auto& job = static_cast<NumberJob&>(base);
        uint64_t x = job.number;
        for (uint64_t i = 0; i < (job.number * 7919) % 5000; ++i)
            x = x * 6364136223846793005u + 1442695040888963407u;
        job.result = job.number * 3 + (x & 0);
        if (job.number > laterThan) ++laterDone;
    }
    bool deliver(PipelineJob& base) override {
        auto& job = static_cast<NumberJob&>(base);
        EXPECT_EQ(job.number, order.size());
        EXPECT_EQ(job.result, job.number * 3);
        order.push_back(job.number);
        delivered.store(order.size());
        return job.number + 1 < stopAt_;
    }

    // Jobs numbered above `laterThan` done so far.
    uint64_t laterThan = UINT64_MAX;
    std::atomic<uint64_t> laterDone{0};
    uint64_t pool = 0;
    uint64_t produced = 0;
    uint64_t maxInFlight = 0;
    std::atomic<uint64_t> delivered{0};
    std::vector<uint64_t> order;

  private:
    uint64_t count_;
    uint64_t stopAt_;
};

TEST(WorkPipeline, DeliversInProductionOrderForAnyWorkerCount) {
    for (unsigned workers : {1u, 2u, 3u, 16u}) {
        SCOPED_TRACE(workers);
        CountingStage stage(2000);
        EXPECT_TRUE(runPipeline(stage, workers));
        ASSERT_EQ(stage.order.size(), 2000u);
        // Memory is bounded by the pool, not by the number of jobs.
        EXPECT_LE(stage.maxInFlight, stage.pool);
        EXPECT_LE(stage.pool, workers * 8 + 2);
    }
}

TEST(WorkPipeline, EmptyInputAndAStopFromTheDeliverer) {
    for (unsigned workers : {1u, 4u}) {
        SCOPED_TRACE(workers);
        CountingStage none(0);
        EXPECT_TRUE(runPipeline(none, workers));
        EXPECT_TRUE(none.order.empty());

        CountingStage stopped(5000, 10);
        EXPECT_FALSE(runPipeline(stopped, workers));
        EXPECT_EQ(stopped.order.size(), 10u);
        // Production ends soon after the stop: at most a pool's worth more was cut.
        EXPECT_LE(stopped.produced, 10 + stopped.pool + 1);
    }
}

// The lane that takes job 20 is held back: the others (whichever the held one is, the
// delivering lane included) go on with the jobs after it meanwhile, and the order is kept.
TEST(WorkPipeline, AHeldBackLaneHoldsUpOnlyItsJob) {
    struct Held {
        static void hook(void* context, unsigned, uint64_t job) {
            auto& held = *static_cast<Held*>(context);
            if (job != 20) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            held.laterDone = held.stage->laterDone.load();
        }
        CountingStage* stage;
        uint64_t laterDone = 0;
    };
    CountingStage stage(3000);
    stage.laterThan = 20;
    Held held{&stage};
    setPipelineHook(&Held::hook, &held);
    EXPECT_TRUE(runPipeline(stage, 4));
    setPipelineHook(nullptr, nullptr);
    ASSERT_EQ(stage.order.size(), 3000u);
    EXPECT_GT(held.laterDone, 0u);
}

TEST(WorkPipeline, ThreadCountsFollowTheOption) {
    const unsigned cpus = availableCpus();
    EXPECT_GE(cpus, 1u);
    EXPECT_EQ(workerCount(0), cpus);
    EXPECT_EQ(workerCount(1), 1u);
    EXPECT_EQ(workerCount(3), 3u);
    const unsigned bound = cpus > 256 ? cpus : 256;
    EXPECT_EQ(workerCount(bound + 1), bound);
    EXPECT_EQ(workerCount(4294967295u), bound);  // "-1"
}

}  // namespace
