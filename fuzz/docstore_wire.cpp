// One incoming message as the server's session has it after framing: the
// header's length is the number of bytes read. OP_QUERY goes to its parser,
// everything else to OP_MSG's (the opcode would otherwise rarely be hit).
// Every document a parse hands out must then be readable by libbson.
#include <bson/bson.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "docstoreInput.hpp"
#include "wireMessage.hpp"

using namespace docstore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size <= kHeaderBytes || size > static_cast<std::size_t>(kMaxMessageBytes)) return 0;
    std::vector<std::uint8_t> message(data, data + size);
    const auto length = static_cast<std::int32_t>(size);
    std::memcpy(message.data(), &length, sizeof length);
    const MessageHeader header = parseHeader(message.data());

    if (header.opCode == static_cast<std::int32_t>(OpCode::Query)) {
        OpQueryRequest q;
        if (!parseOpQuery(message.data(), message.size(), q).ok()) return 0;
        fuzz::expectReadable(q.query);
        bson_iter_t it;
        if (iterInit(&it, q.query) && bson_iter_next(&it) && BSON_ITER_HOLDS_DOCUMENT(&it))
            fuzz::expectReadable(viewOf(*bson_iter_value(&it)));
        return 0;
    }

    OpMsgRequest req;
    bool closeAfter = false;
    if (!parseOpMsg(message.data(), message.size(), req, closeAfter).ok()) return 0;
    fuzzCheck(!closeAfter, "a parsed message keeps its connection");
    fuzz::expectReadable(req.body);
    for (const DocumentSequence& seq : req.sequences)
        for (const DocView& doc : seq.docs) fuzz::expectReadable(doc);
    bson_iter_t it;
    if (iterInit(&it, req.body) && findKey(&it, "$db") && BSON_ITER_HOLDS_UTF8(&it)) {
        std::uint32_t len = 0;
        (void)bson_iter_utf8(&it, &len);
    }
    return 0;
}
