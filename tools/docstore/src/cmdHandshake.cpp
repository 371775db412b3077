// hello and the other commands drivers and shells send while connecting.
#include <chrono>
#include <string>

#include "commands.hpp"

namespace docstore {
namespace {

// Answers the commands a client sends while it sets up a connection, mostly from constants and
// without reading stored documents. Handlers take the request as an Invocation, append their
// fields to the reply passed in, and return an Error that is none on success. The size limit is
// reported by both hello and buildInfo, so a client gets the same answer from either. No state is
// kept between calls, so the commands may come in any order.
constexpr std::int32_t kMaxBsonObjectSize = 16 * 1024 * 1024;
constexpr std::int32_t kMaxWriteBatchSize = 100000;
constexpr std::int32_t kMinWireVersion = 0;
constexpr std::int32_t kMaxWireVersion = 17;  // MongoDB 6.0
// The same version is spelled out as numbers in versionArray and as "6.0" under
// featureCompatibilityVersion, and it goes with kMaxWireVersion, so these change together.
constexpr std::string_view kVersion = "6.0.0";

// Passes both lengths explicitly, because a string_view need not end in a zero byte.
void appendUtf8(bson_t* b, std::string_view key, std::string_view value) {
    bson_append_utf8(b, key.data(), static_cast<int>(key.size()), value.data(), static_cast<int>(value.size()));
}

}  // namespace

Error cmdHello(Invocation& inv, bson_t* reply) {
    bool helloOk = false;
    bson_iter_t it;
    if (findField(inv, "helloOk", it)) helloOk = isTruthy(&it);
    // The field follows the name the client used: "hello" gets isWritablePrimary, while any other
    // name that reaches this handler gets the older ismaster.
    if (inv.name == "hello")
        bson_append_bool(reply, "isWritablePrimary", 17, true);
    else
        bson_append_bool(reply, "ismaster", 8, true);
    // Echoed only to a client that sent a truthy helloOk, which tells it that it may use hello
    // from then on.
    if (helloOk) bson_append_bool(reply, "helloOk", 7, true);
    // No topologyVersion: clients then poll instead of holding awaitable hellos.
    bson_append_int32(reply, "maxBsonObjectSize", 17, kMaxBsonObjectSize);
    bson_append_int32(reply, "maxMessageSizeBytes", 19, kMaxMessageBytes);
    bson_append_int32(reply, "maxWriteBatchSize", 17, kMaxWriteBatchSize);
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    bson_append_date_time(reply, "localTime", 9, now.count());
    // Drivers read the presence of this field as support for sessions, which is why endSessions
    // has to be accepted as well.
    bson_append_int32(reply, "logicalSessionTimeoutMinutes", 28, 30);
    // The mask keeps the low 31 bits, so the int32 cannot turn negative: an id of 0x80000001 is
    // reported as 1.
    bson_append_int32(reply, "connectionId", 12, static_cast<std::int32_t>(inv.connectionId & 0x7fffffff));
    bson_append_int32(reply, "minWireVersion", 14, kMinWireVersion);
    bson_append_int32(reply, "maxWireVersion", 14, kMaxWireVersion);
    bson_append_bool(reply, "readOnly", 8, false);
    return Error::none();
}

Error cmdPing(Invocation&, bson_t*) { return Error::none(); }

Error cmdBuildInfo(Invocation&, bson_t* reply) {
    appendUtf8(reply, "version", kVersion);
    appendUtf8(reply, "gitVersion", "docstore");
    bson_t arr;
    bson_append_array_begin(reply, "versionArray", 12, &arr);
    // The key length is fixed at 1, which holds for the array keys "0" to "9" only.
    for (const auto& [k, v] : {std::pair{"0", 6}, {"1", 0}, {"2", 0}, {"3", 0}}) bson_append_int32(&arr, k, 1, v);
    bson_append_array_end(reply, &arr);
    bson_t modules;
    // Begun and ended at once to give an empty array; a child must be ended before its parent is
    // appended to again.
    bson_append_array_begin(reply, "modules", 7, &modules);
    bson_append_array_end(reply, &modules);
    appendUtf8(reply, "allocator", "system");
    appendUtf8(reply, "javascriptEngine", "none");
    appendUtf8(reply, "sysInfo", "deprecated");
    bson_append_int32(reply, "bits", 4, 64);
    bson_append_bool(reply, "debug", 5, false);
    bson_append_int32(reply, "maxBsonObjectSize", 17, kMaxBsonObjectSize);
    bson_t engines;
    bson_append_array_begin(reply, "storageEngines", 14, &engines);
    appendUtf8(&engines, "0", "docstore");
    bson_append_array_end(reply, &engines);
    bson_t openssl;
    bson_append_document_begin(reply, "openssl", 7, &openssl);
    appendUtf8(&openssl, "running", "disabled");
    bson_append_document_end(reply, &openssl);
    bson_t env;
    bson_append_document_begin(reply, "buildEnvironment", 16, &env);
    appendUtf8(&env, "target_os", "linux");
    appendUtf8(&env, "target_arch", "x86_64");
    bson_append_document_end(reply, &env);
    return Error::none();
}

Error cmdGetParameter(Invocation& inv, bson_t* reply) {
    bson_iter_t it;
    iterInit(&it, inv.body);
    bson_iter_next(&it);
    // The first field of the body is the command itself. The type is tested before the string is
    // read, so {getParameter: 1, quiet: 1} leaves all false and goes by the field names that
    // follow.
    const bool all = BSON_ITER_HOLDS_UTF8(&it) && std::string_view{bson_iter_utf8(&it, nullptr)} == "*";
    bool any = false;
    // A parameter counts as asked for when its field is present, whatever its value. With "*" the
    // lookup is skipped.
    if (all || findField(inv, "featureCompatibilityVersion", it)) {
        bson_t fcv;
        bson_append_document_begin(reply, "featureCompatibilityVersion", 27, &fcv);
        appendUtf8(&fcv, "version", "6.0");
        bson_append_document_end(reply, &fcv);
        any = true;
    }
    if (all || findField(inv, "authenticationMechanisms", it)) {
        bson_t mechs;
        bson_append_array_begin(reply, "authenticationMechanisms", 24, &mechs);
        bson_append_array_end(reply, &mechs);
        any = true;
    }
    if (all || findField(inv, "logLevel", it)) {
        bson_append_int32(reply, "logLevel", 8, 0);
        any = true;
    }
    if (all || findField(inv, "quiet", it)) {
        bson_append_bool(reply, "quiet", 5, false);
        any = true;
    }
    // Unknown names pass unreported as long as one known name was asked for; the error comes only
    // when nothing was appended.
    if (!any) return makeError(ErrorCode::InvalidOptions, "no option found to get");
    return Error::none();
}

Error cmdGetLog(Invocation& inv, bson_t* reply) {
    bson_iter_t it;
    iterInit(&it, inv.body);
    bson_iter_next(&it);
    if (!BSON_ITER_HOLDS_UTF8(&it)) return wrongType(inv, "getLog", bson_iter_type(&it), "type 'string'");
    const std::string_view which = bson_iter_utf8(&it, nullptr);
    if (which == "*") {
        bson_t names;
        bson_append_array_begin(reply, "names", 5, &names);
        appendUtf8(&names, "0", "global");
        appendUtf8(&names, "1", "startupWarnings");
        bson_append_array_end(reply, &names);
        return Error::none();
    }
    // Only the two names listed under "*" are accepted, and both give an empty log.
    if (which != "global" && which != "startupWarnings")
        return makeError(ErrorCode::BadValue, "No log named '" + std::string{which} + "'");
    bson_append_int32(reply, "totalLinesWritten", 17, 0);
    bson_t log;
    bson_append_array_begin(reply, "log", 3, &log);
    bson_append_array_end(reply, &log);
    return Error::none();
}

Error cmdEndSessions(Invocation& inv, bson_t*) {
    bson_iter_t it;
    iterInit(&it, inv.body);
    bson_iter_next(&it);
    if (!BSON_ITER_HOLDS_ARRAY(&it)) return wrongType(inv, "endSessions", bson_iter_type(&it), "type 'array'");
    return Error::none();  // sessions are not tracked, so there is nothing to end
}

}  // namespace docstore
