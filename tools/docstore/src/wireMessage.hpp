// wireMessage: MongoDB wire protocol framing. The 16-byte header; OP_MSG with
// body and document-sequence sections and the optional CRC-32C checksum;
// OP_QUERY for the legacy hello handshake; and the prefixes of OP_MSG and
// OP_REPLY answers. Every document is validated before anyone reads it.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "bsonDoc.hpp"
#include "error.hpp"

namespace docstore {

enum class OpCode : std::int32_t {
    Reply = 1,
    Update = 2001,
    Insert = 2002,
    Query = 2004,
    GetMore = 2005,
    Delete = 2006,
    KillCursors = 2007,
    Compressed = 2012,
    Msg = 2013,
};

constexpr std::size_t kHeaderBytes = 16;
// The maxMessageSizeBytes docstore advertises and enforces.
constexpr std::int32_t kMaxMessageBytes = 48000000;

struct MessageHeader {
    std::int32_t length = 0;
    std::int32_t requestId = 0;
    std::int32_t responseTo = 0;
    std::int32_t opCode = 0;
};
MessageHeader parseHeader(const std::uint8_t* p);

struct DocumentSequence {
    std::string_view identifier;
    std::vector<DocView> docs;
};

struct OpMsgRequest {
    std::uint32_t flags = 0;
    DocView body;
    std::vector<DocumentSequence> sequences;
    bool moreToCome = false;
};

// Parses an OP_MSG whose whole message (header included) is `msg`. Sets
// `closeAfter` for faults after which the connection must be dropped
// (unknown required flag, unknown section kind, bad checksum).
Error parseOpMsg(const std::uint8_t* msg, std::size_t len, OpMsgRequest& out, bool& closeAfter);

struct OpQueryRequest {
    std::int32_t flags = 0;
    std::string_view fullCollectionName;
    std::int32_t numberToSkip = 0;
    std::int32_t numberToReturn = 0;
    DocView query;
};
Error parseOpQuery(const std::uint8_t* msg, std::size_t len, OpQueryRequest& out);

// Header, flag bits and section kind of an OP_MSG reply carrying `docLen` bytes.
std::array<std::uint8_t, 21> opMsgReplyPrefix(std::int32_t requestId, std::int32_t responseTo, std::uint32_t docLen);
// Header and fields of an OP_REPLY carrying one document of `docLen` bytes.
std::array<std::uint8_t, 36> opReplyPrefix(std::int32_t requestId, std::int32_t responseTo, std::int32_t responseFlags,
                                           std::uint32_t docLen);

constexpr std::int32_t kReplyQueryFailure = 2;

}  // namespace docstore
