// blockDate: block times as calendar parts and text in the process's local
// zone, as the records carry them.
#pragma once

#include <cstdint>
#include <string>

#include "store/models.hpp"

namespace chainflow {

// Year, month (1-12), day of month (1-31) and hour (0-23) of the instant
// `blockTime` seconds after the Unix epoch, in the local zone. Times outside
// the zone rules' range are split in UTC. Never fails.
DateModel decomposeDate(std::int64_t blockTime);

// That instant as "2009-01-03 18:15:05 +0000 UTC" in the local zone: date,
// time, UTC offset, zone abbreviation. Never fails.
std::string timeToDate(std::int64_t blockTime);

// The instant `blockTime` seconds after the epoch as a date-time; times beyond
// what a TimePoint holds (before 1678 or after 2262) are clamped to its ends.
TimePoint blockInstant(std::int64_t blockTime);

// The local hour of `blockTime` as two digits, "00" to "23": the key of its
// hour-of-day counter. Never fails.
std::string hourText(std::int64_t blockTime);

}  // namespace chainflow
