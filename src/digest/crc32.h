#pragma once

#include <cstdint>

namespace q7r4 {

// CRC-32 of ISO-HDLC (zlib, ZIP, Ethernet): reflected polynomial 0xEDB88320,
// initial value all ones, final complement. Computed bit by bit, no table:
// the inputs are 16 and 228 bytes long. A negative count is taken as zero.
std::uint32_t Crc32(const std::uint8_t* data, std::int32_t count);

}  // namespace q7r4
