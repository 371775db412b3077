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
#include "app/signalWatch.hpp"
#include "app/followMode.hpp"
#include "app/webServer.hpp"
#include "base/log.hpp"
#include "base/stopSignal.hpp"
#include "api/serviceState.hpp"
#include "http/listener.hpp"
#include "chain/exploreBlockchain.hpp"
#include "chain/fastWalk.hpp"
#include "chain/nodeClient.hpp"
#include "entity/entityGrouping.hpp"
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

NodeSettings nodeSettings(const Config& config) {
    return NodeSettings{config.Host + ":" + config.Port, config.User, config.Pass,
                        std::chrono::seconds(config.NodeTimeoutSeconds)};
}

// The entities of what the fast walk stored: the transactions not grouped
// yet, with one run-log line of counts (and one more when it stopped short,
// which `chainflow-entities update` then finishes).
void groupEntities(const ChainStore& store) {
    const Result<GroupingReport> done = updateEntities(store, GroupingConfig{});
    logLine(groupingSummary(done.value));
    if (!done.ok()) logLine(fmt::format("entities: the grouping stopped: {}", done.error.text));
}

// The accounts of the node, as a walk's first lines.
void accountLines(NodeClient& client) {
    // Nodes since version 0.18 offer no account list. One that says so was
    // reached and took the credentials, which is what this call is here to show.
    const Result<Accounts> accounts = listAccounts(client);
    if (accounts.error.kind == ErrorKind::MethodNotFound)
        logLine("the node offers no account list (listaccounts: method not found); going on");
    else if (!accounts.ok())
        logFatal(fmt::format("error listing accounts: {}", accounts.error.text));
    for (const auto& [name, units] : accounts.value) logLine(fmt::format("{}: {}", name, amountText(units)));
}

// The walk: the node connection, its accounts, the whole walk, the block
// count. False when a stop request ended it.
bool exploreMode(const Config& config, const ChainStore& store, const StopSignal& stop) {
    const NodeSettings node = nodeSettings(config);
    NodeClient client(node);

    const bool fast = config.WalkMode == "fast";
    if (!fast && !config.WalkMode.empty())
        logLine(fmt::format("config.json: walkMode \"{}\" is not known; the walk is the standard one", config.WalkMode));

    accountLines(client);
    blueLine("starting to explore blockchain");
    const auto start = std::chrono::steady_clock::now();
    if (fast) {
        mapLargeBlocksApart();
        WalkControl control;
        control.stop = &stop;
        if (exploreFast(node, store, config.GenesisBlock, config.StartFromBlock, fastWalkConfig(config.FastWalk),
                        control)
                .stopped)
            return false;
        groupEntities(store);
    } else {
        explore(client, store, config.GenesisBlock, config.StartFromBlock);
    }
    logPrintln("blockchain exploration finished, time:");
    logPrintln(std::chrono::steady_clock::now() - start);

    const Result<std::int64_t> blockCount = getBlockCount(client);
    if (!blockCount.ok()) logFatal(blockCount.error.text);
    logLine(fmt::format("Block count: {}", blockCount.value));
    return true;
}

// The follow mode's walk, on a thread of its own while the servers serve.
void followMode(const Config& config, const ChainStore& store, ServiceState& service, const StopSignal& stop) {
    const NodeSettings node = nodeSettings(config);
    {
        NodeClient client(node);
        accountLines(client);
    }
    blueLine("starting to explore blockchain");
    FollowSettings settings{.node = node,
                            .genesisBlock = config.GenesisBlock,
                            .startFromBlock = config.StartFromBlock,
                            .walk = fastWalkConfig(config.FastWalk),
                            .poll = config.Follow.PollMilliseconds > 0
                                        ? std::chrono::milliseconds(config.Follow.PollMilliseconds)
                                        : std::chrono::seconds(config.Follow.PollSeconds > 0 ? config.Follow.PollSeconds
                                                                                             : kDefaultPollSeconds),
                            .confirmations = config.Follow.Confirmations > 0 ? config.Follow.Confirmations
                                                                             : kDefaultConfirmations,
                            .afterStoring = [&store] { groupEntities(store); }};
    followTip(settings, store, service, stop);
}

enum class RunMode { Explore, ServeOnly };

// The time from a stop signal to the exit, at most: what has not ended by then is abandoned.
constexpr auto kStopPatience = std::chrono::milliseconds(9000);

[[noreturn]] void stopped(std::string_view signal) {
    logLine(fmt::format("stopped by {}: the listeners are closed and the walk's lease released; a restart goes on "
                        "from the last stored batch",
                        signal));
    std::_Exit(0);
}

[[noreturn]] void run(RunMode mode) {
    const auto startedAt = std::chrono::system_clock::now();
    raiseOpenFileLimit();
    openRunLog();
    const Config config = readConfig("config.json");

    StopSignal stop;
    ServerStop servers;
    SignalWatch watch(
        [&](std::string_view name) {
            stop.request(std::string(name));
            servers.stop();
        },
        kStopPatience,
        [](std::string_view name) {
            logLine(fmt::format("stopped by {}: the walk did not end in time and is abandoned; a restart goes on "
                                "from the last stored batch",
                                name));
            std::_Exit(0);
        });

    std::shared_ptr<const ChainStore> store = openChainStore(config.Mongodb.IP, config.Mongodb.Database);
    store->ensureIndexes();

    const bool follow = mode == RunMode::Explore && config.WalkMode == "follow";
    const std::string modeName = mode == RunMode::ServeOnly ? "serve"
                                 : follow                   ? "follow"
                                 : config.WalkMode == "fast" ? "fast"
                                                             : "standard";
    auto service = std::make_shared<ServiceState>(modeName, startedAt);
    if (mode == RunMode::Explore && !follow && !exploreMode(config, *store, stop)) stopped(stop.reason());
    if (stop.requested()) stopped(stop.reason());

    auto api = std::make_shared<const ApiContext>(
        ApiContext{.store = store,
                   .clients = {.allowed = config.Server.AllowedIPs, .blocked = config.Server.BlockedIPs},
                   .maxTreeEdges = config.MaxTreeEdges,
                   .maxTraceLines = config.MaxTraceLines,
                   .network = networkOfGenesis(config.GenesisBlock),
                   .service = service});
    auto router = std::make_shared<const Router>(makeRouter(std::move(api)));
    const ConnectionLimits limits = connectionLimits(config);
    returnFreedMemory();  // from here on the process serves: what a request freed goes back
    // A front-end that cannot listen is absent and the API goes on; the run
    // log says nothing of it, standard error does.
    std::thread web([port = config.Server.WebServerPort, limits, &servers] {
        if (const Error e = serveWeb(port, limits, &servers); !e.ok())
            errorLine("the front-end is not served: " + e.text);
    });
    logPrintln("server running");
    logPrintln("port: ");
    logPrintln(config.Server.ServerPort);
    std::thread walker;
    if (follow) walker = std::thread([&] { followMode(config, *store, *service, stop); });
    serveApi(config.Server.ServerPort, limits, std::move(router), apiPools(config), &servers, service.get());
    web.join();
    if (walker.joinable()) walker.join();
    stopped(stop.reason());
}

}  // namespace
}  // namespace chainflow

int main(int argc, char** argv) {
    chainflow::startWithoutDriverCounters(argv);
    using chainflow::RunMode;
    chainflow::run(argc > 1 && std::string_view(argv[1]) == "-explore" ? RunMode::Explore : RunMode::ServeOnly);
}
