// chainflow-labels: fills, lists and trims the "labels" collection of the
// database that config.json in the working directory names.
//
//   chainflow-labels import FILE...         store the labels of CSV files ("-": standard input)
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
#include <vector>

#include <fmt/format.h>

#include "app/driverCounters.hpp"
#include "app/labelCsv.hpp"
#include "app/readConfig.hpp"
#include "app/toolOutput.hpp"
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
// What standard input is called in messages and as the source of its labels.
constexpr std::string_view kStandardInputName = "stdin";

constexpr std::string_view kUsageText =
    "usage: chainflow-labels import FILE...\n"
    "       chainflow-labels list [ADDRESS]\n"
    "       chainflow-labels remove ADDRESS [LABEL]\n"
    "A FILE of - is standard input.\n"
    "The database is the one config.json in the working directory names.\n";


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
    std::int64_t unknownAddresses = 0;  // labels kept whose address has no record in the store yet
};

// Rows stored with one lookup and one bulk insert each (a lookup of at most
// 4,000 addresses: one index read on every store).
constexpr std::size_t kRowsPerBatch = 4000;
// A file's refused rows named one by one; the rest only counted.
constexpr std::int64_t kRefusalLinesPerFile = 100;

// The labels of one file, stored a batch at a time.
class LabelImport {
public:
    LabelImport(const ChainStore& store, std::string name) : store_(store), name_(std::move(name)) {}

    // Takes one row read; false once the store failed (said on standard error).
    bool take(const CsvRow& row) {
        if (row.number == 1 && isHeaderRow(row)) return true;
        LabelRow checked = labelFromRow(row, source());
        if (!checked.label) {
            if (++counts_.refused <= kRefusalLinesPerFile)
                toolErr(fmt::format("{}: {}\n", rowName(name_, row), checked.refusal));
            return true;
        }
        if (batch_.empty()) firstRow_ = row;
        lastRow_ = row.number;
        batch_.push_back(std::move(*checked.label));
        return batch_.size() < kRowsPerBatch || flush();
    }

    // Stores what is held; false when the store failed (said on standard error).
    bool flush() {
        if (batch_.empty()) return true;
        const Result<std::vector<LabelSave>> saved = saveLabels(store_.labels(), batch_);
        if (!saved.ok()) return failed(saved.error);
        for (LabelSave save : saved.value) ++(save == LabelSave::Stored ? counts_.stored : counts_.present);
        std::vector<std::string> addresses;
        addresses.reserve(batch_.size());
        for (const LabelModel& label : batch_) addresses.push_back(label.Address);
        const Result<std::int64_t> unknown = countUnknownAddresses(store_.addresses(), addresses);
        if (!unknown.ok()) return failed(unknown.error);
        counts_.unknownAddresses += unknown.value;
        batch_.clear();
        return true;
    }

    // The closing lines: the count of refusals not named, then the counts.
    void report() const {
        if (counts_.refused > kRefusalLinesPerFile)
            toolErr(fmt::format("{}: {} more rows refused\n", name_, counts_.refused - kRefusalLinesPerFile));
        toolOut(fmt::format("{}: {} stored, {} already present, {} refused\n", name_, counts_.stored, counts_.present,
                        counts_.refused));
        if (counts_.unknownAddresses > 0)
            toolOut(fmt::format("{}: {} of these labels name an address the store does not hold yet\n", name_,
                            counts_.unknownAddresses));
    }

    const ImportCounts& counts() const { return counts_; }

private:
    std::string source() const { return name_ == kStandardInputName ? name_ : baseName(name_); }

    bool failed(const Error& error) {
        const std::string rows = firstRow_.number == lastRow_
                                     ? rowName(name_, firstRow_)
                                     : fmt::format("{} to row {}", rowName(name_, firstRow_), lastRow_);
        toolErr(fmt::format("{}: not stored: {}; the rest of the file is not read\n", rows, error.text));
        batch_.clear();
        return false;
    }

    const ChainStore& store_;
    std::string name_;
    ImportCounts counts_;
    std::vector<LabelModel> batch_;
    CsvRow firstRow_;  // the first row of the batch held (its fields unused)
    std::int64_t lastRow_ = 0;
};

// Imports one file ("-": standard input); returns its exit status.
int importFile(const ChainStore& store, const std::string& path) {
    const bool standardInput = path == "-";
    const int fd = standardInput ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string name = standardInput ? std::string(kStandardInputName) : path;
    if (fd < 0) {
        toolErr(fmt::format("{}: cannot be read: {}\n", path, std::strerror(errno)));
        return kFailed;
    }
    LabelImport import(store, name);
    CsvReader reader;
    int status = kDone;
    bool stopped = false;
    std::string chunk(kReadChunkBytes, '\0');
    bool anyRead = false;

    auto handleRows = [&] {
        while (std::optional<CsvRow> row = reader.next())
            if (!import.take(*row)) return false;
        return true;
    };

    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            toolErr(fmt::format("{}: cannot be read: {}{}\n", name, std::strerror(errno),
                            anyRead ? "; the rest of the file is not read" : ""));
            status = kFailed;
            stopped = !import.flush();
            break;
        }
        if (n == 0) {
            reader.finish();
            stopped = !handleRows() || !import.flush();
            break;
        }
        anyRead = true;
        reader.feed(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
        if (!handleRows()) {
            stopped = true;
            break;
        }
    }
    if (!standardInput) ::close(fd);
    if (stopped) status = kFailed;
    import.report();
    if (status == kDone && import.counts().refused > 0) status = kRowsRefused;
    return status;
}

int importFiles(const ChainStore& store, const std::vector<std::string>& files) {
    if (Error e = ensureLabelIndexes(store.labels()); !e.ok()) {
        toolErr(fmt::format("the label indexes cannot be made: {}\n", e.text));
        return kFailed;
    }
    int status = kDone;
    for (const std::string& file : files) {
        const int fileStatus = importFile(store, file);
        if (fileStatus == kFailed) return kFailed;
        if (fileStatus > status) status = fileStatus;
    }
    return status;
}

int listLabels(const ChainStore& store, const std::optional<std::string>& address) {
    const Collection& labels = store.labels();
    Filter filter;
    if (address) filter.eq("address", *address);
    toolOut("address,label,source\n");
    OutputLines lines;
    const Error e = labels.store->find(labels.name, filter, FindOptions{}, [&](DocumentStore::Found found) {
        LabelModel label;
        if (Error decoded = fromBson(found.doc, label); !decoded.ok()) return decoded;
        lines.add(csvField(label.Address) + ',' + csvField(label.Label) + ',' + csvField(label.Source));
        return Error{};
    });
    lines.flush();
    if (!e.ok()) {
        toolErr(fmt::format("the labels cannot be read: {}\n", e.text));
        return kFailed;
    }
    return kDone;
}

int removeLabelsOf(const ChainStore& store, const std::string& address, const std::optional<std::string>& label) {
    const Result<std::int64_t> removed = removeLabels(store.labels(), address, label);
    if (!removed.ok()) {
        toolErr(fmt::format("the labels cannot be removed: {}\n", removed.error.text));
        return kFailed;
    }
    toolOut(fmt::format("removed {}\n", removed.value));
    return kDone;
}

int run(const std::vector<std::string>& args) {
    const std::string command = args.empty() ? "" : args[0];
    const std::size_t operands = args.empty() ? 0 : args.size() - 1;
    const bool known = (command == "import" && operands >= 1) || (command == "list" && operands <= 1) ||
                       (command == "remove" && (operands == 1 || operands == 2));
    if (command == "--help" || command == "-h") {
        toolOut(kUsageText);
        return kDone;
    }
    if (!known) {
        toolErr(kUsageText);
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
