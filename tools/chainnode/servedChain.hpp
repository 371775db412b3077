// servedChain: the chain being served and the lock that lets it change while
// connections read it: any number of readers at once, or the one that changes it.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "chain.hpp"

class ServedChain {
public:
    explicit ServedChain(Chain chain) : chain_(std::move(chain)) {}
    ServedChain(const ServedChain&) = delete;
    ServedChain& operator=(const ServedChain&) = delete;

    // Runs `f(const Chain&)` while no change is under way; returns what it returns.
    template <class F>
    decltype(auto) read(F&& f) const {
        std::shared_lock lock(mutex_);
        return f(static_cast<const Chain&>(chain_));
    }

    // Runs `f(Chain&)` while nothing reads the chain.
    template <class F>
    decltype(auto) change(F&& f) {
        std::unique_lock lock(mutex_);
        return f(chain_);
    }

private:
    Chain chain_;
    mutable std::shared_mutex mutex_;
};
