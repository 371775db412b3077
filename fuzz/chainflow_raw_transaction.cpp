// A stored transaction's hex: read as a node reads a serialization, and when
// it reads, decoded for /tx. Besides not crashing: what reads is consistent
// with its own text (size, weight and vsize from the bytes; a coinbase is the
// only input), and every output gets a type and, on a known network, addresses.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzzCheck.hpp"
#include "api/decodedTransaction.hpp"
#include "txformat/rawTransaction.hpp"

using namespace chainflow;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The input as hex, and as the bytes a hex text would hold.
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(size * 2);
    for (std::size_t i = 0; i < size; ++i) hex += {kDigits[data[i] >> 4], kDigits[data[i] & 15]};

    for (std::string_view candidate : {text, std::string_view(hex)}) {
        const Result<RawTransaction> parsed = parseRawTransaction(candidate);
        if (!parsed.ok()) {
            fuzzCheck(parsed.error.kind == ErrorKind::BadInput, "a refusal is bad input");
            continue;
        }
        const RawTransaction& tx = parsed.value;
        fuzzCheck(tx.size * 2 == static_cast<std::int64_t>(candidate.size()), "size is the bytes of the hex");
        fuzzCheck(tx.weight >= 4 * 10 && tx.weight <= 4 * tx.size, "weight between the stripped and the whole size");
        fuzzCheck(tx.vsize * 4 >= tx.weight && tx.vsize * 4 < tx.weight + 4, "vsize is weight / 4 rounded up");
        for (const RawInput& in : tx.inputs)
            fuzzCheck(!in.coinbase || tx.inputs.size() == 1, "a coinbase input is the only input");
        const DecodedTxModel regtest = decodedModel(tx, Network::Regtest);
        const DecodedTxModel unknown = decodedModel(tx, std::nullopt);
        fuzzCheck(regtest.Outputs.size() == tx.outputs.size(), "every output decoded");
        for (std::size_t n = 0; n < regtest.Outputs.size(); ++n) {
            fuzzCheck(regtest.Outputs[n].Addresses.has_value(), "a known network names addresses");
            fuzzCheck(!unknown.Outputs[n].Addresses.has_value(), "an unknown network names none");
            fuzzCheck(regtest.Outputs[n].Type == unknown.Outputs[n].Type, "the type does not depend on the network");
        }
    }
    return 0;
}
