// options: docstore's command line.
#pragma once

#include <optional>
#include <string>

#include "journal.hpp"
#include "server.hpp"

namespace docstore {

struct Options {
    ListenConfig listen;
    std::optional<std::string> dbpath;  // none: in memory
    SyncMode sync = SyncMode::Batch;
    bool help = false;
};

// Parses `--bind A --port N --dbpath D --sync always|batch|none --maxConns N
// --maxIncomingMB N --idleSeconds N --messageSeconds N` (also
// `--name=value`). On error `message` says what is wrong and false is returned.
bool parseOptions(int argc, char** argv, Options& out, std::string& message);

std::string usage();

}  // namespace docstore
