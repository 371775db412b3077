/*
 * Checks which content type detectContentType names for the leading bytes of a body. Each row of
 * the table is a sample and the type expected for it, run as a test of its own under a name made
 * from the row. Known signatures give their type; without one, the answer is plain text, also for
 * an empty body, unless a binary byte makes it application/octet-stream. A separate test pins how
 * many bytes are looked at.
 */
#include "http/sniff.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using namespace std::string_literals;

using namespace chainflow;

// The sample is a std::string because many hold zero bytes. The s suffix on a literal keeps them:
// "a\x00z"s has three bytes, while the plain literal would end after the "a".
struct SniffCase {
    const char* name;
    std::string head;
    const char* type;
};

std::string mp3Frames() {
    // MPEG-1 layer III, 128 kbit/s, 44.1 kHz, no padding: 417-byte frames.
    std::string frame = "\xFF\xFB\x90\x00"s + std::string(413, '\x11');
    // The first header announces 417 bytes: 144 * 128000 / 44100, rounded down. Four header bytes
    // and 413 of filler make up that length, so the repeated header starts at offset 417, where a
    // reader following the first frame expects the next one. Changing the filler's length would
    // break that.
    return frame + frame.substr(0, 4);
}

std::string mp4Box(std::string brands) {
    // The literal is split before "ftyp" because "f" is a hex digit and would be taken into the
    // escape in front of it. The first four bytes hold the place of the box size.
    std::string box = "\x00\x00\x00\x00" "ftyp"s + brands;
    while (box.size() % 4) box += '\0';
    // Set after the padding, so that the size covers it: 8 bytes of brands give 16, and 16 give
    // 24. The size is big-endian, so its last byte is enough while the box stays below 256 bytes.
    box[3] = static_cast<char>(box.size());
    return box;
}

// Near misses stand beside the hits. Blanks may precede HTML and XML but not "%PDF-", and a tag
// needs a byte that ends it, so "<html" alone is plain text. RIFF samples are told apart by the
// name at offset 8, and webm and matroska by the name after their shared opening bytes.
const SniffCase kSniffCases[] = {
    // what every endpoint writes
    {"json array", "[]\n", "text/plain; charset=utf-8"},
    {"json object", R"({"nodes":null,"edges":[]})" "\n", "text/plain; charset=utf-8"},
    {"message", "ask for recommendations in /r\n", "text/plain; charset=utf-8"},
    {"refusal", "ip not allowed to post images\n", "text/plain; charset=utf-8"},
    {"line end", "\n", "text/plain; charset=utf-8"},
    {"empty", "", "text/plain; charset=utf-8"},
    {"utf-8 text", "caf\xC3\xA9", "text/plain; charset=utf-8"},
    // HTML: any case, after whitespace, with a tag-terminating byte
    {"doctype", "<!DOCTYPE html><html>", "text/html; charset=utf-8"},
    {"doctype lower", "<!doctype HTML>", "text/html; charset=utf-8"},
    {"html after blanks", " \t\r\n\x0c<html>", "text/html; charset=utf-8"},
    {"body", "<BODY bgcolor=x>", "text/html; charset=utf-8"},
    {"comment", "<!-- x -->", "text/html; charset=utf-8"},
    {"a", "<a href=x>", "text/html; charset=utf-8"},
    {"br", "<br>", "text/html; charset=utf-8"},
    {"p", "<p>hi", "text/html; charset=utf-8"},
    {"h1", "<h1>T</h1>", "text/html; charset=utf-8"},
    {"script", "<script>", "text/html; charset=utf-8"},
    {"no terminator", "<html", "text/plain; charset=utf-8"},
    {"other tag", "<htmlx>", "text/plain; charset=utf-8"},
    {"abbr", "<abbr>", "text/plain; charset=utf-8"},
    {"xml", "  <?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
    {"pdf", "%PDF-1.4", "application/pdf"},
    {"pdf after blank", " %PDF-1.4", "text/plain; charset=utf-8"},
    {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
    {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
    {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
    {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
    // images
    {"ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
    {"cur", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
    {"bmp", "BM\x36\x00"s, "image/bmp"},
    {"gif87", "GIF87a", "image/gif"},
    {"gif89", "GIF89a\x01\x00"s, "image/gif"},
    {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
    {"png", "\x89PNG\r\n\x1A\n\x00\x00"s, "image/png"},
    {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
    // audio and video
    {"aiff", "FORM\x00\x00\x00\x10" "AIFF"s, "audio/aiff"},
    {"mp3 id3", "ID3\x03\x00", "audio/mpeg"},
    {"mp3 frames", mp3Frames(), "audio/mpeg"},
    {"ogg", "OggS\x00\x02"s, "application/ogg"},
    {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
    {"avi", "RIFF\x00\x10\x00\x00" "AVI LIST"s, "video/avi"},
    {"wave", "RIFF\x00\x10\x00\x00WAVEfmt "s, "audio/wave"},
    {"mp4 major brand", mp4Box("mp42\x00\x00\x00\x00"s), "video/mp4"},
    {"mp4 compatible brand", mp4Box("isom\x00\x00\x02\x00iso2mp41"s), "video/mp4"},
    {"ftyp without mp4", mp4Box("qt  \x00\x00\x00\x00qt  "s), "application/octet-stream"},
    {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm\x42\x87"s, "video/webm"},
    {"matroska", "\x1A\x45\xDF\xA3\x9F\x42\x82\x88matroska"s, "application/octet-stream"},
    // archives
    {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
    {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
    {"rar", "Rar \x1A\x07\x00\x01"s, "application/x-rar-compressed"},
    // binary bytes
    {"nul", "a\x00z"s, "application/octet-stream"},
    {"escape", "\x1B[0m", "text/plain; charset=utf-8"},  // 0x1B is no binary byte
    {"form feed", "a\x0C" "b", "text/plain; charset=utf-8"},
    {"vertical tab", "a\x0B" "b", "application/octet-stream"},
    {"unit separator", "a\x1F", "application/octet-stream"},
};

class Sniff : public ::testing::TestWithParam<SniffCase> {};

TEST_P(Sniff, DetectsType) { EXPECT_EQ(detectContentType(GetParam().head), GetParam().type) << GetParam().name; }
INSTANTIATE_TEST_SUITE_P(Sniff, Sniff, ::testing::ValuesIn(kSniffCases),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores here, so
                             // "utf-8 text" becomes "utf_8_text". The results must also be unique:
                             // two row names that differ only in punctuation would clash.
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

TEST(Sniff, LooksOnlyAtTheLeadingBytes) {
    // Fills the inspected range exactly. A zero byte appended at index kSniffBytes lies just
    // outside and changes nothing.
    std::string text(kSniffBytes, 'a');
    EXPECT_EQ(detectContentType(text + std::string(1, '\0')), "text/plain; charset=utf-8");
    // Now the zero byte is at index kSniffBytes - 1, the last one inspected, and the same text
    // counts as binary.
    text.back() = '\0';
    EXPECT_EQ(detectContentType(text), "application/octet-stream");
}

}  // namespace
