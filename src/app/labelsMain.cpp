// chainflow-labels: fills, lists and trims the "labels" collection of the
// database that config.json in the working directory names.
//
//   chainflow-labels import FILE...         store the labels of CSV files
//   chainflow-labels list [ADDRESS]         every label (of one address) as CSV
//   chainflow-labels remove ADDRESS [LABEL] delete an address's labels (or one)
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "app/driverCounters.hpp"
#include "app/labelCsv.hpp"
#include "app/readConfig.hpp"
#include "base/log.hpp"
#include "store/chainStore.hpp"
#include "store/labelStore.hpp"

namespace chainflow {
namespace {

// Exit statuses.
constexpr int kDone = 0;
constexpr int kRowsRefused = 1;  // import: some rows were refused, the others stored
// 2: a start-up stop, as in chainflow: the database did not answer within 10 seconds
constexpr int kFailed = 3;  // a file could not be read, or the store refused an operation
constexpr int kUsage = 64;

constexpr std::size_t kReadChunkBytes = 64 * 1024;

constexpr std::string_view kUsageText =
    "usage: chainflow-labels import FILE...\n"
    "       chainflow-labels list [ADDRESS]\n"
    "       chainflow-labels remove ADDRESS [LABEL]\n"
    "The database is the one config.json in the working directory names.\n";

void out(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }
void err(std::string_view text) {
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
}

std::string baseName(std::string_view path) {
    const std::size_t slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string rowName(std::string_view file, const CsvRow& row) {
    if (row.line == row.number) return fmt::format("{}: row {}", file, row.number);
    return fmt::format("{}: row {} (line {})", file, row.number, row.line);
}

struct ImportCounts {
    std::int64_t stored = 0;
    std::int64_t present = 0;
    std::int64_t refused = 0;
};

// The addresses of imported rows that the store's "address" collection does
// not hold, asked for in pieces (one $in read each), each address once.
class MissingAddresses {
public:
    static constexpr std::size_t kPieceRows = 10'000;

    explicit MissingAddresses(const Collection& addresses) : addresses_(addresses) {}

    void add(const std::string& address) {
        if (missing_.count(address) || !piece_.insert(address).second) return;
        if (piece_.size() >= kPieceRows) check();
    }
    // Asks about the addresses added since the last check; the first failure is kept.
    void check() {
        if (piece_.empty() || !error_.ok()) return;
        const std::vector<std::string> asked(piece_.begin(), piece_.end());
        piece_.clear();
        std::unordered_set<std::string> held;
        error_ = addresses_.store->findIn(addresses_.name, "hash", asked, [&](DocumentStore::Found found) {
            AddressModel address;
            if (Error e = fromBson(found.doc, address); !e.ok()) return e;
            held.insert(std::move(address.Hash));
            return Error{};
        });
        for (const std::string& a : asked)
            if (!held.count(a)) missing_.insert(a);
    }
    std::size_t count() const { return missing_.size(); }
    const Error& error() const { return error_; }

private:
    const Collection& addresses_;
    std::unordered_set<std::string> piece_;
    std::unordered_set<std::string> missing_;
    Error error_;
};

// Imports one file; returns its exit status.
int importFile(const Collection& labels, const std::string& path, MissingAddresses& missing) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        err(fmt::format("{}: cannot be read: {}\n", path, std::strerror(errno)));
        return kFailed;
    }
    const std::string source = baseName(path);
    ImportCounts counts;
    CsvReader reader;
    int status = kDone;
    bool stopped = false;
    std::string chunk(kReadChunkBytes, '\0');
    bool anyRead = false;

    // Stores or refuses each row read so far; false once the store failed.
    auto handleRows = [&] {
        while (std::optional<CsvRow> row = reader.next()) {
            if (row->number == 1 && isHeaderRow(*row)) continue;
            const LabelRow checked = labelFromRow(*row, source);
            if (!checked.label) {
                err(fmt::format("{}: {}\n", rowName(path, *row), checked.refusal));
                ++counts.refused;
                continue;
            }
            const Result<LabelSave> saved = saveLabel(labels, *checked.label);
            if (!saved.ok()) {
                err(fmt::format("{}: not stored: {}; the rest of the file is not read\n", rowName(path, *row),
                                saved.error.text));
                return false;
            }
            ++(saved.value == LabelSave::Stored ? counts.stored : counts.present);
            missing.add(checked.label->Address);
        }
        return true;
    };

    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            err(fmt::format("{}: cannot be read: {}{}\n", path, std::strerror(errno),
                            anyRead ? "; the rest of the file is not read" : ""));
            status = kFailed;
            break;
        }
        if (n == 0) {
            reader.finish();
            stopped = !handleRows();
            break;
        }
        anyRead = true;
        reader.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
        if (!handleRows()) {
            stopped = true;
            break;
        }
    }
    ::close(fd);
    if (stopped) status = kFailed;
    out(fmt::format("{}: {} stored, {} already present, {} refused\n", path, counts.stored, counts.present,
                    counts.refused));
    if (status == kDone && counts.refused > 0) status = kRowsRefused;
    return status;
}

int importFiles(const ChainStore& store, const std::vector<std::string>& files) {
    if (Error e = ensureLabelIndexes(store.labels()); !e.ok()) {
        err(fmt::format("the label indexes cannot be made: {}\n", e.text));
        return kFailed;
    }
    int status = kDone;
    MissingAddresses missing(store.addresses());
    for (const std::string& file : files) {
        const int fileStatus = importFile(store.labels(), file, missing);
        if (fileStatus == kFailed) return kFailed;
        if (fileStatus > status) status = fileStatus;
    }
    // Not an error: a label may well come before the walk that meets its address.
    missing.check();
    if (missing.error().ok())
        out(fmt::format("{} of the imported addresses are not in the store yet\n", missing.count()));
    else
        out(fmt::format("whether the imported addresses are in the store is not known: {}\n", missing.error().text));
    return status;
}

int listLabels(const ChainStore& store, const std::optional<std::string>& address) {
    const Collection& labels = store.labels();
    Filter filter;
    if (address) filter.eq("address", *address);
    out("address,label,source\n");
    std::string lines;
    const Error e = labels.store->find(labels.name, filter, FindOptions{}, [&](DocumentStore::Found found) {
        LabelModel label;
        if (Error decoded = fromBson(found.doc, label); !decoded.ok()) return decoded;
        lines += csvField(label.Address) + ',' + csvField(label.Label) + ',' + csvField(label.Source) + '\n';
        if (lines.size() >= kReadChunkBytes) {
            out(lines);
            lines.clear();
        }
        return Error{};
    });
    out(lines);
    if (!e.ok()) {
        err(fmt::format("the labels cannot be read: {}\n", e.text));
        return kFailed;
    }
    return kDone;
}

int removeLabelsOf(const ChainStore& store, const std::string& address, const std::optional<std::string>& label) {
    const Result<std::int64_t> removed = removeLabels(store.labels(), address, label);
    if (!removed.ok()) {
        err(fmt::format("the labels cannot be removed: {}\n", removed.error.text));
        return kFailed;
    }
    out(fmt::format("removed {}\n", removed.value));
    return kDone;
}

int run(const std::vector<std::string>& args) {
    const std::string command = args.empty() ? "" : args[0];
    const std::size_t operands = args.empty() ? 0 : args.size() - 1;
    const bool known = (command == "import" && operands >= 1) || (command == "list" && operands <= 1) ||
                       (command == "remove" && (operands == 1 || operands == 2));
    if (command == "--help" || command == "-h") {
        out(kUsageText);
        return kDone;
    }
    if (!known) {
        err(kUsageText);
        return kUsage;
    }
    const Config config = readConfig("config.json");
    std::shared_ptr<const ChainStore> store = openChainStore(config.Mongodb.IP, config.Mongodb.Database);
    auto operand = [&](std::size_t i) { return i < operands ? std::optional<std::string>(args[i + 1]) : std::nullopt; };
    if (command == "import") return importFiles(*store, std::vector<std::string>(args.begin() + 1, args.end()));
    if (command == "list") return listLabels(*store, operand(0));
    return removeLabelsOf(*store, args[1], operand(1));
}

}  // namespace
}  // namespace chainflow

int main(int argc, char** argv) {
    chainflow::startWithoutDriverCounters(argv);
    const int status = chainflow::run(std::vector<std::string>(argv + 1, argv + argc));
    std::fflush(stdout);
    return status;
}
