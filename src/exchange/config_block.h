#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>

#include "types/field_texts.h"
#include "types/local_time.h"

namespace q7r4 {

inline constexpr std::size_t kConfigBlockSize = 249;
using ConfigBlock = std::array<std::uint8_t, kConfigBlockSize>;

// Where a field failure is shown: the status line LabelInf, or a modal
// message box (the two MAC errors).
enum class FailureShown { LabelInf, MessageBox };

struct FieldFailure {
  std::string message;  // e.g. "Error IP!"
  FailureShown shownIn = FailureShown::LabelInf;
  // Control name of the failing field ("EditIP", "EditMAC", "EditDNS2"), as
  // types/field_table.h names it.
  std::string field;
  bool operator==(const FieldFailure&) const = default;
};

// The block as it is sent (offset 50 = 0x00) and the seal written at 17..20.
struct SealedBlock {
  ConfigBlock block{};
  std::uint32_t SealCrc = 0;
};

using BlockResult = std::variant<SealedBlock, FieldFailure>;

// The block's offsets: the one list of them, used by the encoders, the frame
// and trace writer and the tests. A field that spans bytes names its first
// offset; the comment gives the range.
namespace block_offset {
inline constexpr std::size_t Seal = 17;           // 17..20, SealCrc, big-endian
inline constexpr std::size_t FixedMask = 21;      // 21..36
inline constexpr std::size_t SealedFrom = 21;     // the seal covers 21..248
inline constexpr std::size_t WriteMask = 37;      // 37..52 (37..49 differ by mode)
inline constexpr std::size_t SealByte = 50;       // SealByte while sealing, 0x00 when sent
inline constexpr std::size_t SealFixed = 51;      // 51..52, two fixed bytes
inline constexpr std::size_t ServerIp = 53;       // 53..56
inline constexpr std::size_t ServerIpFixed = 57;  // 57..58, fixed 0x04 0x01
inline constexpr std::size_t ServerPort = 59;     // 59..60
inline constexpr std::size_t SerialFixed = 61;    // 61..62, fixed 0x00 0x4C
inline constexpr std::size_t Serial = 63;         // 63..64
inline constexpr std::size_t LoginCrc = 65;       // 65..68
inline constexpr std::size_t PasswordMd5 = 69;    // 69..84
inline constexpr std::size_t PasswordMd5Size = 16;
inline constexpr std::size_t ApnLength = 85;         // APN characters + 2
inline constexpr std::size_t Apn = 86;               // APN text, 0x22, 0x0D
inline constexpr std::size_t LocalIp = 109;          // 109..112
inline constexpr std::size_t Gateway = 113;          // 113..116
inline constexpr std::size_t DateFixed = 117;        // one fixed byte
inline constexpr std::size_t DateStamp = 118;        // 118..120
inline constexpr std::size_t TagBytes = 149;         // 149..156
inline constexpr std::size_t Mac = 157;              // 157..162
inline constexpr std::size_t DnsFixed = 179;         // 179..180, two fixed bytes
inline constexpr std::size_t Dns1 = 181;             // 181..184
inline constexpr std::size_t Dns2 = 185;             // 185..188
inline constexpr std::size_t DomainLength = 189;     // domain characters + 1
inline constexpr std::size_t Domain = 190;           // 190..220, scrambled labels
inline constexpr std::size_t DomainEnd = 221;        // one past the domain bytes
inline constexpr std::size_t GprsTotal = 221;        // GPRS login + password lengths + 6
inline constexpr std::size_t GprsLoginLength = 222;  // then the login, then the
                                                     // password length and password
}  // namespace block_offset

// The two 16-byte bit maps of the template step, placed at 21..36 and 37..52.
// Read requests carry zeros in place of WriteMask.
inline constexpr std::array<std::uint8_t, 16> FixedMask = {
    0xF4, 0x00, 0xFF, 0x0F, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x00, 0xFF, 0x03, 0x00, 0x00};
inline constexpr std::array<std::uint8_t, 16> WriteMask = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0x7F, 0x80, 0xFF, 0xFF, 0xFF, 0x00, 0xFF, 0x03, 0x00, 0x00};

// The template every block starts from: 0xFF everywhere, FixedMask at 21..36,
// and at 37..52 WriteMask in Write mode or zeros in Read mode.
ConfigBlock TemplateBlock(bool writeMode);

// The three DateStamp bytes (offsets 118..120) of a local date and time:
// year mod 4 (2 bits), month (4), day (5), hour (5), minute (6), second / 16 (2).
std::array<std::uint8_t, 3> EncodeDateStamp(const LocalDateTime& now);

// The seal of a block: CRC-32 over offsets 21..248 with the firmware's
// SealByte at offset 50, whatever offset 50 holds in `block`. Recomputes
// SealCrc from a block as it was sent.
std::uint32_t ComputeSeal(const ConfigBlock& block);

// Checks and encodes every field in the device's order and seals the block.
// A pure function of the field texts, the mode and the local time.
BlockResult BuildConfigBlock(const FieldTexts& fields, bool writeMode, const LocalDateTime& now);

}  // namespace q7r4
