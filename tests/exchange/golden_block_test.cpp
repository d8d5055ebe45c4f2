#include <gtest/gtest.h>
#include <q7r4/firmware.h>

#include <algorithm>
#include <cstdint>

#include "exchange/config_block.h"
#include "golden_request.h"

namespace q7r4 {
namespace {

// The Write request of golden_request.h, laid out by hand: every byte of the
// block built from its texts.
TEST(GoldenBlock, WriteRequestMatchesTheHandLayout) {
  if (!golden::DefaultFirmwareConstants()) {
    GTEST_SKIP() << "built with other firmware constants than the defaults";
  }
  const ConfigBlock& expected = golden::kGoldenWriteBlock;
  const BlockResult result = BuildConfigBlock(golden::GoldenFields(), true, golden::kNow);
  ASSERT_TRUE(std::holds_alternative<SealedBlock>(result))
      << std::get<FieldFailure>(result).message;
  const SealedBlock& sealed = std::get<SealedBlock>(result);
  for (std::size_t i = 0; i < kConfigBlockSize; ++i) {
    EXPECT_EQ(sealed.block[i], expected[i]) << "offset " << i;
  }
  EXPECT_EQ(sealed.SealCrc, golden::kGoldenWriteSeal);
}

}  // namespace
}  // namespace q7r4
