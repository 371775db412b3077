// chainnode: a stand-in Bitcoin-style node answering JSON-RPC 1.0 over HTTP
// from a fixture file or a generated chain. See README.md.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "chain.hpp"
#include "chainGrowth.hpp"
#include "generatedChain.hpp"
#include "httpServer.hpp"
#include "options.hpp"
#include "recorder.hpp"

namespace {

// Returns the exit status as well, so main can report and leave in one statement.
int stop(const std::string& message) {
    std::fprintf(stderr, "chainnode: %s\n", message.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    const ParsedOptions parsed = parseOptions(std::vector<std::string>(argv + 1, argv + argc));
    // parseOptions returns as soon as it meets --help, before it checks for required options, so
    // --help works alone and exits with 0.
    if (parsed.options.help) {
        std::fputs(usageText(), stdout);
        return 0;
    }
    if (!parsed.error.ok()) {
        std::fprintf(stderr, "chainnode: %s\n%s", parsed.error.text.c_str(), usageText());
        return 1;
    }
    const NodeOptions& options = parsed.options;

    const auto started = std::chrono::steady_clock::now();
    Chain chain;
    if (options.fixture) {
        FixtureLoad load = loadFixture(*options.fixture, options.dialect);
        if (!load.error.ok()) return stop(load.error.text);
        chain = std::move(load.chain);
    } else {
        // The generator is kept only when a growth interval is set; an interval of zero means the
        // chain stays as it is.
        chain = generateChain(options.generator, options.growth.every.count() > 0 ? KeepGenerator::Yes : KeepGenerator::No);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%s, tip height %lld, ready in %.3f s\n", describeChain(chain).c_str(),
                static_cast<long long>(tipOf(chain)), seconds);
    // Null for a fixture, which prints no spend statistics. This has to come before the chain is
    // moved into served.
    if (const auto* generated = std::get_if<GeneratedChain>(&chain)) {
        const SpendAgeSummary ages = summarizeSpendAges(*generated);
        // A chain without inputs reports 0 percent instead of dividing by zero.
        const auto share = [&](std::uint64_t n) { return ages.inputs ? 100.0 * static_cast<double>(n) / static_cast<double>(ages.inputs) : 0.0; };
        std::printf("spends: %llu inputs, %.1f%% of outputs younger than 10 blocks, %.1f%% older than 1000, median age %llu "
                    "blocks, oldest %llu; %llu outputs left unspent\n",
                    static_cast<unsigned long long>(ages.inputs), share(ages.youngerThan10), share(ages.olderThan1000),
                    static_cast<unsigned long long>(ages.medianAge), static_cast<unsigned long long>(ages.oldestAge),
                    static_cast<unsigned long long>(generated->unspentCount));
    }

    // The answers hold only a pointer to this recorder, so it lives in main and outlasts the call
    // to serve.
    Recorder recorder;
    ServerConfig config;
    config.bindAddress = options.bind;
    config.port = options.port;
    config.latency = std::chrono::milliseconds(options.latencyMs);
    config.threads = options.threads;
    config.answers.credentials = options.credentials;
    config.answers.failures = options.failures;
    if (options.record) {
        // The file is opened before the recorder is handed to the answers, so a path that cannot
        // be written ends the program before it listens. Without --record the pointer is not set
        // here.
        if (auto err = recorder.open(*options.record); !err.ok()) return stop(err.text);
        config.answers.recorder = &recorder;
    }
    // Takes over the chain; code below must go through served, not chain.
    ServedChain served(std::move(chain));
    // Declared after served, so it is destroyed before the chain it was given.
    ChainGrowth growth(served, options.growth);
    if (options.growth.every.count() > 0) {
        // Growth has to start first, because serve does not return until a signal arrives or
        // listening fails.
        if (auto err = growth.start(); !err.ok()) return stop(err.text);
    }
    if (auto err = serve(config, served); !err.ok()) return stop(err.text);
    return 0;
}
