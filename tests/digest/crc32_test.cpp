#include "digest/crc32.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <random>
#include <string_view>
#include <vector>

namespace q7r4 {
namespace {

std::uint32_t Crc32Of(std::string_view text) {
  return Crc32(reinterpret_cast<const std::uint8_t*>(text.data()),
               static_cast<std::int32_t>(text.size()));
}

TEST(Crc32, KnownAnswers) {
  // Check value of CRC-32/ISO-HDLC from the CRC catalogue.
  EXPECT_EQ(Crc32Of("123456789"), 0xCBF43926u);
  EXPECT_EQ(Crc32Of(""), 0x00000000u);
  const std::uint8_t bytes[] = {1, 2, 3};
  EXPECT_EQ(Crc32(bytes, -5), 0x00000000u) << "a negative count is taken as zero";
}

// Lengths include the two the device exchange uses: 16 (login digest) and
// 228 (offsets 21..248 of the block).
TEST(Crc32, MatchesZlibOnRandomInput) {
  std::mt19937 random(20240601);
  std::uniform_int_distribution<int> byte(0, 255);
  for (std::size_t length : {1, 15, 16, 17, 228, 255, 1000, 4097}) {
    for (int round = 0; round < 20; ++round) {
      std::vector<std::uint8_t> data(length);
      for (auto& b : data) b = static_cast<std::uint8_t>(byte(random));
      const auto expected =
          static_cast<std::uint32_t>(crc32(0L, data.data(), static_cast<uInt>(data.size())));
      ASSERT_EQ(Crc32(data.data(), static_cast<std::int32_t>(data.size())), expected)
          << "length " << length << ", round " << round;
    }
  }
}

}  // namespace
}  // namespace q7r4
