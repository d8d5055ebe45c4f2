#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "field_texts.h"
#include "local_time.h"

namespace q7r4 {

inline constexpr std::size_t kConfigBlockSize = 249;
using ConfigBlock = std::array<std::uint8_t, kConfigBlockSize>;

// Where a field failure is shown: the status line LabelInf, or a modal
// message box (the two MAC errors).
enum class FailureShown { LabelInf, MessageBox };

struct FieldFailure {
  std::string message;  // e.g. "Error IP!"
  FailureShown shownIn = FailureShown::LabelInf;
  bool operator==(const FieldFailure&) const = default;
};

// The block as it is sent (offset 50 = 0x00) and the seal written at 17..20.
struct SealedBlock {
  ConfigBlock block{};
  std::uint32_t SealCrc = 0;
};

using BlockResult = std::variant<SealedBlock, FieldFailure>;

// Checks and encodes every field in the device's order and seals the block.
// A pure function of the field texts, the mode and the local time.
BlockResult BuildConfigBlock(const FieldTexts& fields, bool writeMode, const LocalDateTime& now);

}  // namespace q7r4
