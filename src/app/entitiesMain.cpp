// chainflow-entities: groups the addresses that spent together into entities
// in the database that config.json in the working directory names, and shows
// one address's entity.
//
//   chainflow-entities update           group every stored transaction not grouped yet
//   chainflow-entities show ADDRESS     the entity of ADDRESS as CSV
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "app/driverCounters.hpp"
#include "app/labelCsv.hpp"
#include "app/readConfig.hpp"
#include "app/toolOutput.hpp"
#include "base/log.hpp"
#include "entity/entityGrouping.hpp"
#include "entity/entityLookup.hpp"
#include "store/chainStore.hpp"

namespace chainflow {
namespace {

// Exit statuses.
constexpr int kDone = 0;
constexpr int kUnknownAddress = 1;  // show: the store knows no such address
// 2: a start-up stop, as in chainflow: the database did not answer within 10 seconds
constexpr int kFailed = 3;  // the store refused or failed an operation
constexpr int kUsage = 64;

constexpr std::string_view kUsageText =
    "usage: chainflow-entities update\n"
    "       chainflow-entities show ADDRESS\n"
    "The database is the one config.json in the working directory names.\n";


int update(const ChainStore& store) {
    const Result<GroupingReport> done = updateEntities(store, GroupingConfig{});
    logLine(groupingSummary(done.value));
    if (!done.ok()) {
        toolErr(fmt::format("the grouping stopped: {}; run update again to go on\n", done.error.text));
        return kFailed;
    }
    return kDone;
}

int show(const ChainStore& store, const std::string& address) {
    const Result<std::optional<EntityView>> found = entityOfAddress(store, address);
    if (!found.ok()) {
        toolErr(fmt::format("the entity cannot be read: {}\n", found.error.text));
        return kFailed;
    }
    if (!found.value) {
        toolErr(fmt::format("{}: the store knows no such address\n", address));
        return kUnknownAddress;
    }
    const EntityView& entity = *found.value;
    const std::string prefix = fmt::format("{},{},", csvField(entity.Entity), entity.Size);
    toolOut("entity,size,address\n");
    OutputLines lines;
    const Error e = visitEntityMembers(store, entity, 0, std::nullopt, [&](std::string&& member) {
        lines.add(prefix + csvField(member));
        return Error{};
    });
    lines.flush();
    if (!e.ok()) {
        toolErr(fmt::format("the members cannot be read: {}\n", e.text));
        return kFailed;
    }
    return kDone;
}

int run(const std::vector<std::string>& args) {
    const std::string command = args.empty() ? "" : args[0];
    if (command == "--help" || command == "-h") {
        toolOut(kUsageText);
        return kDone;
    }
    const bool known = (command == "update" && args.size() == 1) || (command == "show" && args.size() == 2);
    if (!known) {
        toolErr(kUsageText);
        return kUsage;
    }
    const Config config = readConfig("config.json");
    std::shared_ptr<const ChainStore> store = openChainStore(config.Mongodb.IP, config.Mongodb.Database);
    if (command == "update") return update(*store);
    return show(*store, args[1]);
}

}  // namespace
}  // namespace chainflow

int main(int argc, char** argv) {
    chainflow::startWithoutDriverCounters(argv);
    const int status = chainflow::run(std::vector<std::string>(argv + 1, argv + argc));
    std::fflush(stdout);
    return status;
}
