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

constexpr std::size_t kOutputChunkBytes = 64 * 1024;

constexpr std::string_view kUsageText =
    "usage: chainflow-entities update\n"
    "       chainflow-entities show ADDRESS\n"
    "The database is the one config.json in the working directory names.\n";

void out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void err(std::string_view text) {
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
}

int update(const ChainStore& store) {
    const Result<GroupingReport> done = updateEntities(store, GroupingConfig{});
    logLine(groupingSummary(done.value));
    if (!done.ok()) {
        err(fmt::format("the grouping stopped: {}; run update again to go on\n", done.error.text));
        return kFailed;
    }
    return kDone;
}

int show(const ChainStore& store, const std::string& address) {
    const Result<std::optional<EntityView>> found = entityOfAddress(store, address);
    if (!found.ok()) {
        err(fmt::format("the entity cannot be read: {}\n", found.error.text));
        return kFailed;
    }
    if (!found.value) {
        err(fmt::format("{}: the store knows no such address\n", address));
        return kUnknownAddress;
    }
    const EntityView& entity = *found.value;
    const std::string prefix = fmt::format("{},{},", csvField(entity.Entity), entity.Size);
    out("entity,size,address\n");
    std::string lines;
    const Error e = visitEntityMembers(store, entity, 0, std::nullopt, [&](std::string&& member) {
        lines += prefix + csvField(member) + '\n';
        if (lines.size() >= kOutputChunkBytes) {
            out(lines);
            lines.clear();
        }
        return Error{};
    });
    out(lines);
    if (!e.ok()) {
        err(fmt::format("the members cannot be read: {}\n", e.text));
        return kFailed;
    }
    return kDone;
}

int run(const std::vector<std::string>& args) {
    const std::string command = args.empty() ? "" : args[0];
    if (command == "--help" || command == "-h") {
        out(kUsageText);
        return kDone;
    }
    const bool known = (command == "update" && args.size() == 1) || (command == "show" && args.size() == 2);
    if (!known) {
        err(kUsageText);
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
