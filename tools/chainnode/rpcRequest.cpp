/*
 * Turns a request body into a reply body with its HTTP status. answerRpc parses the text and sends
 * a single object, or each element of a batch, through answerOne, which checks the request's
 * shape, applies the forced failures, then finds and calls the method. Successes and failures are
 * both framed by writeReply, so they have the same three members. The id is carried as JSON text
 * from the moment it is read, so that later errors can repeat it.
 */
#include "rpcRequest.hpp"

#include "jsonCopy.hpp"
#include "jsonWriter.hpp"

using simdjson::dom::element;
using simdjson::dom::element_type;

namespace {

// An empty errorCode means success. It is kept beside the text so that answerRpc can choose a
// status without reading the reply again.
struct Single {
    std::string reply;  // without the newline
    std::optional<int> errorCode;
};

// Writes all three members each time, with null for whichever of result and error does not apply.
// `result` and `idJson` must already be valid JSON, because they are inserted as they are;
// `result` is ignored when `error` is set.
void writeReply(std::string& out, std::string_view result, const RpcError* error, const std::string& idJson) {
    JsonWriter w(out);
    w.beginObject();
    w.key("result");
    if (error) {
        w.null();
    } else {
        w.raw(result);
    }
    w.key("error");
    if (error) {
        w.beginObject();
        w.key("code");
        w.int64(error->code);
        w.key("message");
        w.string(error->message);
        w.endObject();
    } else {
        w.null();
    }
    w.key("id");
    w.raw(idJson);
    w.endObject();
}

Single failWith(RpcError error, const std::string& idJson) {
    Single s;
    writeReply(s.reply, {}, &error, idJson);
    s.errorCode = error.code;
    return s;
}

Single answerOne(element request, const Chain& chain, const std::vector<FailRule>& failures) {
    simdjson::dom::object obj;
    if (request.get_object().get(obj) != simdjson::SUCCESS) {
        return failWith({kRpcInvalidRequest, "Invalid Request object"}, "null");
    }
    // The id is read before the other members so that the errors below can echo it. A request
    // without one is answered with null.
    std::string idJson = "null";
    element idElement;
    if (obj.at_key("id").get(idElement) == simdjson::SUCCESS) {
        idJson.clear();
        JsonWriter w(idJson);
        writeElement(w, idElement);
    }

    element methodElement;
    if (obj.at_key("method").get(methodElement) != simdjson::SUCCESS || methodElement.is_null()) {
        return failWith({kRpcInvalidRequest, "Missing method"}, idJson);
    }
    std::string_view methodName;
    if (methodElement.get_string().get(methodName) != simdjson::SUCCESS) {
        return failWith({kRpcInvalidRequest, "Method must be a string"}, idJson);
    }
    std::optional<element> params;
    element paramsElement;
    if (obj.at_key("params").get(paramsElement) == simdjson::SUCCESS && !paramsElement.is_null()) {
        if (paramsElement.type() != element_type::ARRAY && paramsElement.type() != element_type::OBJECT) {
            return failWith({kRpcInvalidRequest, "Params must be an array or object"}, idJson);
        }
        params = paramsElement;
    }

    // Forced failures come after the shape checks but before the method lookup, so a rule also
    // works for a name the table does not have. The first rule that matches wins.
    for (const FailRule& rule : failures) {
        if (rule.method == methodName) return failWith(rule.error, idJson);
    }
    const Method* method = findMethod(methodName, dialectOf(chain));
    if (!method) return failWith({kRpcMethodNotFound, "Method not found"}, idJson);

    // The method writes into its own buffer, so whatever it wrote before failing never reaches the
    // reply.
    std::string result;
    JsonWriter w(result);
    if (auto error = callMethod(*method, chain, params, w)) return failWith(*error, idJson);
    Single s;
    writeReply(s.reply, result, nullptr, idJson);
    return s;
}

}  // namespace

// Codes without a status of their own give 500: -8 and the parse error -32700 both do.
unsigned httpStatusForRpcError(int code) {
    if (code == kRpcInvalidRequest) return 400;
    if (code == kRpcMethodNotFound) return 404;
    return 500;
}

// Elements point into the parser's document, which its next parse replaces; the reply is complete
// text before this returns, so the parser can then be reused.
RpcReplyText answerRpc(std::string_view body, const Chain& chain, const std::vector<FailRule>& failures,
                       simdjson::dom::parser& parser) {
    RpcReplyText reply;
    element root;
    if (parser.parse(body.data(), body.size()).get(root) != simdjson::SUCCESS) {
        Single s = failWith({kRpcParseError, "Parse error"}, "null");
        reply.status = httpStatusForRpcError(kRpcParseError);
        reply.body = std::move(s.reply);
    } else if (root.type() == element_type::OBJECT) {
        Single s = answerOne(root, chain, failures);
        if (s.errorCode) reply.status = httpStatusForRpcError(*s.errorCode);
        reply.body = std::move(s.reply);
    } else if (root.type() == element_type::ARRAY) {
        // A batch: every element answered in order, the whole with status 200.
        reply.body.push_back('[');
        const simdjson::dom::array requests = root.get_array().value_unsafe();
        for (element request : requests) {
            // The opening bracket is one character, so a longer body means an earlier reply is
            // there and needs a comma. An empty batch gives "[]".
            if (reply.body.size() > 1) reply.body += ',';
            // The error code is dropped, so failures in a batch show only inside their own
            // replies. An element that is not an object gets an Invalid Request reply in its
            // place.
            reply.body += answerOne(request, chain, failures).reply;
        }
        reply.body += ']';
    } else {
        Single s = failWith({kRpcParseError, "Top-level object parse error"}, "null");
        reply.status = httpStatusForRpcError(kRpcParseError);
        reply.body = std::move(s.reply);
    }
    reply.body += '\n';
    return reply;
}
