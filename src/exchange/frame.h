#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "exchange/config_block.h"

namespace q7r4 {

inline constexpr std::size_t kRequestFrameSize = 501;
inline constexpr std::size_t kReplyRecordSize = 237;

// 0x03, the 249 block bytes as 498 lower-case hex digits, LF, CR.
using RequestFrame = std::array<std::uint8_t, kRequestFrameSize>;
// The device's fixed-size answer.
using ReplyRecord = std::array<std::uint8_t, kReplyRecordSize>;

// Offsets of the reply fields that the status lines show (big-endian).
namespace reply_offset {
inline constexpr std::size_t Ver = 1;      // 1..2, top bit dropped
inline constexpr std::size_t ID = 3;       // 3..4
inline constexpr std::size_t CrcEcho = 5;  // 5..8
inline constexpr std::size_t Ser = 51;     // 51..52
inline constexpr std::size_t Usr1 = 53;    // 53..54
inline constexpr std::size_t Usr2 = 55;    // 55..56
inline constexpr std::size_t DL = 105;
inline constexpr std::size_t DT = 106;  // 106..108
}  // namespace reply_offset

RequestFrame BuildRequestFrame(const ConfigBlock& block);

// The line of the trace file "rrr.txt": "#XX" per block byte, upper case,
// 747 characters; the server password digest (69..84) and the GPRS password
// bytes are written as "#**".
std::string BuildTraceLine(const ConfigBlock& block);

// The fields of a reply that the status lines show.
struct ReplyFields {
  std::uint16_t Ver = 0;      // offsets 1..2, top bit already dropped
  std::uint16_t ID = 0;       // 3..4
  std::uint32_t CrcEcho = 0;  // 5..8, the seal as the device reports it
  std::uint16_t Ser = 0;      // 51..52
  std::uint16_t Usr1 = 0;     // 53..54
  std::uint16_t Usr2 = 0;     // 55..56
  std::uint8_t DL = 0;        // 105
  std::uint32_t DT = 0;       // 106..108, 24 bits
};

ReplyFields DecodeReply(const ReplyRecord& reply);

// The result word of a reply: "Error CRC" when the echoed seal differs from
// `sealCrc`, else "Write OK" or "Read OK". The first status line starts
// with it.
const char* ReplyResult(const ReplyFields& reply, bool writeMode, std::uint32_t sealCrc);

// "Read OK  Ver: 0103 (Q7R4)  ID: 0001 Ser: 258", with "Write OK" in write
// mode and "Error CRC" when the echoed seal differs from sealCrc.
std::string FirstStatusLine(const ReplyFields& reply, bool writeMode, std::uint32_t sealCrc);

// "Usr: 000100AB   DL: 0005   DT: 0A0B0C".
std::string SecondStatusLine(const ReplyFields& reply);

}  // namespace q7r4
