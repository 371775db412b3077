/*
 * Turns raw transaction hex into the decoded form the API sends and works out the fee.
 * decodeStoredTx takes the first readable record and lets decodedModel fill in what the
 * transaction itself tells. An input names the output it spends but not its value, so the spent
 * transactions are then read and their output values handed to feeOf. Sums are kept in whole units
 * and turned into coins only at the end, and a failure after the decoding costs the fee, not the
 * answer.
 */
#include "api/decodedTransaction.hpp"

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "txformat/outputScript.hpp"

namespace chainflow {

namespace {

constexpr double kUnitsPerCoin = 100'000'000.0;
// 2,100,000,000,000,000 units, which is below 2^53, so a double holds every whole number of units
// up to it exactly.
constexpr std::int64_t kMaxMoney = 21'000'000LL * 100'000'000LL;

bool moneyRange(std::int64_t value) { return value >= 0 && value <= kMaxMoney; }

// 150,000,000 units give 1.5.
double coins(std::int64_t units) { return static_cast<double>(units) / kUnitsPerCoin; }

// The first record's transaction that reads.
std::optional<RawTransaction> firstReadable(const std::vector<TxModel>& records) {
    for (const TxModel& record : records) {
        if (record.Hex.empty()) continue;
        Result<RawTransaction> parsed = parseRawTransaction(record.Hex);
        // A record that does not parse is passed over, so one bad copy does not hide a readable
        // one after it.
        if (parsed.ok()) return std::move(parsed.value);
    }
    return std::nullopt;
}

// Inputs minus outputs, when every spent output is found in `spent` and
// every value lies in the money range.
std::optional<double> feeOf(const RawTransaction& tx,
                            const std::unordered_map<std::string, std::vector<std::int64_t>>& spent) {
    std::int64_t in = 0, out = 0;
    for (const RawInput& input : tx.inputs) {
        const auto it = spent.find(input.txid);
        // The output number comes from the transaction's own data, so it is checked against the
        // list before it is used as an index.
        if (it == spent.end() || input.vout >= it->second.size()) return std::nullopt;
        const std::int64_t value = it->second[input.vout];
        // The value is checked before it is added and the sum right after, so the sum never passes
        // twice kMaxMoney and cannot overflow.
        if (!moneyRange(value) || (in += value) > kMaxMoney) return std::nullopt;
    }
    for (const RawOutput& output : tx.outputs)
        if (!moneyRange(output.value) || (out += output.value) > kMaxMoney) return std::nullopt;
    // Inputs of 150,000,000 and 50,000,000 with outputs of 199,990,000 in all leave 10,000 units,
    // a fee of 0.0001.
    return coins(in - out);
}

}  // namespace

DecodedTxModel decodedModel(const RawTransaction& tx, std::optional<Network> network) {
    DecodedTxModel model;
    model.Version = tx.version;
    model.Locktime = tx.locktime;
    model.Size = tx.size;
    model.Vsize = tx.vsize;
    model.Weight = tx.weight;
    model.Inputs.reserve(tx.inputs.size());
    for (const RawInput& in : tx.inputs) {
        DecodedInputModel input;
        // A coinbase input spends no earlier output, so it carries its own data in place of a txid
        // and output number.
        if (in.coinbase) input.Coinbase = *in.coinbase;
        else {
            input.Txid = in.txid;
            input.Vout = in.vout;
        }
        model.Inputs.push_back(std::move(input));
    }
    model.Outputs.reserve(tx.outputs.size());
    for (std::size_t n = 0; n < tx.outputs.size(); ++n) {
        const RawOutput& out = tx.outputs[n];
        DecodedOutputModel output;
        output.N = static_cast<std::int64_t>(n);
        output.Value = coins(out.value);
        // The text of an address depends on the network but the type of a script does not, so
        // without a network the type is still given.
        if (network) {
            OutputPayee payee = readOutputScript(out.script, *network);
            output.Type = scriptTypeName(payee.type);
            output.Addresses = std::move(payee.addresses);
        } else {
            output.Type = scriptTypeName(scriptTypeOf(out.script));
        }
        model.Outputs.push_back(std::move(output));
    }
    return model;
}

std::optional<DecodedTxModel> decodeStoredTx(const ChainStore& store, const std::vector<TxModel>& records,
                                             std::optional<Network> network) {
    const std::optional<RawTransaction> tx = firstReadable(records);
    if (!tx) return std::nullopt;
    DecodedTxModel model = decodedModel(*tx, network);
    if (tx->isCoinbase() || tx->inputs.empty()) return model;

    std::vector<std::string> ids;
    // Several inputs may spend outputs of one transaction; three inputs that spend from two
    // transactions ask for two ids.
    std::unordered_set<std::string> asked;
    for (const RawInput& in : tx->inputs)
        if (asked.insert(in.txid).second) ids.push_back(in.txid);
    Result<std::vector<TxModel>> read = findEachIn<TxModel>(store.txs(), "txid", ids);
    if (!check(read.error)) return model;

    // Each spent transaction's output values, from the first of its records that reads.
    std::unordered_map<std::string, std::vector<std::int64_t>> spent;
    for (const TxModel& record : read.value) {
        if (spent.count(record.Txid) || record.Hex.empty()) continue;
        Result<RawTransaction> parsed = parseRawTransaction(record.Hex);
        if (!parsed.ok()) continue;
        // The entry is made only after a successful parse, so an unreadable record leaves room for
        // a later one with the same txid.
        std::vector<std::int64_t>& values = spent[record.Txid];
        // Values are added in output order, so the position in the list is the output number feeOf
        // looks up.
        for (const RawOutput& out : parsed.value.outputs) values.push_back(out.value);
    }
    model.Fee = feeOf(*tx, spent);
    return model;
}

}  // namespace chainflow
