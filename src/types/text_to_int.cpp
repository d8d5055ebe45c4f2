/*
 * Turns a field's text into a signed 32-bit number by hand. It reads hexadecimal after a prefix
 * and decimal otherwise, and gives back the fallback for any text that does not parse.
 */
#include "types/text_to_int.h"

#include "types/bytes.h"

namespace q7r4 {

std::int32_t TextToInt(std::string_view text, std::int32_t fallback) {
  std::size_t start = 0;
  while (start < text.size() && text[start] == ' ') ++start;
  const std::string_view s = text.substr(start);
  if (s.empty()) return fallback;

  std::size_t pos = 0;
  if (s[0] == '$' || s[0] == 'x' || s[0] == 'X') {
    pos = 1;
  } else if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    pos = 2;
  }
  if (pos > 0) {  // hexadecimal
    if (pos == s.size()) return fallback;
    std::uint64_t value = 0;
    for (; pos < s.size(); ++pos) {
      const int d = bytes::HexDigitValue(s[pos]);
      if (d < 0) return fallback;
      value = value * 16 + static_cast<std::uint64_t>(d);
      // Checked after each digit, so the 64-bit value never overflows. "FFFFFFFF" still passes and
      // comes back as -1.
      if (value > 0xFFFFFFFFu) return fallback;
    }
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
  }

  bool negative = false;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    pos = 1;
  }
  if (pos == s.size()) return fallback;
  std::int64_t value = 0;
  for (; pos < s.size(); ++pos) {
    const char c = s[pos];
    if (c < '0' || c > '9') return fallback;
    value = value * 10 + (c - '0');
    // The bound is 2147483648, one past the largest positive value, so "-2147483648" survives. Its
    // positive form is refused once the sign is applied.
    if (value > 2147483648LL) return fallback;  // stays bounded for long texts
  }
  if (negative) value = -value;
  if (value > 2147483647LL) return fallback;
  return static_cast<std::int32_t>(value);
}

}  // namespace q7r4
