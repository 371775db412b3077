// options: chainnode's command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "basicAuth.hpp"
#include "chainGrowth.hpp"
#include "dialect.hpp"
#include "errors.hpp"
#include "generatedChain.hpp"
#include "rpcRequest.hpp"

struct NodeOptions {
    unsigned short port = 0;
    std::string bind = "127.0.0.1";
    std::optional<Credentials> credentials;  // set when --user or --pass is given
    std::optional<std::string> fixture;      // else the chain is generated
    Dialect dialect = Dialect::V0_16;
    GeneratorConfig generator;
    GrowthPlan growth;  // a generated chain only
    std::optional<std::string> record;
    std::vector<FailRule> failures;
    std::uint64_t latencyMs = 0;
    unsigned threads = 0;
    bool help = false;
};

struct ParsedOptions {
    NodeOptions options;
    Error error;  // what is wrong with the command line
};

ParsedOptions parseOptions(const std::vector<std::string>& args);

// The usage text for --help and for errors.
const char* usageText();
