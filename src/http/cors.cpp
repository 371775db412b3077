/*
 * Answers cross-origin preflights itself and marks other allowed cross-origin requests before
 * handing them to the wrapped handler. The allow functions fill a config's lists in the form the
 * checks compare against, and corsWrapper then keeps that config inside the handler it returns.
 * List lookups are exact and case-sensitive, so what is normalised while the config is filled
 * decides what matches later.
 */
#include "http/cors.hpp"

#include <algorithm>
#include <utility>

namespace chainflow {

namespace {

constexpr std::string_view kDefaultHeaders[] = {"Accept", "Accept-Language", "Content-Language", "Origin"};
constexpr std::string_view kDefaultMethods[] = {"GET", "HEAD", "POST"};

bool isTokenChar(unsigned char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string_view trimBlanks(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

template <class List>
bool contains(const List& list, std::string_view value) {
    return std::find(std::begin(list), std::end(list), value) != std::end(list);
}

bool originAllowed(const CorsConfig& config, std::string_view origin) {
    return contains(config.allowedOrigins, "*") || contains(config.allowedOrigins, origin);
}

// Sets the preflight's whole answer on `w`: a refusal status, or the allow headers.
void answerPreflight(const CorsConfig& config, Response& w, const Request& r, std::string_view origin) {
    if (!r.hasHeader("Access-Control-Request-Method")) {
        w.setStatus(http::status::bad_request);
        return;
    }
    const std::string_view method = r.header("Access-Control-Request-Method");
    if (!contains(config.allowedMethods, method)) {
        w.setStatus(http::status::method_not_allowed);
        return;
    }
    std::string allowHeaders;
    std::string_view requested = r.header("Access-Control-Request-Headers");
    // Takes one name per round; when no comma is left, substr yields the rest and the loop ends
    // after it. With X-A and X-B allowed, "x-a, accept,,X-B" gives "X-A,X-B": the default name and
    // the empty piece are skipped.
    for (;;) {
        const size_t comma = requested.find(',');
        const std::string piece = canonicalHeaderKey(trimBlanks(requested.substr(0, comma)));
        if (!piece.empty() && !contains(kDefaultHeaders, piece)) {
            if (!contains(config.allowedHeaders, piece)) {
                // The allow headers are set only after the loop, so a refusal here carries none of
                // them.
                w.setStatus(http::status::forbidden);
                return;
            }
            if (!allowHeaders.empty()) allowHeaders += ',';
            allowHeaders += piece;
        }
        if (comma == std::string_view::npos) break;
        requested.remove_prefix(comma + 1);
    }
    if (!allowHeaders.empty()) w.setHeader("Access-Control-Allow-Headers", allowHeaders);
    if (!contains(kDefaultMethods, method)) w.setHeader("Access-Control-Allow-Methods", method);
    // The caller's origin is echoed even when "*" is what allowed it.
    w.setHeader("Access-Control-Allow-Origin", origin);
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
    std::string out(name);
    for (char c : name)
        if (!isTokenChar(static_cast<unsigned char>(c))) return out;
    // True at the start and again after each "-", so "x-REQUESTED-with" becomes
    // "X-Requested-With".
    bool upper = true;
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        upper = c == '-';
    }
    return out;
}

void allowHeaders(CorsConfig& config, std::initializer_list<std::string_view> headers) {
    // The preflight looks up requested names in canonical form, so a name stored otherwise would
    // not match.
    for (std::string_view h : headers) config.allowedHeaders.push_back(canonicalHeaderKey(trimBlanks(h)));
}

void allowMethods(CorsConfig& config, std::initializer_list<std::string_view> methods) {
    // The defaults go too: GET stays allowed only if it is named again.
    config.allowedMethods.clear();
    for (std::string_view m : methods) {
        std::string method(trimBlanks(m));
        // Only the configured side is upper-cased; a preflight asking for "get" is still refused
        // when "GET" is allowed.
        for (char& c : method)
            if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        config.allowedMethods.push_back(std::move(method));
    }
}

void allowOrigins(CorsConfig& config, std::initializer_list<std::string_view> origins) {
    config.allowedOrigins.clear();
    for (std::string_view o : origins) {
        if (o == "*") {
            // Drops the origins added so far and ignores the rest, since "*" already covers them.
            config.allowedOrigins = {"*"};
            return;
        }
        config.allowedOrigins.emplace_back(o);
    }
}

ServeFn corsWrapper(CorsConfig config, ServeFn next) {
    return [config = std::move(config), next = std::move(next)](Response& w, Request& r) {
        const std::string_view origin = r.header("Origin");
        // The request still runs; its answer just gets no allow header here, and a browser then
        // keeps it from the calling page.
        if (origin.empty() || !originAllowed(config, origin)) {
            next(w, r);
            return;
        }
        if (r.method() == "OPTIONS") {
            answerPreflight(config, w, r, origin);
            return;
        }
        w.setHeader("Access-Control-Allow-Origin", origin);
        next(w, r);
    };
}

}  // namespace chainflow
