// Label files: CSV rows as read (quoting, line ends, limits) and the rules
// that make a row a label.
#include "app/labelCsv.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace chainflow;

namespace {

// Every row of `text`, fed in pieces of `piece` bytes.
std::vector<CsvRow> rowsOf(const std::string& text, std::size_t piece = 1000000) {
    // Rows are drained after each feed. The reader keeps an unfinished row between feeds, which
    // lets a piece end anywhere, even inside a quoted field or between CR and LF.
    CsvReader reader;
    std::vector<CsvRow> rows;
    for (std::size_t at = 0; at < text.size(); at += piece) {
        // substr stops at the end of the text, so the last piece may be shorter.
        reader.feed(std::string_view(text).substr(at, piece));
        while (auto row = reader.next()) rows.push_back(std::move(*row));
    }
    // Only finish tells the reader that no more input comes. A last row without a line end, or one
    // with an unclosed quote, can come out only after it, hence the second drain.
    reader.finish();
    while (auto row = reader.next()) rows.push_back(std::move(*row));
    return rows;
}

struct ReadCase {
    std::string name;
    std::string text;
    // Each row: number, line, fields, problem.
    std::vector<std::tuple<std::int64_t, std::int64_t, std::vector<std::string>, std::string>> rows;
};

// One byte over the limit. It is defined before the table because the table's initializers read
// it.
const std::string kLong(kMaxCsvFieldBytes + 1, 'x');

const std::vector<ReadCase> kReadCases = {
    {"plain rows, LF", "a,b\nc,d,e\n", {{1, 1, {"a", "b"}, ""}, {2, 2, {"c", "d", "e"}, ""}}},
    {"CR LF and no final line end", "a,b\r\nc,d", {{1, 1, {"a", "b"}, ""}, {2, 2, {"c", "d"}, ""}}},
    {"byte order mark skipped", "\xEF\xBB\xBF" "a,b\n", {{1, 1, {"a", "b"}, ""}}},
    {"empty and blank lines are no rows", "\n\na,b\n   \n\r\nc,d\n", {{1, 3, {"a", "b"}, ""}, {2, 6, {"c", "d"}, ""}}},
    {"blanks around unquoted fields dropped, inside kept", " a b ,\tc\t\n", {{1, 1, {"a b", "c"}, ""}}},
    {"quoted comma, quote and line end", "\"a,1\",\"say \"\"hi\"\"\",\"x\r\ny\"\nn,m\n",
     {{1, 1, {"a,1", "say \"hi\"", "x\r\ny"}, ""}, {2, 3, {"n", "m"}, ""}}},
    {"blanks after a closing quote", "\"a\"  ,b\n", {{1, 1, {"a", "b"}, ""}}},
    {"empty fields", ",,\n\"\",x\n", {{1, 1, {"", "", ""}, ""}, {2, 2, {"", "x"}, ""}}},
    {"text after a closing quote", "\"a\"b,c\nd,e\n",
     {{1, 1, {"a", "c"}, "text after the closing quote of field 1"}, {2, 2, {"d", "e"}, ""}}},
    {"quote inside an unquoted field", "a\"b,c\n",
     {{1, 1, {"a\"b", "c"}, "a quote inside field 1, which does not start with one"}}},
    {"unclosed quote swallows the rest", "a,\"b\nc,d\n",
     {{1, 1, {"a", "b\nc,d\n"}, "a quoted field is not closed before the end of the file"}}},
    {"overlong field not kept", "a," + kLong + "\nc,d\n",
     {{1, 1, {"a", kLong.substr(1)}, "field 2 is longer than 4096 bytes"}, {2, 2, {"c", "d"}, ""}}},
    {"too many fields", std::string(20, ',') + "\n", {{1, 1, std::vector<std::string>(16), "more than 16 fields"}}},
    // A CR ends a line only before an LF: alone it is a character of its field.
    {"lone CR inside a row", "a,b\rc,d\n", {{1, 1, {"a", "b\rc", "d"}, ""}}},
    {"lone CR at a row's start and at the end", "\ra,b\nc,d\r", {{1, 1, {"\ra", "b"}, ""}, {2, 2, {"c", "d\r"}, ""}}},
    {"lone CR after a closing quote", "\"a\"\rb\n", {{1, 1, {"a"}, "text after the closing quote of field 1"}}},
    {"CR CR LF", "a,b\r\r\nc,d\n", {{1, 1, {"a", "b\r"}, ""}, {2, 2, {"c", "d"}, ""}}},
};

class CsvRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(CsvRead, Rows) {
    const ReadCase& c = GetParam();
    // Whole, and one byte at a time: the pieces the input comes in change nothing.
    for (std::size_t piece : {std::size_t{1000000}, std::size_t{1}}) {
        const std::vector<CsvRow> rows = rowsOf(c.text, piece);
        // A wrong count ends the test here, because the loop below indexes both lists by the same
        // position.
        ASSERT_EQ(rows.size(), c.rows.size()) << c.name;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto& [number, line, fields, problem] = c.rows[i];
            EXPECT_EQ(rows[i].number, number) << c.name << " row " << i;
            EXPECT_EQ(rows[i].line, line) << c.name << " row " << i;
            EXPECT_EQ(rows[i].problem, problem) << c.name << " row " << i;
            EXPECT_EQ(rows[i].fields, fields) << c.name << " row " << i;
        }
    }
}
// The index names each case, as the descriptive names hold blanks and commas, which test names may
// not contain.
INSTANTIATE_TEST_SUITE_P(Cases, CsvRead, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

struct LabelCase {
    std::vector<std::string> fields;
    std::string refusal;  // empty: the row is a label
    std::string source;   // of the label made
};

// A missing or empty source falls back to the file name. Lengths count bytes: exactly the limit
// passes and one more is refused. A literal is split after a hex escape where the next letter is
// itself a hex digit, as in "\xA0" "A"; joined, the escape would swallow it.
const std::vector<LabelCase> kLabelCases = {
    {{"1A", "exchange"}, "", "file.csv"},
    {{"1A", "exchange", "feed"}, "", "feed"},
    {{"1A", "exchange", ""}, "", "file.csv"},
    {{"1A", "Bôrse ✓"}, "", "file.csv"},
    {{"1A"}, "too few fields (1): an address and a label are needed", ""},
    {{"1A", "x", "y", "z"}, "too many fields (4): address, label and source at most", ""},
    {{"", "x"}, "the address is empty", ""},
    {{"1A", ""}, "the label is empty", ""},
    {{"1A", "bad \xC3"}, "the label is not valid UTF-8", ""},
    {{"1A\xED\xA0\x80", "x"}, "the address is not valid UTF-8", ""},  // a surrogate
    {{"1A", "\xC0\xAF"}, "the label is not valid UTF-8", ""},         // an overlong form
    {{"1A", "x", "\xFF"}, "the source is not valid UTF-8", ""},
    {{std::string(kMaxAddressBytes + 1, 'a'), "x"}, "the address is longer than 128 bytes", ""},
    {{std::string(kMaxAddressBytes, 'a'), std::string(kMaxLabelBytes, 'l')}, "", "file.csv"},
    {{"1A", std::string(kMaxLabelBytes + 1, 'l')}, "the label is longer than 256 bytes", ""},
    {{"1A", "x", std::string(kMaxSourceBytes + 1, 's')}, "the source is longer than 256 bytes", ""},
    {{"1A", "two\nlines"}, "the label holds a control character", ""},
    {{"1 A", "x"}, "the address holds a blank", ""},
    {{"1A", "b\rc"}, "the label holds a control character", ""},  // a lone CR
    // Addresses are printable ASCII: lookalikes of a plain address are refused.
    {{"\xEF\xBB\xBF" "1A", "x"}, "the address holds a format character (one that shows nothing)", ""},
    {{"1\xC2\xA0" "A", "x"}, "the address holds a character outside printable ASCII", ""},  // NBSP
    {{"1\xE2\x80\x8B" "A", "x"}, "the address holds a format character (one that shows nothing)", ""},
    {{"1\xC2\x85" "A", "x"}, "the address holds a control character", ""},  // U+0085
    {{"1\xC3\xA9", "x"}, "the address holds a character outside printable ASCII", ""},
    {{"1A\x7F", "x"}, "the address holds a control character", ""},
    // Labels and sources may hold any visible text, blanks of any kind among it.
    {{"1A", "B\xC3\xB6rse\xC2\xA0" "A"}, "", "file.csv"},
    {{"1A", "exch\xE2\x80\x8B" "ange"}, "the label holds a format character (one that shows nothing)", ""},
    {{"1A", "x\xE2\x80\xAE" "y"}, "the label holds a format character (one that shows nothing)", ""},  // right-to-left override
    {{"1A", "x\xC2\xAD" "y"}, "the label holds a format character (one that shows nothing)", ""},  // soft hyphen
    {{"1A", "x\xE2\x80\xA8" "y"}, "the label holds a format character (one that shows nothing)", ""},  // U+2028
    {{"1A", "x\xE2\x80\xA9" "y"}, "the label holds a format character (one that shows nothing)", ""},  // U+2029
    {{"1A", "x", "s\xC2\x85"}, "the source holds a control character", ""},
    {{"1A", "x", "s\xF3\xA0\x80\x81"}, "the source holds a format character (one that shows nothing)", ""},  // U+E0001
    {{"1A", "x\xE2\x80\x8B\x01"}, "the label holds a control character", ""},  // control named first
};

TEST(LabelFromRow, Cases) {
    for (const LabelCase& c : kLabelCases) {
        CsvRow row;
        row.fields = c.fields;
        const LabelRow made = labelFromRow(row, "file.csv");
        EXPECT_EQ(made.refusal, c.refusal) << c.fields[0];
        // A label exists exactly when there is no refusal. The test stops on a mismatch.
        ASSERT_EQ(made.label.has_value(), c.refusal.empty()) << c.fields[0];
        if (made.label) {
            EXPECT_EQ(made.label->Address, c.fields[0]);
            EXPECT_EQ(made.label->Label, c.fields[1]);
            EXPECT_EQ(made.label->Source, c.source);
        }
    }
    // These fields alone would make a good label. The problem found while reading takes
    // precedence, and its text is passed on unchanged as the refusal.
    CsvRow unreadable;
    unreadable.fields = {"1A", "x"};
    unreadable.problem = "text after the closing quote of field 2";
    EXPECT_EQ(labelFromRow(unreadable, "f").refusal, unreadable.problem);
}

// Letter case is ignored, but every column present must carry its expected name: "origin" in third
// place makes the row data, and so does an address where the word "address" should stand. One
// column is not enough.
TEST(IsHeaderRow, NamesTheColumns) {
    auto header = [](std::vector<std::string> fields) {
        CsvRow row;
        row.fields = std::move(fields);
        return isHeaderRow(row);
    };
    EXPECT_TRUE(header({"address", "label"}));
    EXPECT_TRUE(header({"Address", "LABEL", "Source"}));
    EXPECT_FALSE(header({"address", "label", "origin"}));
    EXPECT_FALSE(header({"1A", "label"}));
    EXPECT_FALSE(header({"address"}));
}

// Quotes are added only where reading would otherwise change the field. A leading blank needs them
// because the reader drops blanks around unquoted fields, and a quote inside is doubled.
TEST(CsvField, QuotesWhatNeedsIt) {
    EXPECT_EQ(csvField("plain"), "plain");
    EXPECT_EQ(csvField(""), "");
    EXPECT_EQ(csvField("a,b"), "\"a,b\"");
    EXPECT_EQ(csvField("say \"hi\""), "\"say \"\"hi\"\"\"");
    EXPECT_EQ(csvField(" padded"), "\" padded\"");
    // What csvField writes reads back as the same field.
    for (std::string field : {"a,b", "say \"hi\"", " padded ", "x\ny"}) {
        // The second field and the line end make a full row, so a field that leaked past its
        // quotes would alter the row count or the first field. "x\ny" must still come back as one
        // row.
        const std::vector<CsvRow> rows = rowsOf(csvField(field) + ",z\n");
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].fields[0], field);
    }
}

}  // namespace
