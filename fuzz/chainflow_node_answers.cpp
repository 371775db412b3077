// A node's reply body: its "result" (or, lacking one, the whole text) decoded
// as a block and as a transaction under the standard walk's rules and under
// the fast walk's at verbosity 3, and the body quoted for the run log the
// way an unreadable reply is. The quoted text is always valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <simdjson.h>

#include "fuzzCheck.hpp"
#include "chain/nodeAnswers.hpp"
#include "chain/nodeClient.hpp"

using namespace chainflow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const std::string quoted = quoteText(body);
    fuzzCheck(simdjson::validate_utf8(quoted.data(), quoted.size()), "quoted text is valid UTF-8");
    if (size >= sizeof(std::int64_t)) {
        std::int64_t units = 0;
        std::memcpy(&units, data, sizeof units);
        fuzzCheck(!amountText(units).empty(), "every amount has a text");
    }

    simdjson::dom::parser parser;
    simdjson::dom::element root;
    if (parser.parse(simdjson::padded_string(body)).get(root) != simdjson::SUCCESS) return 0;
    simdjson::dom::element result = root;
    simdjson::dom::object object;
    simdjson::dom::element inner;
    if (root.get_object().get(object) == simdjson::SUCCESS && object["result"].get(inner) == simdjson::SUCCESS)
        result = inner;
    for (const AnswerRules& rules : {kStandardRules, fastBlockRules(3)}) {
        FastBlock block;
        (void)decodeBlockAnswer(result, rules, block);
        FastTx tx;
        (void)decodeTxAnswer(result, rules, tx);
        fuzzCheck(tx.prevout.size() == tx.tx.vin.size(), "one spent-output place per input");
    }
    return 0;
}
