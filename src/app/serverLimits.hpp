// serverLimits: the connection limits of both servers and the API's work pools,
// as config.json sets them, and what the process needs to keep them.
#pragma once

#include "app/readConfig.hpp"
#include "api/apiServer.hpp"
#include "http/connection.hpp"

namespace chainflow {

// The limits from `settings`' three http keys: 0 means no limit, a negative
// value takes the default.
ConnectionLimits connectionLimits(const Config& settings);

// The sizes of the API's work pools the settings give.
ApiPools apiPools(const Config& settings);

// Raises the limit on open files to the most the system allows, so that the
// servers can hold the connections they are allowed.
void raiseOpenFileLimit();

// Blocks of 1 MiB and more are mapped on their own and unmapped when freed,
// so that the large buffers one thread makes and another frees (node
// answers, encoded batches, the driver's messages) do not leave their pages
// in the heaps.
void mapLargeBlocksApart();

// Sets the allocator to give large freed blocks back to the system.
void returnFreedMemory();

}  // namespace chainflow
