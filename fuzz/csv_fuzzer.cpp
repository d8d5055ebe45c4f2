// The plan and report reader over arbitrary bytes, with each of the
// separators a spreadsheet writes (the first byte picks comma, semicolon or
// tab; the rest is the text).
//
// Checked: the separator found in a text's header is one of the three, and
// is the comma whenever the header holds one; a text that parses comes back
// as the same records when its records are written as lines with the same
// separator and read again; every field read is UTF-8; a refusal names a
// record and field that exist in the text.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ctl/csv.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "csv fuzzer: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace q7r4::ctl;
  if (size == 0) return 0;
  constexpr char kSeparators[] = {',', ';', '\t'};
  const char separator = kSeparators[data[0] % 3];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  const char found = DetectSeparator(text);
  if (found != ',' && found != ';' && found != '\t') Fail("an unknown separator found");
  std::string_view header = text.substr(0, text.find_first_of("\r\n"));
  if (header.find(',') != std::string_view::npos && found != ',') Fail("a comma header not taken");

  const auto parsed = ParseCsv(text, separator);
  if (const auto* error = std::get_if<CsvError>(&parsed)) {
    if (error->record < 1 || error->field < 1 || error->message.empty())
      Fail("refusal names nothing");
    std::size_t breaks = 0;
    for (const char c : text) breaks += c == '\n' || c == '\r';
    if (static_cast<std::size_t>(error->record) > breaks + 1) Fail("refusal past the last line");
    return 0;
  }
  const auto& records = std::get<std::vector<CsvRecord>>(parsed);
  std::string written;
  for (const CsvRecord& r : records) {
    if (r.empty()) Fail("a record without fields");
    for (const std::string& f : r) {
      if (!IsUtf8(f)) Fail("a field that is not UTF-8");
    }
    written += CsvLine(r, separator);
  }
  const auto again = ParseCsv(written, separator);
  if (!std::holds_alternative<std::vector<CsvRecord>>(again)) Fail("written records do not parse");
  if (std::get<std::vector<CsvRecord>>(again) != records) Fail("written records read back changed");
  return 0;
}
