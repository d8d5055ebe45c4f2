// ParseDottedQuad against a model of the address rules: the first three
// number texts each end at the next ".", the fourth is the whole rest; each
// is read as TextToInt would (see models.h) and must be 0..255;
// with First255::Skip a first number of 255 writes nothing. Every number is
// written as soon as it passes, and nothing outside the four bytes changes.
//
// Input: one control byte (bit 0: Skip, bits 1..3: start offset 0..7 in an
// 8-byte target), then the address text.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string_view>

#include "exchange/dotted_quad.h"
#include "models.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool skip255 = (data[0] & 1) != 0;
  const std::size_t start = (data[0] >> 1) & 7;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  constexpr std::uint8_t kUntouched = 0xA5;
  std::array<std::uint8_t, 8> target;
  target.fill(kUntouched);
  q7r4::QuadResult got;
  try {
    got = q7r4::ParseDottedQuad(text, std::span<std::uint8_t>(target), start,
                                skip255 ? q7r4::First255::Skip : q7r4::First255::Parse);
  } catch (const std::out_of_range&) {
    if (start + 4 <= target.size()) std::abort();  // refused a target that fits
    for (std::uint8_t b : target)
      if (b != kUntouched) std::abort();
    return 0;
  }
  if (start + 4 > target.size()) std::abort();  // wrote past the end without a word

  const fuzzmodel::QuadModel want = fuzzmodel::DottedQuadModel(text, skip255);
  if (got != want.result) {
    std::fprintf(stderr, "ParseDottedQuad(\"%.*s\") gave result %d, the rules give %d\n",
                 static_cast<int>(text.size()), text.data(), static_cast<int>(got),
                 static_cast<int>(want.result));
    std::abort();
  }
  for (std::size_t i = 0; i < target.size(); ++i) {
    int expected = kUntouched;
    if (i >= start && i < start + 4 && want.numbers[i - start] >= 0)
      expected = want.numbers[i - start];
    if (target[i] != expected) {
      std::fprintf(stderr, "ParseDottedQuad(\"%.*s\") byte %zu is %d, the rules give %d\n",
                   static_cast<int>(text.size()), text.data(), i, target[i], expected);
      std::abort();
    }
  }
  return 0;
}
