// One HTTP request body as chainnode's server hands it to answerRpc(), against
// a generated chain and the small fixture chain, with one method told to
// fail. Every reply is one JSON text and a newline, with a status a node uses.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <simdjson.h>

#include "chain.hpp"
#include "fuzzCheck.hpp"
#include "rpcRequest.hpp"

namespace {

struct Chains {
    std::vector<Chain> chains;
    std::vector<FailRule> failures{{"getblockcount", {kRpcMiscError, "told to fail"}}};

    Chains() {
        for (Dialect dialect : {Dialect::V0_16, Dialect::Current}) {
            GeneratorConfig generated;
            generated.blocks = 12;
            generated.txPerBlock = 3;
            generated.dialect = dialect;
            chains.emplace_back(generateChain(generated));
            FixtureLoad fixture = loadFixture(CHAINFLOW_FIXTURE_DIR "/small-chain.json", dialect);
            fuzzCheck(fixture.error.ok(), "the small fixture chain loads");
            chains.emplace_back(std::move(fixture.chain));
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Chains setup;
    static simdjson::dom::parser parser;
    static simdjson::dom::parser replyParser;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    for (const Chain& chain : setup.chains) {
        const RpcReplyText reply = answerRpc(body, chain, setup.failures, parser);
        fuzzCheck(reply.status == 200 || reply.status == 400 || reply.status == 404 || reply.status == 500,
                  "the status is one a node gives");
        fuzzCheck(!reply.body.empty() && reply.body.back() == '\n', "the reply ends with a newline");
        simdjson::dom::element parsed;
        fuzzCheck(replyParser.parse(reply.body).get(parsed) == simdjson::SUCCESS, "the reply is one JSON text");
    }
    return 0;
}
