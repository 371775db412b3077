// A request line through the API's router: the input's first line is the
// method, the second the target (as the connection loop reads them), an
// optional third a pattern registered after the API's routes. Answers are a
// route's handler, 404 or 301; a redirect followed leads, within two more
// hops, to an answer that is not one.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "fuzzCheck.hpp"
#include "http/router.hpp"
#include "api/serverRoutes.hpp"

using namespace chainflow;

namespace {

std::string_view nextLine(std::string_view& rest) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    return line;
}

Router apiRouter(std::string_view extraPattern) {
    Router router;
    for (const Route& route : routes) {
        const Error e = router.handle(route.method, route.pattern, std::string(route.name),
                                      [name = route.name](Response& w, const Request&) { w.write(name); });
        fuzzCheck(e.ok(), "the API's own patterns parse");
    }
    if (!extraPattern.empty())
        (void)router.handle("GET", extraPattern, "extra", [](Response& w, const Request&) { w.write("extra"); });
    return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest(reinterpret_cast<const char*>(data), size);
    const std::string_view method = nextLine(rest);
    std::string target(nextLine(rest));
    const Router router = apiRouter(nextLine(rest));
    for (int hop = 0; hop < 3; ++hop) {
        auto parsed = parseTarget(target);
        if (!parsed) {
            fuzzCheck(hop == 0, "a redirect leads to a valid target");
            return 0;
        }
        http::request<http::string_body> message;
        message.method_string(method);
        message.target(target);
        message.version(11);
        Request request(std::move(message), std::move(*parsed), "127.0.0.1:50000");
        Response response;
        router.serve(response, request);
        if (response.status() != http::status::moved_permanently) {
            fuzzCheck(response.status() == http::status::ok || response.status() == http::status::not_found,
                      "an answer is a route's, a redirect or 404");
            return 0;
        }
        const auto location = response.headers().find(http::field::location);
        fuzzCheck(location != response.headers().end(), "a redirect names its Location");
        target = std::string(location->value());
    }
    fuzzCheck(false, "a redirect followed stops redirecting within two hops");
    return 0;
}
