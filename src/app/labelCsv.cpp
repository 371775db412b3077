/*
 * Turns the bytes of a label file into rows, checks each row into a label, and writes fields back
 * as CSV. Bytes pass from feed() through take() to step(): the first strips a leading byte order
 * mark, the second settles what a CR means, the third runs the state machine that fills row_.
 * Finished rows wait in done_ until next() hands them out, and finish() has to follow the last
 * feed() because bytes may still be held back. A malformed row does not stop the reading: it keeps
 * the first problem found, and labelFromRow() turns that into a refusal.
 */
#include "app/labelCsv.hpp"

#include <fmt/format.h>

namespace chainflow {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isLineEnd(char c) { return c == '\n'; }

// The code point starting at `s[i]` of well-formed UTF-8, and its length.
std::uint32_t codePointAt(std::string_view s, std::size_t i, std::size_t& length) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        length = 1;
        return b0;
    }
    std::uint32_t cp = 0;
    // The lead byte alone gives the length, so the text must have passed isValidUtf8() first, as
    // labelFromRow() sees to. Example: E2 80 8B takes the second branch with cp = 2, then becomes
    // 0x80 and then 0x200B, a format character.
    if (b0 < 0xE0) length = 2, cp = b0 & 0x1Fu;
    else if (b0 < 0xF0) length = 3, cp = b0 & 0x0Fu;
    else length = 4, cp = b0 & 0x07u;
    for (std::size_t k = 1; k < length && i + k < s.size(); ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3Fu);
    return cp;
}

// Unicode's format characters (category Cf), as ranges of code points.
struct CodeRange {
    std::uint32_t first, last;
};
constexpr CodeRange kFormatCharacters[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

// Tab and line feed count as controls too, so a quoted field with a line break is read correctly
// by CsvReader but refused as part of a label.
Invisible invisible(std::uint32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return Invisible::Control;  // Cc
    if (cp == 0x2028 || cp == 0x2029) return Invisible::Format;              // Zl, Zp
    for (const CodeRange& r : kFormatCharacters)
        if (cp >= r.first && cp <= r.last) return Invisible::Format;
    return Invisible::None;
}

// Only `text` is folded, and only in ASCII; `lower` has to be given in lower case.
bool equalsFolded(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

}  // namespace

void CsvReader::feed(std::string_view bytes) {
    for (char c : bytes) {
        if (!bomChecked_) {
            pendingBom_ += c;
            // The mark may be split between two feed() calls, so its bytes are held for as long as
            // they match its beginning.
            if (kBom.substr(0, pendingBom_.size()) == pendingBom_) {
                if (pendingBom_.size() < kBom.size()) continue;
                bomChecked_ = true;
                pendingBom_.clear();
                continue;
            }
            bomChecked_ = true;
            // The held bytes include `c`, so they are replayed in full and the loop goes on
            // without taking `c` again.
            const std::string held = std::move(pendingBom_);
            pendingBom_.clear();
            for (char h : held) take(h);
            continue;
        }
        take(c);
    }
}

void CsvReader::finish() {
    // Input that ends inside a possible mark, such as a lone EF byte, still has to reach the row,
    // and before the row is closed below.
    if (!bomChecked_) {
        bomChecked_ = true;
        const std::string held = std::move(pendingBom_);
        pendingBom_.clear();
        for (char h : held) take(h);
    }
    // A CR as the last byte has no LF after it, so it goes into the field: the label of "a,b" CR
    // is "b" CR, which is later refused.
    if (pendingCr_) {
        pendingCr_ = false;
        step('\r');
    }
    if (state_ == State::Quoted && row_.problem.empty())
        row_.problem = "a quoted field is not closed before the end of the file";
    // After a final line end the state is RowStart and nothing is added; otherwise the unfinished
    // field and row are completed here.
    if (state_ != State::RowStart) {
        endField();
        endRow();
    }
}

std::optional<CsvRow> CsvReader::next() {
    // Slots of rows already taken are freed only once all have been, so a caller should call
    // next() until it returns nothing after each feed() to keep memory bounded.
    if (taken_ == done_.size()) {
        done_.clear();
        taken_ = 0;
        return std::nullopt;
    }
    return std::move(done_[taken_++]);
}

void CsvReader::addToField(char c) {
    // Bytes past the limit are dropped but remembered in the flag; a field of exactly 4096 bytes
    // is still accepted.
    if (field_.size() >= kMaxCsvFieldBytes) {
        fieldTooLong_ = true;
        return;
    }
    field_ += c;
}

void CsvReader::endField() {
    if (fieldTooLong_ && row_.problem.empty())
        row_.problem = fmt::format("field {} is longer than {} bytes", row_.fields.size() + 1, kMaxCsvFieldBytes);
    if (row_.fields.size() >= kMaxCsvFields) {
        if (row_.problem.empty()) row_.problem = fmt::format("more than {} fields", kMaxCsvFields);
    } else {
        row_.fields.push_back(std::move(field_));
    }
    // The field is cleared even when it was not stored, or its bytes would run into the next one.
    // Clearing the held blanks is what trims the end of an unquoted field.
    field_.clear();
    blanks_.clear();
    fieldTooLong_ = false;
}

void CsvReader::endRow() {
    // A line of blanks alone is no row, like an empty one.
    const bool blankLine = row_.fields.size() == 1 && row_.fields[0].empty() && row_.problem.empty() && !quotedSeen_;
    // Takes back the number step() gave when the line began, so row numbers stay consecutive. A
    // line holding only "" has a quoted field and does count as a row.
    if (blankLine) --rows_;
    else done_.push_back(std::move(row_));
    row_ = CsvRow{};
    quotedSeen_ = false;
    state_ = State::RowStart;
}

void CsvReader::take(char c) {
    if (pendingCr_) {
        pendingCr_ = false;
        if (c == '\n') {
            // CR LF: one line end; inside quotes both bytes are the field's.
            if (state_ == State::Quoted) addToField('\r');
            step('\n');
            return;
        }
        // The held CR was a plain character; `c` is still to be handled and may itself be a CR. CR
        // CR LF thus gives one CR character and then one line end.
        step('\r');
    }
    if (c == '\r') {
        pendingCr_ = true;
        return;
    }
    step(c);
}

void CsvReader::step(char c) {
    // Counts line ends inside quotes as well, which is why a row's line can run ahead of its
    // number.
    if (c == '\n') ++line_;

    switch (state_) {
        case State::RowStart:
            if (isLineEnd(c)) return;
            row_.number = ++rows_;
            row_.line = line_;
            // The character that opens a row is also the first of its first field, hence the fall
            // through.
            state_ = State::FieldStart;
            [[fallthrough]];
        case State::FieldStart:
            if (isBlank(c)) return;
            if (c == '"') {
                state_ = State::Quoted;
                quotedSeen_ = true;
            } else if (c == ',') {
                // The state stays FieldStart, so ",x" gives an empty first field and then "x".
                endField();
            } else if (isLineEnd(c)) {
                endField();
                endRow();
            } else {
                state_ = State::Unquoted;
                addToField(c);
            }
            return;
        case State::Unquoted:
            if (c == ',') {
                endField();
                state_ = State::FieldStart;
            } else if (isLineEnd(c)) {
                endField();
                endRow();
            } else if (isBlank(c)) {
                // Whether blanks belong to the field is known only at the next character: "a b  ,"
                // gives "a b", the inner blank being put back and the last two dropped.
                blanks_ += c;
            } else {
                if (c == '"' && row_.problem.empty())
                    row_.problem = fmt::format("a quote inside field {}, which does not start with one",
                                               row_.fields.size() + 1);
                for (char b : blanks_) addToField(b);
                blanks_.clear();
                addToField(c);
            }
            return;
        case State::Quoted:
            // This quote either closes the field or is the first of a doubled pair; the next
            // character decides, so that "a""b" in quotes reads as a"b.
            if (c == '"') state_ = State::QuoteInQuoted;
            else addToField(c);
            return;
        case State::QuoteInQuoted:
            if (c == '"') {
                addToField('"');
                state_ = State::Quoted;
                return;
            }
            state_ = State::AfterQuoted;
            [[fallthrough]];
        case State::AfterQuoted:
            if (c == ',') {
                endField();
                state_ = State::FieldStart;
            } else if (isLineEnd(c)) {
                endField();
                endRow();
            } else if (!isBlank(c) && row_.problem.empty()) {
                // The stray text itself is dropped, and reading goes on at the next comma or line
                // end.
                row_.problem = fmt::format("text after the closing quote of field {}", row_.fields.size() + 1);
            }
            return;
    }
}

bool isValidUtf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (b0 >= 0xC2 && b0 <= 0xDF) len = 2, cp = b0 & 0x1Fu;
        else if (b0 >= 0xE0 && b0 <= 0xEF) len = 3, cp = b0 & 0x0Fu;
        else if (b0 >= 0xF0 && b0 <= 0xF4) len = 4, cp = b0 & 0x07u;
        else return false;
        // A sequence cut off by the end of the text is refused before the loop below could read
        // past it.
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0u) != 0x80u) return false;
            cp = (cp << 6) | (b & 0x3Fu);
        }
        // Refuses values written in more bytes than they need, and those above the Unicode range:
        // E0 80 AF decodes to 0x2F, which is below 0x800.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        i += len;
    }
    return true;
}

Invisible invisibleIn(std::string_view text) {
    Invisible found = Invisible::None;
    std::size_t length = 1;
    for (std::size_t i = 0; i < text.size(); i += length) {
        const Invisible here = invisible(codePointAt(text, i, length));
        if (here == Invisible::Control) return here;
        // The scan goes on after a format character because a control character further along
        // takes precedence.
        if (here == Invisible::Format) found = here;
    }
    return found;
}

// Empty text passes, so labelFromRow() tests for an empty address separately.
bool isPlainAddress(std::string_view address) {
    for (char c : address) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x21 || u > 0x7E) return false;
    }
    return true;
}

// Does not look at the row's number: the caller must ask this of the first row only, or a later
// row with these words would be skipped too.
bool isHeaderRow(const CsvRow& row) {
    if (!row.problem.empty() || row.fields.size() < 2 || row.fields.size() > 3) return false;
    return equalsFolded(row.fields[0], "address") && equalsFolded(row.fields[1], "label") &&
           (row.fields.size() == 2 || equalsFolded(row.fields[2], "source"));
}

LabelRow labelFromRow(const CsvRow& row, std::string_view defaultSource) {
    auto refuse = [](std::string why) { return LabelRow{std::nullopt, std::move(why)}; };
    if (!row.problem.empty()) return refuse(row.problem);
    if (row.fields.size() < 2)
        return refuse(fmt::format("too few fields ({}): an address and a label are needed", row.fields.size()));
    if (row.fields.size() > 3)
        return refuse(fmt::format("too many fields ({}): address, label and source at most", row.fields.size()));
    constexpr std::string_view names[] = {"address", "label", "source"};
    constexpr std::size_t limits[] = {kMaxAddressBytes, kMaxLabelBytes, kMaxSourceBytes};
    // The field count was checked above, which keeps `i` within the three names and limits. UTF-8
    // validity comes first in the loop because invisibleIn() decodes without checking.
    for (std::size_t i = 0; i < row.fields.size(); ++i) {
        const std::string& field = row.fields[i];
        if (!isValidUtf8(field)) return refuse(fmt::format("the {} is not valid UTF-8", names[i]));
        if (field.size() > limits[i])
            return refuse(fmt::format("the {} is longer than {} bytes", names[i], limits[i]));
        const Invisible hidden = invisibleIn(field);
        if (hidden == Invisible::Control) return refuse(fmt::format("the {} holds a control character", names[i]));
        if (hidden == Invisible::Format)
            return refuse(fmt::format("the {} holds a format character (one that shows nothing)", names[i]));
    }
    if (row.fields[0].empty()) return refuse("the address is empty");
    if (row.fields[0].find_first_of(" \t") != std::string::npos) return refuse("the address holds a blank");
    if (!isPlainAddress(row.fields[0])) return refuse("the address holds a character outside printable ASCII");
    if (row.fields[1].empty()) return refuse("the label is empty");
    LabelModel label{row.fields[0], row.fields[1], std::string(defaultSource)};
    // An empty third field, as in "a,b,", keeps the default source.
    if (row.fields.size() == 3 && !row.fields[2].empty()) label.Source = row.fields[2];
    return LabelRow{std::move(label), {}};
}

std::string csvField(std::string_view field) {
    // Blanks at either end need quotes because CsvReader drops those outside them; the test for an
    // empty field guards front() and back().
    const bool quote = field.find_first_of(",\"\r\n") != std::string_view::npos ||
                       (!field.empty() && (isBlank(field.front()) || isBlank(field.back())));
    if (!quote) return std::string(field);
    std::string out = "\"";
    for (char c : field) {
        if (c == '"') out += '"';
        out += c;
    }
    out += '"';
    return out;
}

}  // namespace chainflow
