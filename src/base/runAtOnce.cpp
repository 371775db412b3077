/*
 * Starts a thread for each job after the first, keeps jobs whose thread could not start, and joins
 * at the end.
 */
#include "base/runAtOnce.hpp"

#include <system_error>
#include <thread>

namespace chainflow {

void runAtOnce(const std::vector<std::function<void()>>& jobs) {
    std::vector<std::thread> threads;
    threads.reserve(jobs.size());
    std::vector<const std::function<void()>*> leftOver;
    for (std::size_t i = 1; i < jobs.size(); ++i) {
        try {
            threads.emplace_back(jobs[i]);
        } catch (const std::system_error&) {
            leftOver.push_back(&jobs[i]);
        }
    }
    if (!jobs.empty()) jobs[0]();
    // Run before the joins, so these overlap with threads still working.
    for (const auto* job : leftOver) (*job)();
    for (std::thread& t : threads) t.join();
}

}  // namespace chainflow
