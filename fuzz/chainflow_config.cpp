// config.json's content as decodeConfig() reads it. A text that decodes is
// decoded the same way again (nothing depends on what was there before).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzzCheck.hpp"
#include "readConfig.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view content(reinterpret_cast<const char*>(data), size);
    Config first;
    const Error error = decodeConfig(content, first);
    Config second;
    const Error again = decodeConfig(content, second);
    fuzzCheck(error.ok() == again.ok(), "decoding is deterministic");
    fuzzCheck(first.Host == second.Host && first.StartFromBlock == second.StartFromBlock &&
                  first.Server.AllowedIPs == second.Server.AllowedIPs,
              "decoding gives the same settings twice");
    return 0;
}
