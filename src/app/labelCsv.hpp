// labelCsv: label files as CSV (RFC 4180 quoting), read row by row with bounded
// memory, and the rules that make a row a label.
//
// A file is UTF-8 text of rows `address,label[,source]`, ending in LF or CR
// LF; a UTF-8 byte order mark at its start is skipped. A CR that no LF
// follows ends no line: it is a character of its field (a control character,
// so the row is refused). A field in double quotes may hold commas, line ends
// and doubled quotes; blanks around a field outside its quotes are dropped.
// An empty line is no row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/models.hpp"

namespace chainflow {

constexpr std::size_t kMaxCsvFieldBytes = 4096;  // longer fields are not kept: the row is refused
constexpr std::size_t kMaxCsvFields = 16;        // further fields are not kept: the row is refused
constexpr std::size_t kMaxAddressBytes = 128;
constexpr std::size_t kMaxLabelBytes = 256;
constexpr std::size_t kMaxSourceBytes = 256;

// One row as read. `problem` names what made it unreadable (an overlong
// field, too many fields, a stray quote); the fields are then incomplete.
struct CsvRow {
    std::int64_t number = 0;  // 1 for the file's first row, empty lines not counted
    std::int64_t line = 0;    // the line it starts on
    std::vector<std::string> fields;
    std::string problem;
};

// Splits bytes into rows. Feed the bytes in any pieces, then finish();
// completed rows are taken with next().
class CsvReader {
public:
    void feed(std::string_view bytes);
    // The end of the input: completes the last row if it has no line end.
    void finish();
    // The next completed row, if any.
    std::optional<CsvRow> next();

private:
    enum class State { RowStart, FieldStart, Unquoted, Quoted, QuoteInQuoted, AfterQuoted };
    void take(char c);
    // `c` with CR LF already told apart from a lone CR: '\n' ends a line, '\r' is a character.
    void step(char c);
    void endField();
    void endRow();
    void addToField(char c);

    State state_ = State::RowStart;
    bool bomChecked_ = false;
    std::string pendingBom_;
    std::int64_t rows_ = 0;
    std::int64_t line_ = 1;
    bool pendingCr_ = false;  // a CR was read; the next byte tells whether it ends a line
    CsvRow row_;
    std::string field_;
    std::string blanks_;  // blanks held back at the end of an unquoted field
    bool fieldTooLong_ = false;
    bool quotedSeen_ = false;  // the row has a quoted field
    std::vector<CsvRow> done_;
    std::size_t taken_ = 0;
};

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool isValidUtf8(std::string_view text);

// What well-formed UTF-8 `text` holds that shows nothing or moves the text:
// a control character (Unicode category Cc, U+0085 among them), else a format
// character (Cf: zero-width spaces and joiners, direction marks, the byte
// order mark, the soft hyphen) or a line or paragraph separator (Zl, Zp).
enum class Invisible { None, Control, Format };
Invisible invisibleIn(std::string_view text);

// True when `address` is printable ASCII without blanks (bytes 0x21 to 0x7E),
// as every address a node writes is.
bool isPlainAddress(std::string_view address);

// True for a first row that names the columns: "address" and "label" (any
// letter case), and "source" when there is a third field.
bool isHeaderRow(const CsvRow& row);

// The label a row gives, its source `defaultSource` when it has no third
// field; or, in `refusal`, why the row is refused.
struct LabelRow {
    std::optional<LabelModel> label;
    std::string refusal;
};
LabelRow labelFromRow(const CsvRow& row, std::string_view defaultSource);

// `field` as a CSV field: quoted when it holds a comma, a quote, a line end or
// blanks at either end.
std::string csvField(std::string_view field);

}  // namespace chainflow
