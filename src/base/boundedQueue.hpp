// boundedQueue: items handed from threads that make them to threads that use
// them, first in first out, with a bound on what waits in between. Every call
// is safe from any thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace chainflow {

template <class T>
class BoundedQueue {
public:
    // What one item counts against the capacity.
    using Weigh = std::function<std::size_t(const T& item)>;

    // At most `capacity` worth of items waits, each item counting as `weigh`
    // says (1 when not given). An empty queue takes any one item, however
    // heavy, so nothing is ever refused for its weight alone.
    explicit BoundedQueue(std::size_t capacity, Weigh weigh = {})
        : capacity_(capacity), weigh_(std::move(weigh)) {}
    BoundedQueue(const BoundedQueue&) = delete;
    BoundedQueue& operator=(const BoundedQueue&) = delete;

    // Adds `item` at the back, waiting while it would not fit. False, and the
    // item dropped, once stop() was called.
    bool push(T item) {
        const std::size_t weight = weightOf(item);
        std::unique_lock lock(mutex_);
        notFull_.wait(lock, [&] { return stopped_ || waiting_ == 0 || waiting_ + weight <= capacity_; });
        if (stopped_) return false;
        waiting_ += weight;
        items_.push_back(std::move(item));
        notEmpty_.notify_one();
        return true;
    }

    // The item at the front, waiting for one; none once close() was called
    // and every item before it was taken.
    std::optional<T> pop() { return take(/*wait=*/true); }
    // The item at the front, or none at once when there is none.
    std::optional<T> tryPop() { return take(/*wait=*/false); }

    // No more items come: pop() returns none once the queue is drained.
    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        notEmpty_.notify_all();
    }

    // No more items are taken: a push waiting for room returns, and later
    // pushes drop their items.
    void stop() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        notFull_.notify_all();
    }

private:
    std::size_t weightOf(const T& item) const { return weigh_ ? weigh_(item) : 1; }

    std::optional<T> take(bool wait) {
        std::unique_lock lock(mutex_);
        if (wait) notEmpty_.wait(lock, [&] { return !items_.empty() || closed_; });
        if (items_.empty()) return std::nullopt;
        std::optional<T> item(std::move(items_.front()));
        items_.pop_front();
        waiting_ -= weightOf(*item);
        notFull_.notify_all();
        return item;
    }

    const std::size_t capacity_;
    const Weigh weigh_;
    std::mutex mutex_;  // guards what follows
    std::condition_variable notFull_, notEmpty_;
    std::deque<T> items_;
    std::size_t waiting_ = 0;  // the weight of `items_`
    bool closed_ = false;
    bool stopped_ = false;
};

}  // namespace chainflow
