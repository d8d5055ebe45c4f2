#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace q7r4 {

// How ParseDottedQuad treats a first number of 255.
enum class First255 {
  Parse,  // an ordinary number
  Skip,   // the field is not given: stop there and write nothing (the gateway)
};

enum class QuadResult {
  Written,  // all four numbers passed and stand at target[start..start+3]
  Skipped,  // First255::Skip and the first number is 255: nothing written
  Failed,   // a dot is missing or a number text is not a number in 0..255
};

// Parses a dotted IPv4 address text into target[start..start+3].
// The first three number texts each end at the next "."; the fourth is the
// whole rest of the text, so "1.2.3.4.5" fails on "4.5". Every number text is
// read by TextToInt (fallback -1) and must lie in 0..255. Each number is
// written as soon as it has passed, so a failure leaves the numbers before it
// in place. Throws std::out_of_range when the four bytes do not fit in target.
QuadResult ParseDottedQuad(std::string_view text, std::span<std::uint8_t> target, std::size_t start,
                           First255 first255 = First255::Parse);

}  // namespace q7r4
