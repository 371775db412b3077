#include "app/driverCounters.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace chainflow {

void startWithoutDriverCounters(char** argv) {
    if (std::getenv("MONGOC_DISABLE_SHM")) return;
    ::setenv("MONGOC_DISABLE_SHM", "1", 1);
    ::shm_unlink(("/mongoc-" + std::to_string(::getpid())).c_str());
    ::execv("/proc/self/exe", argv);
    // Where the program cannot be started again, it runs on with the counters.
}

}  // namespace chainflow
