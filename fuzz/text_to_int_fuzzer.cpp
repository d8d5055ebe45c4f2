// TextToInt against a slow model written straight from the field rules:
// skip leading blanks, then either a signed decimal number within 32 bits
// or a prefixed hexadecimal number of at most 32 significant bits, and
// nothing after it.
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "text_to_int.h"

namespace {

bool AllOf(std::string_view s, bool (*pred)(char)) {
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
bool IsDec(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string_view DropLeadingZeros(std::string_view s) {
  while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
  return s;
}

std::optional<std::int32_t> Model(std::string_view text) {
  while (!text.empty() && text[0] == ' ') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;

  std::string_view hex;
  bool isHex = false;
  if (text[0] == '$' || text[0] == 'x' || text[0] == 'X') {
    hex = text.substr(1);
    isHex = true;
  } else if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    hex = text.substr(2);
    isHex = true;
  }
  if (isHex) {
    if (hex.empty() || !AllOf(hex, IsHex)) return std::nullopt;
    hex = DropLeadingZeros(hex);
    if (hex.size() > 8) return std::nullopt;
    std::uint32_t v = 0;
    auto r = std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
    if (r.ec != std::errc() || r.ptr != hex.data() + hex.size()) std::abort();
    return static_cast<std::int32_t>(v);
  }

  bool negative = false;
  std::string_view digits = text;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !AllOf(digits, IsDec)) return std::nullopt;
  digits = DropLeadingZeros(digits);
  if (digits.size() > 10) return std::nullopt;
  std::int64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) std::abort();
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::int32_t> expected = Model(text);
  // Two fallbacks: a number that happens to equal one of them still shows
  // through the other.
  for (std::int32_t fallback : {std::int32_t{-1}, std::int32_t{0x13572468}}) {
    const std::int32_t got = q7r4::TextToInt(text, fallback);
    const std::int32_t want = expected ? *expected : fallback;
    if (got != want) {
      std::fprintf(stderr, "TextToInt(\"%.*s\", %d) = %d, the rules give %d\n",
                   static_cast<int>(size), text.data(), fallback, got, want);
      std::abort();
    }
  }
  return 0;
}
