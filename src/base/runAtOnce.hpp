// runAtOnce: a handful of independent jobs run side by side.
#pragma once

#include <functional>
#include <vector>

namespace chainflow {

// Runs every job of `jobs` and returns when all are done: the first on the
// calling thread, the others each on a thread of its own. A job that gets no
// thread (the system has none to give) runs on the calling thread instead, so
// every job runs exactly once whatever the machine's state.
void runAtOnce(const std::vector<std::function<void()>>& jobs);

}  // namespace chainflow
