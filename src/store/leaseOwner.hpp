// leaseOwner: the names that progress records with a lease (the fast walk's,
// the entity grouping's) give their owner, and the test that frees the lease
// of a process that is gone.
#pragma once

#include <cstdint>
#include <string>

namespace chainflow {

// This process's name as a lease owner: "host:pid:random", different for
// every call.
std::string leaseOwnerName();

// True when `owner` (a leaseOwnerName) names a process of this host that no
// longer runs; false for another host's and for any other text.
bool leaseOwnerGone(const std::string& owner);

// The system clock in milliseconds since 1970, as leases count their expiry.
std::int64_t leaseClockMs();

}  // namespace chainflow
