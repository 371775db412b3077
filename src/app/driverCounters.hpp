// driverCounters: the programs that use libmongoc run without its shared-memory
// performance counters.
#pragma once

namespace chainflow {

// libmongoc keeps performance counters in /dev/shm/mongoc-<pid> from the moment
// it is loaded. The file outlives a process ended from outside, and a later
// process that gets the same pid warns about it on standard error. Nothing here
// reads the counters, so the program starts itself once more with them turned
// off (MONGOC_DISABLE_SHM), and removes the file the first start made. Returns
// only when the counters are already off or the program cannot start again.
void startWithoutDriverCounters(char** argv);

}  // namespace chainflow
