/*
 * Turns a config block into the bytes sent to the device and into the trace line, and turns the
 * device's reply record into the fields and two status lines the window shows. ReplyResult feeds
 * FirstStatusLine, which compares the echoed seal with the seal computed when the block was built.
 */
#include "exchange/frame.h"

#include "types/bytes.h"

namespace q7r4 {
namespace {

namespace off = block_offset;
using bytes::HexCase;

constexpr std::uint8_t kFrameStart = 0x03;
// The frame ends with LF, then CR.
constexpr std::size_t kFrameLf = kRequestFrameSize - 2;
constexpr std::size_t kFrameCr = kRequestFrameSize - 1;

}  // namespace

RequestFrame BuildRequestFrame(const ConfigBlock& block) {
  RequestFrame frame{};
  frame[0] = kFrameStart;
  for (std::size_t i = 0; i < block.size(); ++i) {
    // The high nibble goes first: byte 0x4C becomes '4', 'c' at frame offsets 1+2i and 2+2i. Block
    // byte 248 therefore ends at frame offset 498, just before LF at 499 and CR at 500.
    frame[1 + 2 * i] = static_cast<std::uint8_t>(bytes::HexDigit(block[i] >> 4, HexCase::Lower));
    frame[2 + 2 * i] = static_cast<std::uint8_t>(bytes::HexDigit(block[i], HexCase::Lower));
  }
  frame[kFrameLf] = 0x0A;
  frame[kFrameCr] = 0x0D;
  return frame;
}

std::string BuildTraceLine(const ConfigBlock& block) {
  // The GPRS password: its length stands behind the login, its bytes behind
  // that. Bounded by the block, whatever the length bytes say.
  const std::size_t loginLength = block[off::GprsLoginLength];
  // With a login length of 5 at offset 222, the password length stands at 228 and its bytes start
  // at 229. A length byte of 0xFF gives 478, past the block, so no GPRS bytes are masked. An
  // overlong password length is cut off by the loop's own bound.
  const std::size_t passwordLengthAt = off::GprsLoginLength + 1 + loginLength;
  std::size_t gprsFirst = block.size();
  std::size_t gprsEnd = block.size();
  if (passwordLengthAt < block.size()) {
    gprsFirst = passwordLengthAt + 1;
    gprsEnd = gprsFirst + block[passwordLengthAt];
  }

  std::string line;
  line.reserve(3 * block.size());
  for (std::size_t i = 0; i < block.size(); ++i) {
    line += '#';
    const bool masked = (i >= off::PasswordMd5 && i < off::PasswordMd5 + off::PasswordMd5Size) ||
                        (i >= gprsFirst && i < gprsEnd);
    if (masked) {
      line += "**";
    } else {
      bytes::AppendHexByte(line, block[i], HexCase::Upper);
    }
  }
  return line;
}

ReplyFields DecodeReply(const ReplyRecord& r) {
  ReplyFields f;
  namespace at = reply_offset;
  // The version's top bit is masked off, so 0x8103 in the reply shows as 0103.
  f.Ver = static_cast<std::uint16_t>(bytes::GetBigEndian16(r, at::Ver) & 0x7FFF);
  f.ID = bytes::GetBigEndian16(r, at::ID);
  f.CrcEcho = bytes::GetBigEndian32(r, at::CrcEcho);
  f.Ser = bytes::GetBigEndian16(r, at::Ser);
  f.Usr1 = bytes::GetBigEndian16(r, at::Usr1);
  f.Usr2 = bytes::GetBigEndian16(r, at::Usr2);
  f.DL = r[at::DL];
  f.DT = bytes::GetBigEndian24(r, at::DT);
  return f;
}

const char* ReplyResult(const ReplyFields& reply, bool writeMode, std::uint32_t sealCrc) {
  // Only the seal decides the result word. A reply with a different seal still has its other
  // fields shown.
  if (reply.CrcEcho != sealCrc) return "Error CRC";
  return writeMode ? "Write OK" : "Read OK";
}

std::string FirstStatusLine(const ReplyFields& reply, bool writeMode, std::uint32_t sealCrc) {
  std::string line = ReplyResult(reply, writeMode, sealCrc);
  line += "  Ver: " + bytes::HexNumber(reply.Ver, 4, HexCase::Upper);
  line += " (Q7R4) ";
  line += " ID: " + bytes::HexNumber(reply.ID, 4, HexCase::Upper);
  line += " Ser: " + std::to_string(reply.Ser);
  return line;
}

std::string SecondStatusLine(const ReplyFields& reply) {
  return "Usr: " + bytes::HexNumber(reply.Usr1, 4, HexCase::Upper) +
         bytes::HexNumber(reply.Usr2, 4, HexCase::Upper) +
         "   DL: " + bytes::HexNumber(reply.DL, 4, HexCase::Upper) +
         "   DT: " + bytes::HexNumber(reply.DT, 6, HexCase::Upper);
}

}  // namespace q7r4
