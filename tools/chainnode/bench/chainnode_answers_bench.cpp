// chainnode's own work per call, without the network: building a generated
// chain of 1,000,000 transactions, and answering the calls chainflow makes
// (request parsing, lookup, answer JSON) against it.
#include <benchmark/benchmark.h>

#include <string>

#include "chain.hpp"
#include "generatedChain.hpp"
#include "rpcRequest.hpp"

namespace {

// Two blocks hold only a coinbase, so (10,002 - 2) * 100 gives the million and the coinbases bring
// the total to 1,010,002.
constexpr std::uint64_t kBlocks = 10'002;
constexpr std::uint64_t kTxPerBlock = 100;  // 1,000,000 besides the coinbases

GeneratorConfig millionTxConfig() {
    GeneratorConfig config;
    config.blocks = kBlocks;
    config.txPerBlock = kTxPerBlock;
    config.seed = 1;
    return config;
}

// Built once, on the first call, and then shared. The benchmarks call it before their timed loops,
// so building it is not measured.
const Chain& millionTxChain() {
    static const Chain chain = generateChain(millionTxConfig());
    return chain;
}

// `params` is pasted in unescaped and must already be valid JSON.
std::string request(std::string_view method, const std::string& params) {
    return R"({"jsonrpc":"1.0","method":")" + std::string(method) + R"(","params":)" + params + R"(,"id":1})";
}

void BM_GenerateMillionTxChain(benchmark::State& state) {
    for (auto _ : state) {
        GeneratedChain chain = generateChain(millionTxConfig());
        benchmark::DoNotOptimize(chain.txs.data());
    }
    state.counters["txs"] = static_cast<double>(kBlocks + (kBlocks - 2) * kTxPerBlock);
}
// Each iteration builds a whole chain, so the count is fixed at three instead of being left to the
// library.
BENCHMARK(BM_GenerateMillionTxChain)->Unit(benchmark::kMillisecond)->Iterations(3);

// Transactions all over the chain, verbose, as the walker asks for them.
void BM_GetRawTransaction(benchmark::State& state) {
    const Chain& chain = millionTxChain();
    // Throws if the chain holds another alternative than a generated one.
    const auto& generated = std::get<GeneratedChain>(chain);
    simdjson::dom::parser parser;
    std::uint64_t index = 12345;
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Unsigned overflow wraps modulo 2^64, which makes this a cheap generator with the same
        // sequence in each run.
        index = (index * 6364136223846793005ULL + 1442695040888963407ULL);
        // Gives 1 to count - 1, so the transaction at index 0 is never asked for.
        const std::uint64_t tx = 1 + index % (txCount(generated) - 1);
        // Looking up the id and building the request are kept out of the measured time.
        state.PauseTiming();
        const std::string body = request("getrawtransaction", "[\"" + hashHex(txIdAt(generated, tx)) + "\",1]");
        state.ResumeTiming();
        RpcReplyText reply = answerRpc(body, chain, {}, parser);
        bytes += reply.body.size();
        benchmark::DoNotOptimize(reply.body.data());
    }
    // Divides the summed sizes by the iterations, giving the mean answer size.
    state.counters["answer_bytes"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_GetRawTransaction)->Unit(benchmark::kMicrosecond);

void BM_GetBlock(benchmark::State& state) {
    const Chain& chain = millionTxChain();
    const auto& generated = std::get<GeneratedChain>(chain);
    simdjson::dom::parser parser;
    std::uint64_t height = 0;
    for (auto _ : state) {
        // 7919 shares no factor with 10,002, so the steps (7919, then 5836) reach every height
        // before one repeats.
        height = (height + 7919) % kBlocks;
        state.PauseTiming();
        const std::string body = request("getblock", "[\"" + hashHex(blockHashAt(generated, height)) + "\",true]");
        state.ResumeTiming();
        RpcReplyText reply = answerRpc(body, chain, {}, parser);
        benchmark::DoNotOptimize(reply.body.data());
    }
}
BENCHMARK(BM_GetBlock)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
