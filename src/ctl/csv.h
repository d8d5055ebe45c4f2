#pragma once

// Comma-separated values as RFC 4180 has them: fields separated by commas
// (or by the semicolons or tabs that spreadsheets write in some locales),
// records ended by CR LF or LF (a lone CR too), a field in double quotes may
// hold separators, line breaks and doubled quotes. Texts are UTF-8; a
// byte-order mark at the start is skipped.

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace q7r4::ctl {

using CsvRecord = std::vector<std::string>;

struct CsvError {
  int record = 0;  // 1 for the first record of the text (the header of a plan)
  int field = 0;   // 1 for the first field of that record
  std::string message;
  bool operator==(const CsvError&) const = default;
};

// All records of `text`. A line break at the very end adds no record; an
// empty line in between is a record of one empty field. Errors: a quote
// inside an unquoted field, text after a closing quote, a quote left open,
// bytes that are not UTF-8.
std::variant<std::vector<CsvRecord>, CsvError> ParseCsv(std::string_view text,
                                                        char separator = ',');

// The separator of a table whose first line is its header: a semicolon or a
// tab when the header holds no comma but that character, else a comma.
char DetectSeparator(std::string_view text);

// "commas", "semicolons", "tabs": how messages name `separator`.
const char* SeparatorName(char separator);

// One record as a line of text ended by CR LF. A field is quoted when it
// holds the separator, a quote, a line break, or starts or ends with a blank.
std::string CsvLine(const CsvRecord& record, char separator = ',');

// True when `bytes` is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsUtf8(std::string_view bytes);

}  // namespace q7r4::ctl
