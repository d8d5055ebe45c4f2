// TextToInt against a slow model written straight from the field rules:
// skip leading blanks, then either a signed decimal number within 32 bits
// or a prefixed hexadecimal number of at most 32 significant bits, and
// nothing after it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "models.h"
#include "types/text_to_int.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::int32_t> expected = fuzzmodel::TextToIntModel(text);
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
