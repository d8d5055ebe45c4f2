/*
 * Reads and writes delimited tables. ParseCsv walks the text once, building one field at a time.
 * Each finished field is checked by IsUtf8 before it joins its record, and the first problem is
 * returned as a CsvError with 1-based record and field numbers. DetectSeparator picks the
 * separator from the first line, and SeparatorName words it for messages. CsvLine writes a record
 * back in a form ParseCsv reads, quoting only where needed. Both ParseCsv and DetectSeparator skip
 * a leading byte-order mark.
 */
#include "ctl/csv.h"

namespace q7r4::ctl {

// Decodes every multibyte sequence to its code point, so overlong forms, surrogates and values
// above 0x10FFFF can be refused. Example: E2 82 AC gives 0x2, then (0x2<<6)|0x02 = 0x82, then
// (0x82<<6)|0x2C = 0x20AC, which is at least 0x800 and is accepted. Lead bytes 0x80–0xC1 and
// 0xF5–0xFF fail at once.
bool IsUtf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    std::size_t extra = 0;
    unsigned int cp = 0;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      extra = 1;
      cp = b & 0x1Fu;
    } else if (b >= 0xE0 && b <= 0xEF) {
      extra = 2;
      cp = b & 0x0Fu;
    } else if (b >= 0xF0 && b <= 0xF4) {
      extra = 3;
      cp = b & 0x07u;
    } else {
      return false;
    }
    // The sequence needs bytes i through i+extra, so a lead byte too near the end fails. A lone
    // "\xC3" gives 0+1 >= 1.
    if (i + extra >= bytes.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(bytes[i + k]);
      if ((c & 0xC0u) != 0x80u) return false;
      cp = (cp << 6) | (c & 0x3Fu);
    }
    // A two-byte lead of at least 0xC2 already rules out overlong two-byte forms, so only the
    // three- and four-byte lower bounds are tested here.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += extra + 1;
  }
  return true;
}

char DetectSeparator(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  // The header runs to the first CR or LF, or is the whole text when there is none. A comma
  // anywhere in it wins, so "a;b,c" gives ','.
  const std::string_view header = text.substr(0, text.find_first_of("\r\n"));
  if (header.find(',') != std::string_view::npos) return ',';
  if (header.find(';') != std::string_view::npos) return ';';
  if (header.find('\t') != std::string_view::npos) return '\t';
  return ',';
}

const char* SeparatorName(char separator) {
  switch (separator) {
    case ';':
      return "semicolons";
    case '\t':
      return "tabs";
    default:
      return "commas";
  }
}

// Each pass of the outer loop starts at the beginning of a field. The error lambda numbers the
// field as record.size()+1, which is the field being built when the error is found.
std::variant<std::vector<CsvRecord>, CsvError> ParseCsv(std::string_view text, char separator) {
  const char sep = separator;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::vector<CsvRecord> records;
  // Without this early return, empty text (or a text holding only the mark) would come out as one
  // record of one empty field.
  if (text.empty()) return records;

  CsvRecord record;
  std::string field;
  int recordNo = 1;
  auto error = [&](std::string message) {
    return CsvError{recordNo, static_cast<int>(record.size()) + 1, std::move(message)};
  };
  auto endField = [&]() -> bool {
    if (!IsUtf8(field)) return false;
    record.push_back(std::move(field));
    field.clear();
    return true;
  };

  std::size_t i = 0;
  const std::size_t n = text.size();
  for (;;) {
    // At the start of a field.
    if (i < n && text[i] == '"') {
      ++i;
      for (;;) {
        if (i >= n) return error("a quoted field is not closed");
        if (text[i] == '"') {
          // A doubled quote inside quotes stands for one literal quote.
          if (i + 1 < n && text[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += text[i++];
      }
      // After a closing quote only the separator, a line break or the end may follow, so "a"b is
      // refused.
      if (i < n && text[i] != sep && text[i] != '\n' && text[i] != '\r') {
        return error("text after the closing quote of a field");
      }
    } else {
      while (i < n && text[i] != sep && text[i] != '\n' && text[i] != '\r') {
        if (text[i] == '"') return error("a quote inside a field that does not start with one");
        field += text[i++];
      }
    }
    // The check runs on the field after its quotes are removed. endField fails before pushing, so
    // the error names this field's number.
    if (!endField()) return error("the text is not UTF-8");
    // Text that ends without a line break still ends its last record here. "a," yields ["a", ""].
    if (i >= n) {
      records.push_back(std::move(record));
      break;
    }
    if (text[i] == sep) {
      ++i;
      continue;
    }
    // A line break: CR LF, LF or a lone CR.
    if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') ++i;
    ++i;
    records.push_back(std::move(record));
    record.clear();
    ++recordNo;
    // A line break at the very end adds no record. "a\n" is one record, and "a\n\nb" has [""] as
    // its middle record.
    if (i >= n) break;
  }
  return records;
}

std::string CsvLine(const CsvRecord& record, char separator) {
  // The trailing '\0' terminates the array as a C string for find_first_of.
  const char special[] = {separator, '"', '\r', '\n', '\0'};
  std::string line;
  for (std::size_t k = 0; k < record.size(); ++k) {
    if (k > 0) line += separator;
    const std::string& f = record[k];
    // A byte-order mark at the start of a line would be taken for the
    // file's own when the line comes first.
    const bool quote =
        f.find_first_of(special) != std::string::npos || f.rfind("\xEF\xBB\xBF", 0) == 0 ||
        (!f.empty() &&
         (f.front() == ' ' || f.back() == ' ' || f.front() == '\t' || f.back() == '\t'));
    if (!quote) {
      line += f;
      continue;
    }
    line += '"';
    for (const char c : f) {
      // Each quote in a quoted field is doubled, the form ParseCsv turns back into one.
      if (c == '"') line += '"';
      line += c;
    }
    line += '"';
  }
  // Every line ends with CR LF, the last one included.
  line += "\r\n";
  return line;
}

}  // namespace q7r4::ctl
