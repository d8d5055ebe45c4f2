/*
 * Computes the reflected CRC-32 bit by bit, without a table; a count of zero or less gives 0.
 */
#include "digest/crc32.h"

namespace q7r4 {

std::uint32_t Crc32(const std::uint8_t* data, std::int32_t count) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::int32_t i = 0; i < count; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
  }
  return crc ^ 0xFFFFFFFFu;
}

}  // namespace q7r4
