#include "serialization.hpp"

#include <cstdio>

void putLE32(std::string& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

void putLE64(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out += static_cast<char>((value >> (8 * i)) & 0xff);
}

std::size_t compactSizeBytes(std::uint64_t value) {
    if (value < 253) return 1;
    if (value <= 0xffff) return 3;
    if (value <= 0xffffffff) return 5;
    return 9;
}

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
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(static_cast<std::uint32_t>(version)));
    return buf;
}

std::string chainworkText(std::int64_t height) {
    const std::uint64_t work = 2 * static_cast<std::uint64_t>(height < 0 ? 0 : height + 1);
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(work));
    return std::string(48, '0') + buf;
}
