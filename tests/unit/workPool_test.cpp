// Work pools: jobs run on the pool's threads, a full queue refuses, and the
// idle hook runs when the last job ends.
#include "http/workPool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <thread>

using namespace chainflow;

namespace {

TEST(WorkPool, RunsJobsOnItsOwnThreads) {
    // All fifty submissions must be accepted however slowly the threads take them, so a queue size
    // of 0 must not mean a queue without room.
    WorkPool pool(3, 0);
    EXPECT_EQ(pool.threads(), 3u);
    std::mutex m;
    std::set<std::thread::id> ran;
    std::atomic<int> done{0};
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(pool.trySubmit([&] {
            std::lock_guard lock(m);
            ran.insert(std::this_thread::get_id());
            // Counted after the insert, so once the main thread sees 50 it can read the set
            // without the lock.
            ++done;
        }));
    while (done < 50) std::this_thread::yield();
    // At most three, not exactly three: one quick thread may run many of the jobs.
    EXPECT_LE(ran.size(), 3u);
    EXPECT_EQ(ran.count(std::this_thread::get_id()), 0u);
}

TEST(WorkPool, AFullQueueRefusesAndTheIdleHookRunsOnceAllIsDone) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> idle{0};
    std::atomic<int> ran{0};
    {
        WorkPool pool(1, 2, [&] { ++idle; });
        auto blocked = [&] {
            released.wait();
            ++ran;
        };
        // Waiting for this proves the first job has left the queue. Without it, that job could
        // still fill one of the two places and a later submission would be refused too early.
        std::promise<void> started;
        ASSERT_TRUE(pool.trySubmit([&] {
            started.set_value();
            blocked();
        }));
        started.get_future().wait();           // running: the queue is empty again
        EXPECT_TRUE(pool.trySubmit(blocked));   // the first waiting
        EXPECT_TRUE(pool.trySubmit(blocked));   // the second waiting
        EXPECT_FALSE(pool.trySubmit(blocked));  // beyond the queue
        // One running and two waiting; the refused job is not counted.
        EXPECT_EQ(pool.busy(), 3u);
        EXPECT_EQ(idle, 0);
        release.set_value();
        while (idle == 0) std::this_thread::yield();
        EXPECT_EQ(ran, 3);
        EXPECT_EQ(pool.busy(), 0u);
        EXPECT_TRUE(pool.trySubmit([&] { ++ran; }));
        while (idle < 2) std::this_thread::yield();
    }
    EXPECT_EQ(ran, 4);
}

TEST(WorkPool, AJobThatThrowsEndsItselfOnly) {
    WorkPool pool(1, 0);
    std::promise<int> after;
    // An exception leaving a thread's function ends the whole process, so the pool has to catch
    // it. The only thread must then live on to run the second job.
    ASSERT_TRUE(pool.trySubmit([] { throw std::runtime_error("a job's own failure"); }));
    ASSERT_TRUE(pool.trySubmit([&] { after.set_value(7); }));
    EXPECT_EQ(after.get_future().get(), 7);
}

}  // namespace
