#include "http/workPool.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <system_error>

namespace chainflow {

WorkPool::WorkPool(std::size_t threads, std::size_t queueLimit, Job onIdle, int niceness)
    : queueLimit_(queueLimit), onIdle_(std::move(onIdle)) {
    if (threads == 0) threads = 1;
    workers_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) {
        try {
            workers_.emplace_back([this, niceness] {
                // Linux gives each thread its own nice value.
                if (niceness > 0) (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), niceness);
                work();
            });
        } catch (const std::system_error&) {
            break;  // no more threads to be had: the pool runs on those it has
        }
    }
}

WorkPool::~WorkPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        waiting_.clear();
    }
    ready_.notify_all();
    for (std::thread& t : workers_) t.join();
}

bool WorkPool::trySubmit(Job job) {
    if (workers_.empty()) {
        job();
        return true;
    }
    {
        std::lock_guard lock(mutex_);
        if (queueLimit_ > 0 && waiting_.size() >= queueLimit_) return false;
        waiting_.push_back(std::move(job));
    }
    ready_.notify_one();
    return true;
}

std::size_t WorkPool::busy() const {
    std::lock_guard lock(mutex_);
    return running_ + waiting_.size();
}

void WorkPool::work() {
    std::unique_lock lock(mutex_);
    for (;;) {
        ready_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        if (stopping_) return;
        Job job = std::move(waiting_.front());
        waiting_.pop_front();
        ++running_;
        lock.unlock();
        try {
            job();
        } catch (...) {
            // A job's own failure ends that job only.
        }
        job = nullptr;  // what the job held is given back before the pool counts it done
        lock.lock();
        --running_;
        if (running_ == 0 && waiting_.empty() && onIdle_ && !stopping_) {
            lock.unlock();
            onIdle_();
            lock.lock();
        }
    }
}

}  // namespace chainflow
