// A request target as the HTTP server takes it apart, and its path cleaned
// and escaped for a Location header. Cleaning is idempotent and never leaves
// the root; an escaped path reads back as the same path.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzzCheck.hpp"
#include "http/urlPath.hpp"

using namespace chainflow;

namespace {

void expectClean(const std::string& clean) {
    fuzzCheck(!clean.empty() && clean.front() == '/', "a clean path starts at the root");
    fuzzCheck(cleanPath(clean) == clean, "cleaning a clean path changes nothing");
    fuzzCheck(clean.find("//") == std::string::npos, "a clean path has no empty segment");
    const std::string framed = clean + (clean.back() == '/' ? "" : "/");
    fuzzCheck(framed.find("/./") == std::string::npos && framed.find("/../") == std::string::npos,
              "a clean path has no dot segment");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    expectClean(cleanPath(text));
    const auto target = parseTarget(text);
    if (!target) return 0;
    const std::string clean = cleanPath(target->path);
    expectClean(clean);
    const std::string location = locationFor(clean, *target);
    const auto followed = parseTarget(location);
    fuzzCheck(followed.has_value(), "a Location value is a valid target");
    fuzzCheck(followed->path == clean, "an escaped path reads back as itself");
    fuzzCheck(followed->hasQuery == target->hasQuery && followed->rawQuery == target->rawQuery,
              "a Location value keeps the query");
    return 0;
}
