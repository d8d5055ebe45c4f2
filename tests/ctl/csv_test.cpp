// The plan and report format: RFC 4180 records, and the writer's lines read
// back as they were.

#include "ctl/csv.h"

#include <gtest/gtest.h>

namespace q7r4::ctl {
namespace {

using Records = std::vector<CsvRecord>;

// A parse row. The name becomes the test's name suffix, so it must be a valid identifier.
struct ParseCase {
  const char* name;
  std::string text;
  Records records;
};

class CsvParses : public testing::TestWithParam<ParseCase> {};

// Parsing must succeed; if it does not, the CsvError message is printed before the records are
// compared.
TEST_P(CsvParses, IntoTheseRecords) {
  const auto parsed = ParseCsv(GetParam().text);
  ASSERT_TRUE(std::holds_alternative<Records>(parsed)) << std::get<CsvError>(parsed).message;
  EXPECT_EQ(std::get<Records>(parsed), GetParam().records);
}

// A lone CR also ends a record, a final line without a break still counts, and an empty line gives
// one record with one empty field. A leading UTF-8 byte-order mark is dropped, and blanks around
// fields are kept.
INSTANTIATE_TEST_SUITE_P(
    Csv, CsvParses,
    testing::Values(ParseCase{"Empty", "", {}},
                    ParseCase{"LfLines", "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
                    ParseCase{"CrLfLines", "a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
                    ParseCase{"LoneCr", "a\r1", {{"a"}, {"1"}}},
                    ParseCase{"NoFinalBreak", "a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
                    ParseCase{"EmptyFields", ",,\n", {{"", "", ""}}},
                    ParseCase{"QuotedComma", "\"a,b\",c\n", {{"a,b", "c"}}},
                    ParseCase{"DoubledQuote", "\"say \"\"hi\"\"\"\n", {{"say \"hi\""}}},
                    ParseCase{"NewlineInQuotes", "\"two\r\nlines\",x\n", {{"two\r\nlines", "x"}}},
                    ParseCase{"EmptyQuoted", "\"\",a\n", {{"", "a"}}},
                    ParseCase{"InnerEmptyLine", "a\n\nb\n", {{"a"}, {""}, {"b"}}},
                    ParseCase{"ByteOrderMark", "\xEF\xBB\xBFserial\n1\n", {{"serial"}, {"1"}}},
                    ParseCase{"Utf8Kept", "apn\nm\xC3\xBCnchen\n", {{"apn"}, {"m\xC3\xBCnchen"}}},
                    ParseCase{"BlanksKept", " a , b \n", {{" a ", " b "}}}),
    [](const testing::TestParamInfo<ParseCase>& row) { return row.param.name; });

// error holds the record and field (both counted from 1) and the message that the refused text
// must produce.
struct ErrorCase {
  const char* name;
  std::string text;
  CsvError error;
};

class CsvRefuses : public testing::TestWithParam<ErrorCase> {};

// All three parts of the error must match, so an error must point at the right record and field.
TEST_P(CsvRefuses, NamingRecordAndField) {
  const auto parsed = ParseCsv(GetParam().text);
  ASSERT_TRUE(std::holds_alternative<CsvError>(parsed));
  const CsvError& e = std::get<CsvError>(parsed);
  EXPECT_EQ(e.record, GetParam().error.record);
  EXPECT_EQ(e.field, GetParam().error.field);
  EXPECT_EQ(e.message, GetParam().error.message);
}

// For example, "a,\"b\"c" fails at record 1, field 2, because text follows the closing quote. An
// overlong encoding, a surrogate or a sequence cut at the end of the text are all reported as not
// UTF-8.
INSTANTIATE_TEST_SUITE_P(
    Csv, CsvRefuses,
    testing::Values(
        ErrorCase{"QuoteNotClosed", "a\n\"open,b\n", {2, 1, "a quoted field is not closed"}},
        ErrorCase{
            "TextAfterQuote", "a,\"b\"c\n", {1, 2, "text after the closing quote of a field"}},
        ErrorCase{"QuoteInside",
                  "a\nx,b\"c\n",
                  {2, 2, "a quote inside a field that does not start with one"}},
        ErrorCase{"Latin1Byte", "a\n\xFC\n", {2, 1, "the text is not UTF-8"}},
        ErrorCase{"OverlongSlash", "a,\xC0\xAF\n", {1, 2, "the text is not UTF-8"}},
        ErrorCase{"Surrogate", "\xED\xA0\x80\n", {1, 1, "the text is not UTF-8"}},
        ErrorCase{"CutSequence", "ab\xE2\x82", {1, 1, "the text is not UTF-8"}}),
    [](const testing::TestParamInfo<ErrorCase>& row) { return row.param.name; });

// Fields holding a comma, a quote, a newline or a leading blank are quoted, and inner quotes are
// doubled. Empty and plain fields stay bare, and the line ends with CRLF. Parsing that line must
// give back the same record.
TEST(CsvLineTest, QuotesWhatNeedsItAndReadsBack) {
  const CsvRecord record = {"plain", "a,b", "say \"hi\"", "two\nlines", " edge", "", "m\xC3\xBC"};
  const std::string line = CsvLine(record);
  EXPECT_EQ(line, "plain,\"a,b\",\"say \"\"hi\"\"\",\"two\nlines\",\" edge\",,m\xC3\xBC\r\n");
  const auto back = ParseCsv(line);
  ASSERT_TRUE(std::holds_alternative<Records>(back));
  EXPECT_EQ(std::get<Records>(back), Records{record});
}

}  // namespace
}  // namespace q7r4::ctl
