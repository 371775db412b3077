// A fixture file as chainnode --fixture reads it. A file that loads makes a
// chain whose every block and transaction answer is one JSON text.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <simdjson.h>

#include "chain.hpp"
#include "fuzzCheck.hpp"

namespace {

// The input as a file, in memory: loadFixture() reads by path.
class MemoryFile {
public:
    MemoryFile() : fd_(memfd_create("fixture", 0)) { fuzzCheck(fd_ >= 0, "a memory file opens"); }
    ~MemoryFile() { close(fd_); }
    // The descriptor has one owner; a copy would close it a second time.
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;

    std::string hold(const std::uint8_t* data, std::size_t size) {
        // The file is reused between inputs. Without emptying it, a shorter input would be
        // followed by the tail of a longer one before it.
        fuzzCheck(ftruncate(fd_, 0) == 0, "a memory file empties");
        std::size_t done = 0;
        while (done < size) {
            // Writes at an explicit offset, and goes on from `done` when fewer bytes were taken
            // than asked.
            const ssize_t n = pwrite(fd_, data + done, size - done, static_cast<off_t>(done));
            fuzzCheck(n > 0, "a memory file takes the input");
            done += static_cast<std::size_t>(n);
        }
        // Opening this path reaches the memory file through the descriptor, so it works only in
        // this process and while this object lives.
        return "/proc/self/fd/" + std::to_string(fd_);
    }

private:
    int fd_;
};

void expectJson(simdjson::dom::parser& parser, const std::string& text) {
    simdjson::dom::element parsed;
    fuzzCheck(parser.parse(text).get(parsed) == simdjson::SUCCESS, "an answer is one JSON text");
}

// Every answer the fixture at `path` gives in `dialect`, each checked to be one JSON text.
void answerEverything(simdjson::dom::parser& parser, const std::string& path, Dialect dialect) {
    FixtureLoad load = loadFixture(path, dialect);
    // A refused fixture is a valid outcome and ends the check for this dialect.
    if (!load.error.ok()) return;
    const Chain chain{std::move(load.chain)};
    (void)describeChain(chain);
    // Both ends are included, so a chain whose lowest height is its tip still has one block
    // checked.
    for (std::int64_t h = lowestHeightOf(chain); h <= tipOf(chain); ++h) {
        const auto hash = blockHashAtHeight(chain, h);
        fuzzCheck(hash.has_value(), "every height from the lowest to the tip has a block");
        for (int verbosity = 0; verbosity <= 3; ++verbosity) {
            std::string out;
            JsonWriter w(out);
            const BlockLookup found = writeBlockAnswer(chain, *hash, verbosity, w);
            fuzzCheck(found != BlockLookup::NotFound, "a block of the chain is answered");
            // NotFound has failed above; a lookup that is neither that nor Found is tolerated, and
            // its output is not parsed.
            if (found == BlockLookup::Found) expectJson(parser, out);
        }
    }
    const auto& fixture = std::get<FixtureChain>(chain);
    for (const auto& [txid, tx] : fixture.txs) {
        for (AnswerForm form : {AnswerForm::Verbose, AnswerForm::Hex}) {
            std::string out;
            JsonWriter w(out);
            // More lenient than for blocks: a transaction that is not Found in this form is passed
            // over, not reported.
            if (writeTxAnswer(chain, txid, form, w) == TxLookup::Found) expectJson(parser, out);
        }
    }
    std::string accounts;
    JsonWriter w(accounts);
    writeAccountsAnswer(chain, w);
    expectJson(parser, accounts);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Static, so the descriptor and the parser's buffers are kept from one input to the next
    // instead of being made anew each time.
    static MemoryFile file;
    static simdjson::dom::parser parser;
    const std::string& path = file.hold(data, size);
    // Both dialects read the same file, so its content must stay as it is until the loop ends.
    for (Dialect dialect : {Dialect::V0_16, Dialect::Current}) answerEverything(parser, path, dialect);
    return 0;
}
