#include "exchange/frame.h"

#include <cstdio>

namespace q7r4 {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

constexpr std::size_t kPasswordDigestFirst = 69;
constexpr std::size_t kPasswordDigestLast = 84;
constexpr std::size_t kGprsLoginLength = 222;

std::uint16_t Word(const ReplyRecord& r, std::size_t at) {
  return static_cast<std::uint16_t>((r[at] << 8) | r[at + 1]);
}

std::string Hex(std::uint32_t value, int digits) {
  std::string out(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i) {
    out[static_cast<std::size_t>(i)] = kUpperHex[value & 0xF];
    value >>= 4;
  }
  return out;
}

}  // namespace

RequestFrame BuildRequestFrame(const ConfigBlock& block) {
  RequestFrame frame{};
  frame[0] = 0x03;
  for (std::size_t i = 0; i < block.size(); ++i) {
    frame[1 + 2 * i] = static_cast<std::uint8_t>(kLowerHex[block[i] >> 4]);
    frame[2 + 2 * i] = static_cast<std::uint8_t>(kLowerHex[block[i] & 0xF]);
  }
  frame[499] = 0x0A;
  frame[500] = 0x0D;
  return frame;
}

std::string BuildTraceLine(const ConfigBlock& block) {
  // The GPRS password: its length stands behind the login, its bytes behind
  // that. Bounded by the block, whatever the length bytes say.
  const std::size_t loginLength = block[kGprsLoginLength];
  const std::size_t passwordLengthAt = kGprsLoginLength + 1 + loginLength;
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
    const bool masked =
        (i >= kPasswordDigestFirst && i <= kPasswordDigestLast) || (i >= gprsFirst && i < gprsEnd);
    if (masked) {
      line += "**";
    } else {
      line += kUpperHex[block[i] >> 4];
      line += kUpperHex[block[i] & 0xF];
    }
  }
  return line;
}

ReplyFields DecodeReply(const ReplyRecord& r) {
  ReplyFields f;
  f.Ver = static_cast<std::uint16_t>(Word(r, 1) & 0x7FFF);
  f.ID = Word(r, 3);
  f.CrcEcho = (std::uint32_t{r[5]} << 24) | (std::uint32_t{r[6]} << 16) |
              (std::uint32_t{r[7]} << 8) | std::uint32_t{r[8]};
  f.Ser = Word(r, 51);
  f.Usr1 = Word(r, 53);
  f.Usr2 = Word(r, 55);
  f.DL = r[105];
  f.DT = (std::uint32_t{r[106]} << 16) | (std::uint32_t{r[107]} << 8) | std::uint32_t{r[108]};
  return f;
}

std::string FirstStatusLine(const ReplyFields& reply, bool writeMode, std::uint32_t sealCrc) {
  std::string line = reply.CrcEcho != sealCrc ? "Error CRC" : (writeMode ? "Write OK" : "Read OK");
  line += "  Ver: " + Hex(reply.Ver, 4);
  line += " (Q7R4) ";
  line += " ID: " + Hex(reply.ID, 4);
  line += " Ser: " + std::to_string(reply.Ser);
  return line;
}

std::string SecondStatusLine(const ReplyFields& reply) {
  return "Usr: " + Hex(reply.Usr1, 4) + Hex(reply.Usr2, 4) + "   DL: " + Hex(reply.DL, 4) +
         "   DT: " + Hex(reply.DT, 6);
}

}  // namespace q7r4
