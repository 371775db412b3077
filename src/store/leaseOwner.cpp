/*
 * Names a lease owner by host, process id and a random number, tests from such a name whether its
 * process has ended, and reads the clock for leases.
 */
#include "store/leaseOwner.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <random>

#include <fmt/format.h>

namespace chainflow {

namespace {

std::string hostName() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "unknown";
    return buf;
}

}  // namespace

std::string leaseOwnerName() {
    std::random_device random;
    return fmt::format("{}:{}:{:08x}", hostName(), ::getpid(), random());
}

bool leaseOwnerGone(const std::string& owner) {
    const std::string prefix = hostName() + ":";
    if (owner.rfind(prefix, 0) != 0) return false;
    const std::size_t colon = owner.find(':', prefix.size());
    const std::string pidText = owner.substr(prefix.size(), colon - prefix.size());
    char* end = nullptr;
    const long pid = std::strtol(pidText.c_str(), &end, 10);
    if (end == pidText.c_str() || pid <= 0) return false;
    // Signal 0 delivers nothing and only checks that the process exists. A refusal for lack of
    // permission means that it does, so ESRCH alone counts as gone.
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::int64_t leaseClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace chainflow
