#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace q7r4 {

// The number a field text denotes, or `fallback` when it denotes none.
//  - leading blanks (0x20 only) are skipped; nothing may follow the number;
//  - decimal: optional '+' or '-', digits, value within the signed 32-bit range
//    (a leading 0 never means octal);
//  - hexadecimal: prefix '$', 'x', 'X', "0x" or "0X", then hex digits, no sign;
//    the value must fit in 32 bits and a top bit set gives the negative number
//    with the same 32 bits.
std::int32_t TextToInt(std::string_view text, std::int32_t fallback);

}  // namespace q7r4
