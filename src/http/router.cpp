/*
 * Keeps routes in registration order and picks one by a linear scan. A request can be matched
 * ahead of time with matchOnto, which leaves an index into routes_ on it, and serve then goes
 * straight to that handler. Otherwise serve does its own scan. find makes the same decisions as
 * that scan but returns nothing where serve would redirect, so the two loops must change together.
 */
#include "http/router.hpp"

#include <cctype>

namespace chainflow {

Error Router::handle(std::string_view method, std::string_view pattern, std::string name, Handler handler) {
    Route route;
    if (Error e = parsePattern(pattern, route.pattern); !e.ok()) return e;
    // toupper is undefined for negative values, which a plain char can hold, hence the cast.
    for (char c : method) route.method += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    route.name = std::move(name);
    route.handler = std::move(handler);
    routes_.push_back(std::move(route));
    return Error::none();
}

void Router::serve(Response& w, Request& r) const {
    // matchOnto has set the path variables along with this index, so they are not set again here.
    if (std::optional<std::size_t> routed = r.routeFound(this)) {
        routes_[*routed].handler(w, r);
        return;
    }
    const std::string& path = r.path();
    if (std::string cleaned = cleanPath(path); cleaned != path) {
        redirect(w, locationFor(cleaned, r.parsedTarget()));
        return;
    }
    for (const Route& route : routes_) {
        if (route.method != r.method()) continue;
        PatternMatch m = matchPattern(route.pattern, path);
        if (!m.matched) continue;
        if (m.slashDiffers) {
            std::string target = path;
            // With the pattern "/a/" the path "/a" becomes "/a/"; with the pattern "/a" the path
            // "/a/" loses its last character.
            if (route.pattern.trailingSlash) target += '/';
            else target.pop_back();
            redirect(w, locationFor(target, r.parsedTarget()));
            return;
        }
        r.setVars(std::move(m.vars));
        route.handler(w, r);
        return;
    }
    notFound(w);
}

// `m` is overwritten for each route whose method fits, so its contents count only when an index is
// returned.
std::optional<std::size_t> Router::find(const Request& r, PatternMatch& m) const {
    const std::string& path = r.path();
    if (cleanPath(path) != path) return std::nullopt;
    for (std::size_t i = 0; i < routes_.size(); ++i) {
        const Route& route = routes_[i];
        if (route.method != r.method()) continue;
        m = matchPattern(route.pattern, path);
        if (!m.matched) continue;
        // Ends the search even if a later route would match exactly, because serve redirects at
        // this same route.
        if (m.slashDiffers) return std::nullopt;
        return i;
    }
    return std::nullopt;
}

const Router::Route* Router::match(const Request& r) const {
    PatternMatch m;
    const std::optional<std::size_t> i = find(r, m);
    // The pointer leads into routes_, so a later handle() call can invalidate it when the vector
    // grows.
    return i ? &routes_[*i] : nullptr;
}

const Router::Route* Router::matchOnto(Request& r) const {
    PatternMatch m;
    const std::optional<std::size_t> i = find(r, m);
    if (!i) return nullptr;
    r.setVars(std::move(m.vars));
    r.setRouteFound(this, *i);
    return &routes_[*i];
}

void notFound(Response& w) {
    w.setStatus(http::status::not_found);
    w.setHeader(http::field::content_type, "text/plain; charset=utf-8");
    w.write("404 page not found\n");
}

void redirect(Response& w, std::string_view location) {
    w.setStatus(http::status::moved_permanently);
    w.setHeader(http::field::location, location);
}

}  // namespace chainflow
