/*
 * Reads a dotted address into four bytes of a caller's buffer, one number at a time, and stops at
 * the first fault.
 */
#include "exchange/dotted_quad.h"

#include <stdexcept>

#include "types/text_to_int.h"

namespace q7r4 {

QuadResult ParseDottedQuad(std::string_view text, std::span<std::uint8_t> target, std::size_t start,
                           First255 first255) {
  // Tests start against the size first, so that size minus start cannot wrap around below zero.
  if (start > target.size() || target.size() - start < 4) {
    throw std::out_of_range("ParseDottedQuad: four bytes from the start offset do not fit");
  }
  std::string_view rest = text;
  for (std::size_t position = 0; position < 4; ++position) {
    std::string_view numberText = rest;
    if (position < 3) {
      const std::size_t dot = rest.find('.');
      if (dot == std::string_view::npos) return QuadResult::Failed;
      numberText = rest.substr(0, dot);
      rest = rest.substr(dot + 1);
    }
    const std::int32_t number = TextToInt(numberText, -1);
    if (number < 0 || number > 255) return QuadResult::Failed;
    // This is checked before the write, so a skipped gateway leaves all four target bytes as they
    // were.
    if (position == 0 && number == 255 && first255 == First255::Skip) {
      return QuadResult::Skipped;
    }
    target[start + position] = static_cast<std::uint8_t>(number);
  }
  return QuadResult::Written;
}

}  // namespace q7r4
