// chainflow: reads a Bitcoin-style chain from a node into MongoDB and serves
// analyses of it. `chainflow -explore` walks the chain first, then serves;
// `chainflow` alone serves what the database holds.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "api/apiServer.hpp"
#include "app/driverCounters.hpp"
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
    const NodeSettings node{config.Host + ":" + config.Port, config.User, config.Pass,
                            std::chrono::seconds(config.NodeTimeoutSeconds)};
    NodeClient client(node);

    const bool fast = config.WalkMode == "fast";
    if (!fast && !config.WalkMode.empty())
        logLine(fmt::format("config.json: walkMode \"{}\" is not known; the walk is the standard one", config.WalkMode));

    // Nodes since version 0.18 offer no account list. One that says so was
    // reached and took the credentials, which is what this call is here to show.
    const Result<Accounts> accounts = listAccounts(client);
    if (accounts.error.kind == ErrorKind::MethodNotFound)
        logLine("the node offers no account list (listaccounts: method not found); going on");
    else if (!accounts.ok())
        logFatal(fmt::format("error listing accounts: {}", accounts.error.text));
    for (const auto& [name, units] : accounts.value) logLine(fmt::format("{}: {}", name, amountText(units)));

    blueLine("starting to explore blockchain");
    const auto start = std::chrono::steady_clock::now();
    if (fast)
        exploreFast(node, store, config.GenesisBlock, config.StartFromBlock, fastWalkConfig(config.FastWalk));
    else
        explore(client, store, config.GenesisBlock, config.StartFromBlock);
    logPrintln("blockchain exploration finished, time:");
    logPrintln(std::chrono::steady_clock::now() - start);

    const Result<std::int64_t> blockCount = getBlockCount(client);
    if (!blockCount.ok()) logFatal(blockCount.error.text);
    logLine(fmt::format("Block count: {}", blockCount.value));
}

enum class RunMode { Explore, ServeOnly };

[[noreturn]] void run(RunMode mode) {
    raiseOpenFileLimit();
    savelog();
    const Config config = readConfig("config.json");
    std::shared_ptr<const ChainStore> store = openChainStore(config.Mongodb.IP, config.Mongodb.Database);
    store->ensureIndexes();

    if (mode == RunMode::Explore) exploreMode(config, *store);

    auto api = std::make_shared<const ApiContext>(
        ApiContext{.store = std::move(store),
                   .clients = {.allowed = config.Server.AllowedIPs, .blocked = config.Server.BlockedIPs},
                   .maxTreeEdges = config.MaxTreeEdges,
                   .network = networkOfGenesis(config.GenesisBlock)});
    auto router = std::make_shared<const Router>(NewRouter(std::move(api)));
    const ConnectionLimits limits = connectionLimits(config);
    returnFreedMemory();  // from here on the process serves: what a request freed goes back
    std::thread(serveWeb, config.Server.WebServerPort, limits).detach();
    logPrintln("server running");
    logPrintln("port: ");
    logPrintln(config.Server.ServerPort);
    serveApi(config.Server.ServerPort, limits, std::move(router), apiPools(config));
}

}  // namespace
}  // namespace chainflow

int main(int argc, char** argv) {
    chainflow::startWithoutDriverCounters(argv);
    using chainflow::RunMode;
    chainflow::run(argc > 1 && std::string_view(argv[1]) == "-explore" ? RunMode::Explore : RunMode::ServeOnly);
}
