/*
 * Sends several JSON-RPC calls in one POST and matches the replies to them. callBatch numbers the
 * calls consecutively, posts them and passes the answer to handOn with the first id. handOn works
 * in two passes: it first checks and sorts the whole answer by id, and only then calls `each`, so
 * a bad batch hands on nothing. The id counter carries on from batch to batch.
 */
#include "chain/batchNodeClient.hpp"

#include <fmt/format.h>

#include "chain/nodeClient.hpp"

namespace chainflow {

std::string batchLabel(const std::vector<NodeCall>& calls) {
    if (calls.empty()) return "an empty batch";
    bool oneMethod = true;
    for (const NodeCall& c : calls) oneMethod = oneMethod && c.method == calls.front().method;
    if (calls.size() == 1) return calls.front().method;
    if (!oneMethod) return fmt::format("a batch of {} calls", calls.size());
    return fmt::format("{} (a batch of {} calls)", calls.front().method, calls.size());
}

BatchNodeClient::BatchNodeClient(NodeSettings settings) : connection_(std::move(settings), NodeReuse::KeepAlive) {}

Error BatchNodeClient::callBatch(const std::vector<NodeCall>& calls, const EachReply& each) {
    // Taken once, so building the body and both posts share one time limit.
    const NodeDeadline deadline = callDeadline(connection_.settings());
    const std::int64_t firstId = nextId_;
    std::string body = "[";
    for (const NodeCall& c : calls) {
        // The body starts as "[", so a size above 1 means a call is already written and needs a
        // comma.
        if (body.size() > 1) body += ',';
        appendRpcCall(body, c.method, c.paramsJson, nextId_++);
    }
    body += ']';
    const std::string label = batchLabel(calls);
    // A kept-alive connection the node has closed meanwhile (nodes close idle
    // ones) fails before any answer; the calls only read, so they go once
    // more on a new connection, within the same deadline.
    const bool reused = connection_.isOpen();
    NodeExchange posted = connection_.post(label, body, deadline);
    if (!posted.error.ok() && reused && posted.beforeAnswer) posted = connection_.post(label, body, deadline);
    if (!posted.error.ok()) return std::move(posted.error);
    return handOn(posted.reply, calls.size(), firstId, each);
}

Error BatchNodeClient::handOn(const NodeReply& reply, std::size_t calls, std::int64_t firstId, const EachReply& each) {
    auto failed = [](std::string text) { return Error::make(ErrorKind::BadReply, std::move(text)); };
    auto notReplies = [&] {
        return failed(fmt::format("status code: {}, response: {}", reply.status, quoteExcerpt(reply.body)));
    };
    simdjson::dom::element root;
    simdjson::dom::array replies;
    // The parsed elements live in parser_ until its next parse, so `each` must not start another
    // batch on this client. A non-zero simdjson error code counts as true here.
    if (parser_.parse(reply.body).get(root) || root.get_array().get(replies)) return notReplies();

    // Each reply in the place of its call, found by id; every id once.
    std::vector<simdjson::dom::element> byCall(calls);
    std::vector<bool> seen(calls, false);
    std::size_t found = 0;
    for (simdjson::dom::element item : replies) {
        simdjson::dom::object object;
        if (item.get_object().get(object)) return notReplies();
        std::int64_t id = 0;
        if (object["id"].get_int64().get(id)) return failed("a reply of the node's batch answer has no number id");
        // Ids are consecutive, so the distance from firstId is the call's place: with firstId 11
        // and 3 calls, id 12 is index 1 and id 14 is refused.
        const std::int64_t index = id - firstId;
        if (id < firstId || index >= static_cast<std::int64_t>(calls))
            return failed(fmt::format("the node's batch answer has a reply to id {}, which no call of the batch has", id));
        if (seen[static_cast<std::size_t>(index)])
            return failed(fmt::format("the node's batch answer has two replies to id {}", id));
        seen[static_cast<std::size_t>(index)] = true;
        byCall[static_cast<std::size_t>(index)] = item;
        ++found;
    }
    // Unknown and repeated ids were refused above, so an equal count means every place in byCall
    // is filled.
    if (found < calls) return failed(fmt::format("the node's batch answer has replies to {} of its {} calls", found, calls));

    for (std::size_t index = 0; index < calls; ++index) {
        const simdjson::dom::element item = byCall[index];
        // The first pass has already checked that each item is an object, so no error can come up
        // here.
        const simdjson::dom::object object = item.get_object().value_unsafe();
        RpcErrorRead rpcError = readRpcError(object);
        if (rpcError.shape == RpcErrorRead::Shape::Malformed) {
            // An error in one call goes to `each` and the loop carries on; callBatch still returns
            // success for the batch.
            each(index, Error::make(ErrorKind::BadReply, "the node's error is not an error object"), item);
            continue;
        }
        if (rpcError.shape == RpcErrorRead::Shape::Present) {
            each(index, std::move(rpcError.error), item);
            continue;
        }
        simdjson::dom::element result;
        // Fails only when the field is absent; a result of null is handed on as a null element.
        if (object["result"].get(result)) {
            each(index, Error::make(ErrorKind::BadReply, "unexpected end of JSON input"), item);
            continue;
        }
        each(index, Error{}, result);
    }
    return {};
}

}  // namespace chainflow
