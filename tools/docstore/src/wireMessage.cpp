/*
 * Decodes MongoDB wire requests (OP_MSG and OP_QUERY) and builds the fixed bytes that precede a
 * reply document. The two request parsers move a position through the buffer, check the remaining
 * room before reading a field, and run validateBson on a document before using its length. Their
 * results are views into msg, so the buffer must outlive the request structure. A failed parse can
 * leave that structure partly filled, so use it only after success.
 */
#include "wireMessage.hpp"

#include <cstring>
#include <string>

#include "bsonValidate.hpp"
#include "crc32c.hpp"

namespace docstore {
namespace {

constexpr std::uint32_t kChecksumPresent = 1u << 0;
constexpr std::uint32_t kMoreToCome = 1u << 1;
constexpr std::uint32_t kRequiredBits = 0xffffu;

void putInt32(std::uint8_t* p, std::int32_t v) { std::memcpy(p, &v, 4); }

Error malformed(std::string what) { return makeError(ErrorCode::InvalidBSON, "malformed OP_MSG: " + std::move(what)); }

}  // namespace

// Reads 16 bytes with no length check; the caller must have them.
MessageHeader parseHeader(const std::uint8_t* p) {
    return MessageHeader{readInt32(p), readInt32(p + 4), readInt32(p + 8), readInt32(p + 12)};
}

Error parseOpMsg(const std::uint8_t* msg, std::size_t len, OpMsgRequest& out, bool& closeAfter) {
    closeAfter = false;
    out = OpMsgRequest{};
    if (len < kHeaderBytes + 4 + 1) return malformed("message too short");
    out.flags = readUint32(msg + kHeaderBytes);
    // The low 16 flag bits must be understood, while unknown upper bits are let through: flags 0x4
    // is refused, 0x10000 passes.
    if (out.flags & kRequiredBits & ~(kChecksumPresent | kMoreToCome)) {
        closeAfter = true;
        return makeError(ErrorCode::IllegalOpMsgFlag, "Unrecognized required bits in OP_MSG flags: " +
                                                          std::to_string(out.flags & kRequiredBits));
    }
    out.moreToCome = (out.flags & kMoreToCome) != 0;
    std::size_t end = len;
    if (out.flags & kChecksumPresent) {
        if (len < kHeaderBytes + 4 + 1 + 4) return malformed("no room for the checksum");
        // Sections stop before the checksum, which covers all bytes ahead of it, header included.
        end = len - 4;
        if (crc32c(msg, end) != readUint32(msg + end)) {
            closeAfter = true;
            return makeError(ErrorCode::InvalidBSON, "OP_MSG checksum mismatch");
        }
    }
    std::size_t pos = kHeaderBytes + 4;
    bool haveBody = false;
    while (pos < end) {
        const std::uint8_t kind = msg[pos++];
        if (kind == 0) {
            if (haveBody) return malformed("more than one body section");
            if (Error e = validateBson(msg + pos, end - pos); !e.ok()) return e;
            out.body = DocView{msg + pos, readUint32(msg + pos)};
            pos += out.body.len;
            haveBody = true;
        } else if (kind == 1) {
            if (end - pos < 4) return malformed("truncated document sequence");
            const std::int32_t size = readInt32(msg + pos);
            // The size counts its own four bytes, so the minimum of 5 is an empty identifier's
            // terminator and no documents. Testing the signed value first stops a negative size
            // from becoming huge in the cast. With identifier "documents" and two 20-byte
            // documents, size is 4 + 10 + 40 = 54.
            if (size < 5 || static_cast<std::size_t>(size) > end - pos) return malformed("bad document sequence size");
            const std::size_t seqEnd = pos + static_cast<std::size_t>(size);
            std::size_t p = pos + 4;
            const void* nul = std::memchr(msg + p, 0, seqEnd - p);
            if (!nul) return malformed("unterminated document sequence identifier");
            DocumentSequence seq;
            const auto idLen = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - (msg + p));
            seq.identifier = std::string_view{reinterpret_cast<const char*>(msg + p), idLen};
            p += idLen + 1;
            while (p < seqEnd) {
                // Bounded by seqEnd, not end, so a document cannot run into the next section.
                if (Error e = validateBson(msg + p, seqEnd - p); !e.ok()) return e;
                const std::uint32_t dl = readUint32(msg + p);
                seq.docs.push_back(DocView{msg + p, dl});
                p += dl;
            }
            for (const auto& other : out.sequences)
                if (other.identifier == seq.identifier)
                    return makeError(ErrorCode::IDLDuplicateField,
                                     "Duplicate document sequence: " + std::string{seq.identifier});
            out.sequences.push_back(std::move(seq));
            pos = seqEnd;
        } else {
            closeAfter = true;
            return malformed("unknown section kind " + std::to_string(kind));
        }
    }
    if (!haveBody) return malformed("no body section");
    // Sections may come in any order, so clashes between the body and the sequences can be looked
    // for only once the loop is done. Each search starts from a fresh iterator at the body's first
    // field.
    for (const auto& seq : out.sequences) {
        bson_iter_t it;
        if (iterInit(&it, out.body) && findKey(&it, seq.identifier))
            return makeError(ErrorCode::IDLDuplicateField,
                             "Duplicate field: '" + std::string{seq.identifier} + "' is both in the body and a sequence");
    }
    return Error::none();
}

Error parseOpQuery(const std::uint8_t* msg, std::size_t len, OpQueryRequest& out) {
    out = OpQueryRequest{};
    std::size_t pos = kHeaderBytes;
    // Room for the flags, an empty name's terminator, two int32 counts and the smallest BSON
    // document, 5 bytes.
    if (len < pos + 4 + 1 + 8 + 5) return makeError(ErrorCode::InvalidBSON, "malformed OP_QUERY: message too short");
    out.flags = readInt32(msg + pos);
    pos += 4;
    const void* nul = std::memchr(msg + pos, 0, len - pos);
    if (!nul) return makeError(ErrorCode::InvalidBSON, "malformed OP_QUERY: unterminated collection name");
    const auto nameLen = static_cast<std::size_t>(static_cast<const std::uint8_t*>(nul) - (msg + pos));
    out.fullCollectionName = std::string_view{reinterpret_cast<const char*>(msg + pos), nameLen};
    pos += nameLen + 1;
    // The first check allowed for an empty name; a longer one may have used up the space needed
    // here.
    if (len - pos < 8 + 5) return makeError(ErrorCode::InvalidBSON, "malformed OP_QUERY: message too short");
    out.numberToSkip = readInt32(msg + pos);
    out.numberToReturn = readInt32(msg + pos + 4);
    pos += 8;
    if (Error e = validateBson(msg + pos, len - pos); !e.ok()) return e;
    out.query = DocView{msg + pos, readUint32(msg + pos)};
    pos += out.query.len;
    // An optional second document, the field selector in the protocol, is validated and skipped
    // without being stored.
    if (pos < len) {
        if (Error e = validateBson(msg + pos, len - pos); !e.ok()) return e;
        pos += readUint32(msg + pos);
    }
    if (pos != len) return makeError(ErrorCode::InvalidBSON, "malformed OP_QUERY: trailing bytes");
    return Error::none();
}

// The 21 bytes are the 16-byte header, 4 flag bytes and the kind byte 0 for a body section. The
// message length counts prefix and document: a 100-byte document gives 121.
std::array<std::uint8_t, 21> opMsgReplyPrefix(std::int32_t requestId, std::int32_t responseTo, std::uint32_t docLen) {
    std::array<std::uint8_t, 21> p{};
    putInt32(p.data(), static_cast<std::int32_t>(21 + docLen));
    putInt32(p.data() + 4, requestId);
    putInt32(p.data() + 8, responseTo);
    putInt32(p.data() + 12, static_cast<std::int32_t>(OpCode::Msg));
    putInt32(p.data() + 16, 0);
    p[20] = 0;
    return p;
}

// The 36 bytes are header (16), flags (4), cursor id (8), starting position (4) and document count
// (4). The count is set to 1, so exactly one document must follow.
std::array<std::uint8_t, 36> opReplyPrefix(std::int32_t requestId, std::int32_t responseTo, std::int32_t responseFlags,
                                           std::uint32_t docLen) {
    std::array<std::uint8_t, 36> p{};
    putInt32(p.data(), static_cast<std::int32_t>(36 + docLen));
    putInt32(p.data() + 4, requestId);
    putInt32(p.data() + 8, responseTo);
    putInt32(p.data() + 12, static_cast<std::int32_t>(OpCode::Reply));
    putInt32(p.data() + 16, responseFlags);
    // cursorID (8 bytes) and startingFrom stay 0
    putInt32(p.data() + 32, 1);
    return p;
}

}  // namespace docstore
