// workPool: a fixed number of threads that run jobs from a queue of bounded
// length, so that what a server takes on stays within what it can hold.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace chainflow {

class WorkPool {
public:
    using Job = std::function<void()>;

    // Starts `threads` threads (at least one is asked for; those the system
    // cannot give are done without). `queueLimit` jobs may wait beyond the
    // ones running; 0: no limit. `onIdle`, when given, runs on a pool thread
    // each time the last running job ends with none waiting. `niceness` above
    // 0 lowers the threads' scheduling priority by that much, so that other
    // threads of the process get the processors first when all are busy.
    WorkPool(std::size_t threads, std::size_t queueLimit, Job onIdle = {}, int niceness = 0);
    // Lets the running jobs end, drops the waiting ones, joins the threads.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Queues `job`; false, and `job` dropped, when the queue is full. With no
    // thread at all the job runs on the calling thread.
    bool trySubmit(Job job);

    std::size_t threads() const { return workers_.size(); }
    // Jobs running and waiting, at this moment.
    std::size_t busy() const;

private:
    void work();

    const std::size_t queueLimit_;
    const Job onIdle_;
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<Job> waiting_;  // guarded by mutex_
    std::size_t running_ = 0;  // guarded by mutex_
    bool stopping_ = false;    // guarded by mutex_
    std::vector<std::thread> workers_;
};

}  // namespace chainflow
