/*
 * Loads a JSON settings file and turns it into a Config. readConfig gets the bytes and hands them
 * to decodeConfig, which parses them and builds tables that tie key names to the fields of a local
 * copy. Decoder walks the parsed object along those tables, going down into nested ones, and keeps
 * the first error while it still fills the remaining fields. The copy replaces the caller's Config
 * once the text has parsed, even when single values were refused.
 */
#include "app/readConfig.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <span>
#include <variant>

#include <fmt/format.h>
#include <simdjson.h>

#include "base/log.hpp"

namespace chainflow {


namespace {

// An integer setting that must lie from 0 to `max`.
struct BoundedInt {
    std::int64_t* value;
    std::int64_t max;
};

// One key of a JSON object and the field it fills.
struct ConfigKey;
using Members = std::span<const ConfigKey>;
// Borrows everything it refers to: the fields, and for a nested object the table behind the span,
// must outlive the decoding.
struct ConfigKey {
    std::string_view name;
    // Members: a nested object
    std::variant<std::string*, std::int64_t*, BoundedInt, std::vector<std::string>*, Members> target;
};

std::string_view jsonTypeName(simdjson::dom::element_type t) {
    using T = simdjson::dom::element_type;
    switch (t) {
        case T::ARRAY: return "array";
        case T::OBJECT: return "object";
        case T::INT64:
        case T::UINT64:
        case T::DOUBLE: return "number";
        case T::STRING: return "string";
        case T::BOOL: return "bool";
        case T::NULL_VALUE: return "null";
    }
    return "value";
}

// Folds ASCII letters only, where 'A' (65) + 32 gives 'a' (97); other bytes must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
    }
    return true;
}

// The field for `key`: the exact name first, else the first one equal without regard to case.
const ConfigKey* findKey(Members members, std::string_view key) {
    for (const ConfigKey& m : members)
        if (m.name == key) return &m;
    for (const ConfigKey& m : members)
        if (equalFold(m.name, key)) return &m;
    return nullptr;
}

class Decoder {
public:
    // Later errors are dropped, so one message comes out however many values were refused.
    Error first;

    void object(simdjson::dom::object obj, Members members, std::string_view path) {
        // Members come in the order of the text, so of a repeated key the last usable value wins:
        // {"port":"1","PORT":"2"} leaves "2". A repeated nested object is merged field by field.
        for (auto [key, value] : obj) {
            const ConfigKey* field = findKey(members, key);
            // Unknown keys are skipped without an error.
            if (!field) continue;
            // Built from the table's spelling, not the text's: a bad value under "SERVER" and
            // "serverport" is reported as "server.serverPort".
            const std::string where = path.empty() ? std::string(field->name) : fmt::format("{}.{}", path, field->name);
            if (value.is_null()) continue;  // null leaves the field as it is
            // The alternative held in `target` picks the fill overload; the one for Members calls
            // object() again with the longer path.
            std::visit([&](auto& target) { fill(target, value, where); }, field->target);
        }
    }

private:
    void wrongType(simdjson::dom::element value, std::string_view where, std::string_view want) {
        if (!first.ok()) return;
        first = Error::make(ErrorKind::BadInput, fmt::format("config.json: cannot read {} into \"{}\" of type {}",
                                                             jsonTypeName(value.type()), where, want));
    }

    void fill(std::string* target, simdjson::dom::element value, std::string_view where) {
        // Numbers are not converted: "port": 8080 without quotes is an error and leaves the field
        // as it was.
        if (value.is_string()) *target = std::string(value.get_string().value_unsafe());
        else wrongType(value, where, "string");
    }

    void fill(std::int64_t* target, simdjson::dom::element value, std::string_view where) {
        // simdjson gives INT64 only to whole numbers that fit: 10.0 is a DOUBLE and
        // 9223372036854775808 a UINT64, so both are refused.
        if (value.type() == simdjson::dom::element_type::INT64) *target = value.get_int64().value_unsafe();
        else wrongType(value, where, "int64");
    }

    // Outside its range it stays as it is, like a value of the wrong type.
    void fill(BoundedInt target, simdjson::dom::element value, std::string_view where) {
        if (value.type() != simdjson::dom::element_type::INT64) {
            wrongType(value, where, "int64");
            return;
        }
        const std::int64_t v = value.get_int64().value_unsafe();
        // Both ends are allowed. With a max of 2147483647, the values -1 and 2147483648 are
        // refused and the field keeps what it held.
        if (v >= 0 && v <= target.max) {
            *target.value = v;
        } else if (first.ok()) {
            first = Error::make(ErrorKind::BadInput, fmt::format("config.json: cannot read {} into \"{}\": it lies "
                                                                 "outside 0 to {}",
                                                                 v, where, target.max));
        }
    }

    void fill(std::vector<std::string>* target, simdjson::dom::element value, std::string_view where) {
        if (!value.is_array()) {
            wrongType(value, where, "array of strings");
            return;
        }
        simdjson::dom::array array;
        if (value.get_array().get(array)) return;
        // The list is replaced, not extended, and only after the type check, so a value that is no
        // array leaves the old entries.
        target->clear();
        for (simdjson::dom::element element : array) {
            // The slot is added before the element is read, so a null or refused element stays as
            // an empty string: ["a", null, 5] gives "a", "", "" and an error for the 5.
            target->emplace_back();
            if (element.is_null()) continue;
            fill(&target->back(), element, where);
        }
    }

    void fill(Members members, simdjson::dom::element value, std::string_view where) {
        if (!value.is_object()) {
            wrongType(value, where, "object");
            return;
        }
        simdjson::dom::object obj;
        if (value.get_object().get(obj)) return;
        object(obj, members, where);
    }
};

}  // namespace

Error decodeConfig(std::string_view content, Config& out) {
    // `root` and all that is reached from it point into the parser's buffers, so the parser must
    // live until decoding ends; fill copies strings out.
    simdjson::dom::parser parser;
    // simdjson may read past the last byte of its input, which the padding of this copy allows.
    simdjson::padded_string padded(content);
    simdjson::dom::element root;
    if (auto err = parser.parse(padded).get(root); err) {
        // Empty content ends here, also when readConfig passes it on after a failed read; the log
        // then gets a second line.
        if (err == simdjson::EMPTY) return Error::make(ErrorKind::BadInput, "config.json: unexpected end of JSON input");
        return Error::make(ErrorKind::BadInput, fmt::format("config.json: invalid JSON: {}", simdjson::error_message(err)));
    }
    // Decoded into a copy, so that nothing is stored unless the whole text is well-formed.
    Config decoded = out;
    // These tables point into `decoded`, so it must not be moved from before the decoder is done.
    const ConfigKey serverKeys[] = {
        {"serverIP", &decoded.Server.ServerIP},
        {"serverPort", &decoded.Server.ServerPort},
        {"webserverPort", &decoded.Server.WebServerPort},
        {"allowedIPs", &decoded.Server.AllowedIPs},
        {"blockedIPs", &decoded.Server.BlockedIPs},
    };
    const ConfigKey mongoKeys[] = {
        {"ip", &decoded.Mongodb.IP},
        {"database", &decoded.Mongodb.Database},
    };
    const ConfigKey fastWalkKeys[] = {
        {"cacheMiB", &decoded.FastWalk.CacheMiB},
        {"batchTransactions", &decoded.FastWalk.BatchTransactions},
        {"fetchBlocks", &decoded.FastWalk.FetchBlocks},
        {"nodeConnections", &decoded.FastWalk.NodeConnections},
        {"retrySeconds", &decoded.FastWalk.RetrySeconds},
        {"verbosity", &decoded.FastWalk.Verbosity},
    };
    const ConfigKey followKeys[] = {
        {"pollSeconds", &decoded.Follow.PollSeconds},
        {"pollMilliseconds", &decoded.Follow.PollMilliseconds},
        {"confirmations", &decoded.Follow.Confirmations},
    };
    // Comes after the nested tables, because its Members entries are spans over them.
    const ConfigKey configKeys[] = {
        {"user", &decoded.User},
        {"pass", &decoded.Pass},
        {"host", &decoded.Host},
        {"port", &decoded.Port},
        {"genesisTx", &decoded.GenesisTx},
        {"genesisBlock", &decoded.GenesisBlock},
        {"startFromBlock", &decoded.StartFromBlock},
        {"nodeTimeoutSeconds", BoundedInt{&decoded.NodeTimeoutSeconds, kMaxNodeTimeoutSeconds}},
        {"server", Members(serverKeys)},
        {"mongodb", Members(mongoKeys)},
        {"httpRequestTimeoutSeconds", &decoded.HttpRequestTimeoutSeconds},
        {"httpIdleTimeoutSeconds", &decoded.HttpIdleTimeoutSeconds},
        {"httpMaxConnections", &decoded.HttpMaxConnections},
        {"httpHeavyWorkers", &decoded.HttpHeavyWorkers},
        {"httpHeavyQueue", &decoded.HttpHeavyQueue},
        {"maxTreeEdges", &decoded.MaxTreeEdges},
        {"maxTraceLines", &decoded.MaxTraceLines},
        {"walkMode", &decoded.WalkMode},
        {"fastWalk", Members(fastWalkKeys)},
        {"follow", Members(followKeys)},
    };
    Decoder decoder;
    // A top-level null is accepted and changes nothing; any other value that is no object is an
    // error.
    if (simdjson::dom::object obj; !root.get_object().get(obj)) decoder.object(obj, configKeys, "");
    else if (!root.is_null())
        decoder.first = Error::make(ErrorKind::BadInput, fmt::format("config.json: cannot read {} into the settings object",
                                                                     jsonTypeName(root.type())));
    // Runs after all keys, so a negative limit becomes 0 even when an earlier error already took
    // the message.
    if (decoded.MaxTreeEdges < 0) {
        if (decoder.first.ok())
            decoder.first = Error::make(ErrorKind::BadInput,
                                        fmt::format("config.json: maxTreeEdges {} is negative: trees have no limit",
                                                    decoded.MaxTreeEdges));
        decoded.MaxTreeEdges = 0;
    }
    // Reached with an error in decoder.first too: the fields that could be read are kept.
    out = std::move(decoded);
    return decoder.first;
}

Config readConfig(const std::string& path) {
    std::string content;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        check(Error::make(ErrorKind::Io, fmt::format("open {}: {}", path, std::strerror(errno))));
    } else {
        in.seekg(0, std::ios::end);
        const auto size = in.tellg();
        in.seekg(0, std::ios::beg);
        // tellg gives -1 on failure, which must be caught before the cast below turns it into a
        // huge size.
        if (size < 0) {
            check(Error::make(ErrorKind::Io, fmt::format("read {}: cannot tell its size", path)));
        } else if (static_cast<std::uint64_t>(size) > kMaxConfigBytes) {
            check(Error::make(ErrorKind::Io, fmt::format("read {}: {} bytes is more than the {} a config file may hold",
                                                         path, static_cast<std::int64_t>(size), kMaxConfigBytes)));
        } else {
            content.resize(static_cast<size_t>(size));
            if (!in.read(content.data(), size)) {
                check(Error::make(ErrorKind::Io, fmt::format("read {}: {}", path, std::strerror(errno))));
                // A partly read text must not be parsed, so it is dropped and decoding sees empty
                // content.
                content.clear();
            }
        }
    }
    Config config;
    check(decodeConfig(content, config));
    return config;
}

}  // namespace chainflow
