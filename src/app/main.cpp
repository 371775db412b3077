// chainflow: reads a Bitcoin-style chain from a node into MongoDB and serves
// analyses of it. `chainflow -explore` walks the chain first, then serves;
// `chainflow` alone serves what the database holds.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "api/apiServer.hpp"
#include "app/readConfig.hpp"
#include "app/serverLimits.hpp"
#include "app/webServer.hpp"
#include "base/log.hpp"
#include "chain/exploreBlockchain.hpp"
#include "chain/fastWalk.hpp"
#include "chain/nodeClient.hpp"
#include "store/chainStore.hpp"

namespace chainflow {
namespace {

FastWalkConfig fastWalkConfig(const FastWalkKeysConfig& keys) {
    FastWalkConfig c;
    auto take = [](std::int64_t given, std::int64_t& field) {
        if (given > 0) field = given;
    };
    take(keys.CacheMiB, c.cacheMiB);
    take(keys.BatchTransactions, c.batchTransactions);
    take(keys.FetchBlocks, c.fetchBlocks);
    take(keys.NodeConnections, c.nodeConnections);
    take(keys.RetrySeconds, c.retrySeconds);
    take(keys.Verbosity, c.verbosity);
    return c;
}

// The walk: the node connection, its accounts, the whole walk, the block count.
void exploreMode(const Config& config, const ChainStore& store) {
    NodeClient client(NodeSettings{config.Host + ":" + config.Port, config.User, config.Pass});

    const bool fast = config.WalkMode == "fast";
    if (!fast && !config.WalkMode.empty())
        logLine(fmt::format("config.json: walkMode \"{}\" is not known; the walk is the standard one", config.WalkMode));

    const Result<Accounts> accounts = listAccounts(client);
    // Nodes since 0.18 no longer have "listaccounts"; the fast walk goes on without it.
    if (!accounts.ok() && fast && accounts.error.text.rfind("-32601:", 0) == 0)
        logLine(fmt::format("the node does not list accounts ({}); walking on", accounts.error.text));
    else if (!accounts.ok())
        logFatal(fmt::format("error listing accounts: {}", accounts.error.text));
    for (const auto& [name, units] : accounts.value) logLine(fmt::format("{}: {}", name, amountText(units)));

    blueLine("starting to explore blockchain");
    const auto start = std::chrono::steady_clock::now();
    if (fast)
        exploreFast(NodeSettings{config.Host + ":" + config.Port, config.User, config.Pass}, store, config.GenesisBlock,
                    config.StartFromBlock, fastWalkConfig(config.FastWalk));
    else
        explore(client, store, config.GenesisBlock, config.StartFromBlock);
    logPrintln("blockchain exploration finished, time:");
    logPrintln(std::chrono::steady_clock::now() - start);

    const Result<std::int64_t> blockCount = getBlockCount(client);
    if (!blockCount.ok()) logFatal(blockCount.error.text);
    logLine(fmt::format("Block count: {}", blockCount.value));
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

[[noreturn]] void run(bool walk) {
    savelog();
    const Config config = readConfig("config.json");
    std::shared_ptr<const ChainStore> store = openChainStore(config.Mongodb.IP, config.Mongodb.Database);
    store->ensureIndexes();

    if (walk) exploreMode(config, *store);

    auto api = std::make_shared<const ApiContext>(
        ApiContext{.store = std::move(store),
                   .clients = {.allowed = config.Server.AllowedIPs, .blocked = config.Server.BlockedIPs}});
    auto router = std::make_shared<const Router>(NewRouter(std::move(api)));
    const ConnectionLimits limits = connectionLimits(config);
    std::thread(serveWeb, config.Server.WebServerPort, limits).detach();
    logPrintln("server running");
    logPrintln("port: ");
    logPrintln(config.Server.ServerPort);
    serveApi(config.Server.ServerPort, limits, std::move(router));
}

}  // namespace
}  // namespace chainflow

int main(int argc, char** argv) {
    chainflow::startWithoutDriverCounters(argv);
    chainflow::run(argc > 1 && std::string_view(argv[1]) == "-explore");
}
