// Slow models of the field rules, written straight from them and shared by
// the fuzz targets: TextToInt and the dotted address parser.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "exchange/dotted_quad.h"

namespace fuzzmodel {

// Holds for an empty view, so callers rule out empty texts before calling it.
inline bool AllOf(std::string_view s, bool (*pred)(char)) {
  for (char c : s)
    if (!pred(c)) return false;
  return true;
}
inline bool IsDec(char c) { return c >= '0' && c <= '9'; }
inline bool IsHex(char c) { return IsDec(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Keeps one digit, so "000" becomes "0" and "0010" becomes "10"; the length limits below then
// count significant digits only.
inline std::string_view DropLeadingZeros(std::string_view s) {
  while (s.size() > 1 && s[0] == '0') s.remove_prefix(1);
  return s;
}

// Gives nullopt where TextToInt must return its fallback; only spaces are skipped, and any
// trailing character fails the digit checks.
inline std::optional<std::int32_t> TextToIntModel(std::string_view text) {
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
    // At most eight significant digits fit a uint32, so from_chars cannot fail here; the cast maps
    // "FFFFFFFF" to -1.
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
  // Ten digits fit an int64 and the range is checked after the sign, so "-2147483648" passes and
  // "2147483648" fails.
  if (digits.size() > 10) return std::nullopt;
  std::int64_t v = 0;
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, 10);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) std::abort();
  if (negative) v = -v;
  if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

// What ParseDottedQuad must give for a text: the result and the numbers
// written before it ended (-1: not written).
struct QuadModel {
  q7r4::QuadResult result = q7r4::QuadResult::Written;
  std::array<int, 4> numbers{-1, -1, -1, -1};
};

inline QuadModel DottedQuadModel(std::string_view text, bool skip255) {
  QuadModel e;
  std::string_view rest = text;
  for (std::size_t i = 0; i < 4; ++i) {
    std::string_view part = rest;
    // The fourth part is the whole rest, so "1.2.3.4.5" fails on "4.5".
    if (i < 3) {
      const auto dot = rest.find('.');
      if (dot == std::string_view::npos) {
        e.result = q7r4::QuadResult::Failed;
        return e;
      }
      part = rest.substr(0, dot);
      rest = rest.substr(dot + 1);
    }
    const auto n = TextToIntModel(part);
    if (!n || *n < 0 || *n > 255) {
      e.result = q7r4::QuadResult::Failed;
      return e;
    }
    if (i == 0 && *n == 255 && skip255) {
      e.result = q7r4::QuadResult::Skipped;
      return e;
    }
    e.numbers[i] = *n;
  }
  return e;
}

}  // namespace fuzzmodel
