/*
 * Appends integers, hashes and block headers to a string in wire form, formats the text of some
 * block fields, and measures transactions without their witness. The put functions only append, so
 * a caller builds a structure by calling them in field order. strippedSizeOf goes the other way:
 * it walks finished bytes with the two local helpers, which share a position and stop when the
 * bytes run out.
 */
#include "serialization.hpp"

#include <cstdio>

// Shifting the value, not copying its memory, makes the order independent of the host: 0x207fffff
// is appended as ff ff 7f 20.
void putLE32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

void putLE64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

// Must use the same limits as putCompactSize, or computed sizes would differ from the bytes
// written. 252 takes 1 byte, 253 takes 3, 65536 takes 5.
std::size_t compactSizeBytes(std::uint64_t value) {
    if (value < 253) return 1;
    if (value <= 0xffff) return 3;
    if (value <= 0xffffffff) return 5;
    return 9;
}

// The shortest form is chosen; 253 to 255 cannot stand for themselves because those bytes announce
// a longer number. 300 is written as fd 2c 01.
void putCompactSize(std::string& out, std::uint64_t value) {
    if (value < 253) {
        out += static_cast<char>(value);
    } else if (value <= 0xffff) {
        out += static_cast<char>(0xfd);
        out += static_cast<char>(value & 0xff);
        out += static_cast<char>(value >> 8);
    } else if (value <= 0xffffffff) {
        out += static_cast<char>(0xfe);
        putLE32(out, static_cast<std::uint32_t>(value));
    } else {
        out += static_cast<char>(0xff);
        putLE64(out, value);
    }
}

void putReversedHash(std::string& out, const Hash32& h) {
    for (std::size_t i = h.bytes.size(); i-- > 0;) out += static_cast<char>(h.bytes[i]);
}

// The field order is fixed and the sizes add up to kBlockHeaderBytes: 4 + 32 + 32 + 4 + 4 + 4 =
// 80. Version and time keep only their low 32 bits.
void putBlockHeader(std::string& out, const BlockHeaderFields& header) {
    putLE32(out, static_cast<std::uint32_t>(header.version));
    putReversedHash(out, header.previous);
    putReversedHash(out, header.merkleRoot);
    putLE32(out, static_cast<std::uint32_t>(header.time));
    putLE32(out, header.bits);
    putLE32(out, header.nonce);
}

std::int64_t blockVersionAt(std::int64_t height) { return height == 0 ? 1 : 0x20000000; }

std::string versionHexText(std::int64_t version) {
    char buf[16];
    // Narrowing to 32 bits first holds the text to eight digits even for a negative version: -1
    // gives "ffffffff".
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(static_cast<std::uint32_t>(version)));
    return buf;
}

std::string chainworkText(std::int64_t height) {
    // Heights start at 0, hence the + 1: height 99 means 100 blocks and work 200, which ends in
    // "c8". A negative height gives zero work.
    const std::uint64_t work = 2 * static_cast<std::uint64_t>(height < 0 ? 0 : height + 1);
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(work));
    return std::string(48, '0') + buf;
}

namespace {

// Reads a compact size at `at`, moving past it; false when the bytes end first.
bool readCompactSize(std::string_view bytes, std::size_t& at, std::uint64_t& value) {
    if (at >= bytes.size()) return false;
    const auto first = static_cast<unsigned char>(bytes[at++]);
    // Longer forms of small numbers are accepted too: fd 05 00 reads as 5.
    const std::size_t width = first < 253 ? 0 : first == 253 ? 2 : first == 254 ? 4 : 8;
    if (width == 0) {
        value = first;
        return true;
    }
    if (bytes.size() - at < width) return false;
    value = 0;
    for (std::size_t i = 0; i < width; ++i) value |= std::uint64_t{static_cast<unsigned char>(bytes[at + i])} << (8 * i);
    at += width;
    return true;
}

// Moves past `count` items, each `before` bytes, a compact-size-prefixed script and `after` bytes.
bool skipItems(std::string_view bytes, std::size_t& at, std::uint64_t count, std::size_t before, std::size_t after) {
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t script = 0;
        if (bytes.size() - at < before) return false;
        at += before;
        // Each length is compared with the bytes that remain, not added to `at`, so a huge script
        // length cannot overflow the sum. `at` never passes the end, which keeps the subtractions
        // valid.
        if (!readCompactSize(bytes, at, script) || script > bytes.size() - at || bytes.size() - at - script < after) return false;
        at += script + after;
    }
    return true;
}

}  // namespace

std::size_t strippedSizeOf(std::string_view bytes) {
    // Bytes 4 and 5, after the version, are the marker and flag of a transaction with witness
    // data. The size test comes first so that both can be read.
    if (bytes.size() < 10 || bytes[4] != '\0' || bytes[5] != '\x01') return bytes.size();
    std::size_t at = 6;
    std::uint64_t inputs = 0, outputs = 0;
    if (!readCompactSize(bytes, at, inputs) || !skipItems(bytes, at, inputs, 36, 4)) return bytes.size();
    if (!readCompactSize(bytes, at, outputs) || !skipItems(bytes, at, outputs, 8, 0)) return bytes.size();
    const std::size_t witnessStart = at;
    // There is one witness stack per input, with no count of its own. Its items are just
    // length-prefixed bytes, hence the zeros.
    for (std::uint64_t i = 0; i < inputs; ++i) {
        std::uint64_t items = 0;
        if (!readCompactSize(bytes, at, items) || !skipItems(bytes, at, items, 0, 0)) return bytes.size();
    }
    // Exactly the 4-byte lock time must be left; otherwise the bytes were not such a transaction
    // and count in full.
    if (bytes.size() - at != 4) return bytes.size();
    // Takes off marker, flag and witness. With 192 bytes in all, 108 of them witness, the result
    // is 192 - 2 - 108 = 82.
    return bytes.size() - 2 - (at - witnessStart);
}
