// config.json's content as decodeConfig() reads it. Decoding is the same
// twice over, and a text that is not one JSON text leaves the settings empty.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include <simdjson.h>

#include "fuzzCheck.hpp"
#include "app/readConfig.hpp"

using namespace chainflow;

namespace {

// std::tie holds references, so the Config must outlive the comparison; a temporary Config{} lasts
// to the end of its full expression, which is enough below. A setting not listed here is not
// compared.
auto settingsOf(const Config& c) {
    return std::tie(c.User, c.Pass, c.Host, c.Port, c.GenesisTx, c.GenesisBlock, c.StartFromBlock, c.Server.ServerIP,
                    c.Server.ServerPort, c.Server.WebServerPort, c.Server.AllowedIPs, c.Server.BlockedIPs,
                    c.Mongodb.IP, c.Mongodb.Database);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    Config first;
    const Error error = decodeConfig(content, first);
    // A separate, fresh Config, so that nothing left by the first decoding can hide a difference.
    Config second;
    const Error again = decodeConfig(content, second);
    fuzzCheck(error.ok() == again.ok(), "decoding is deterministic");
    fuzzCheck(settingsOf(first) == settingsOf(second), "decoding gives the same settings twice");

    simdjson::dom::parser parser;
    simdjson::dom::element root;
    // simdjson reads beyond the end of its input, so the text is copied into a padded string. Only
    // a failed parse is conclusive: JSON that decodeConfig() refuses is accepted here.
    if (parser.parse(simdjson::padded_string(content)).get(root) != simdjson::SUCCESS) {
        fuzzCheck(!error.ok(), "a text that is not JSON is refused");
        fuzzCheck(settingsOf(first) == settingsOf(Config{}), "a text that is not JSON leaves the settings empty");
    }
    return 0;
}
