// chainflow: reads a Bitcoin-style chain from a node into MongoDB and serves
// analyses of it. `chainflow -explore` walks the chain first, then serves;
// `chainflow` alone serves what the database holds.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "exploreBlockchain.hpp"
#include "http/webServer.hpp"
#include "log.hpp"
#include "mongoOperations.hpp"
#include "nodeClient.hpp"
#include "readConfig.hpp"
#include "serverConfig.hpp"

namespace {

// Steps 6 to 13: the node connection, its accounts, the whole walk, the block count.
void exploreMode() {
    NodeClient client(NodeSettings{config.Host + ":" + config.Port, config.User, config.Pass});

    Accounts accounts = listAccounts(client);
    if (!accounts.error.ok()) logFatal(fmt::format("error listing accounts: {}", accounts.error.text));
    for (const auto& [name, units] : accounts.amounts) logLine(fmt::format("{}: {}", name, amountText(units)));

    blueLine("starting to explore blockchain");
    const auto start = std::chrono::steady_clock::now();
    explore(client, config.GenesisBlock);
    logPrintln("blockchain exploration finished, time:");
    logPrintln(std::chrono::steady_clock::now() - start);

    BlockCount blockCount = getBlockCount(client);
    if (!blockCount.error.ok()) logFatal(blockCount.error.text);
    logLine(fmt::format("Block count: {}", blockCount.count));
}

// libmongoc keeps performance counters in /dev/shm/mongoc-<pid> from the moment
// it is loaded. The file outlives a process ended from outside, as chainflow
// always is, and a later process that gets the same pid warns about it on
// standard error. chainflow reads no counters, so it starts itself once more
// with them turned off, and removes the file the first start made.
void startWithoutDriverCounters(char** argv) {
    if (std::getenv("MONGOC_DISABLE_SHM")) return;
    ::setenv("MONGOC_DISABLE_SHM", "1", 1);
    ::shm_unlink(("/mongoc-" + std::to_string(::getpid())).c_str());
    ::execv("/proc/self/exe", argv);
    // Where the program cannot be started again, it runs on with the counters.
}

}  // namespace

int main(int argc, char** argv) {
    startWithoutDriverCounters(argv);
    savelog();
    readConfig("config.json");
    const std::string defaultDatabase = getSession();
    openCollections(config.Mongodb.Database, defaultDatabase);
    ensureIndexes();

    if (argc > 1 && std::string_view(argv[1]) == "-explore") exploreMode();

    std::thread(webserver).detach();
    logPrintln("server running");
    logPrintln("port: ");
    logPrintln(config.Server.ServerPort);
    serveApi();
}
