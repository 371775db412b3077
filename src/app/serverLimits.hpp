// serverLimits: the connection limits of both servers, as config.json sets them.
#pragma once

#include "app/readConfig.hpp"
#include "http/connection.hpp"

namespace chainflow {

// The limits from `settings`' three http keys: 0 means no limit, a negative
// value takes the default.
ConnectionLimits connectionLimits(const Config& settings);

}  // namespace chainflow
