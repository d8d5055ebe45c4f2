/*
 * Decodes a 501-byte request frame into its 249-byte block after checking the start byte and the
 * LF CR ending, then computes the seal over block offsets 21..248. When any write-mask byte is
 * non-zero, it copies the settings out of fixed block offsets into StoredSettings. BuildReply
 * packs the identity, serial and seal big-endian into a zeroed 237-byte reply. The anonymous
 * helpers read and write the hex, dotted and word encodings that those offsets use.
 */
#include "sim/sim_device.h"

#include <q7r4/firmware.h>

#include <cstdio>

#include "digest/crc32.h"

namespace q7r4::sim {

namespace {

// Only lower-case digits are accepted, so 'A' gives -1 and the frame is rejected.
int HexValue(std::uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Writes `count` bytes starting at `from` as two lower-case hex digits each, high nibble first;
// for example 0xAB becomes "ab".
std::string Hex(const Block& b, std::size_t from, std::size_t count) {
  static const char digits[] = "0123456789abcdef";
  std::string s;
  for (std::size_t i = from; i < from + count; ++i) {
    s += digits[b[i] >> 4];
    s += digits[b[i] & 0x0F];
  }
  return s;
}

std::string Dotted(const Block& b, std::size_t at) {
  return std::to_string(b[at]) + "." + std::to_string(b[at + 1]) + "." + std::to_string(b[at + 2]) +
         "." + std::to_string(b[at + 3]);
}

// Big-endian, so bytes 0x1F 0x90 give 8080.
unsigned Word(const Block& b, std::size_t at) { return (unsigned{b[at]} << 8) | b[at + 1]; }

// Stores the low `width` bytes of value, most significant first; for example 0x01020304 with width
// 2 stores 0x03 0x04.
void PutWord(Reply& r, std::size_t at, std::uint32_t value, int width) {
  for (int i = 0; i < width; ++i) {
    r[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
  }
}

}  // namespace

DecodeResult DecodeFrame(const Frame& frame) {
  DecodeResult result;
  if (frame[0] != kFrameStart) {
    result.problem = "frame does not start with 0x03";
    return result;
  }
  // 501 bytes are the start byte, 249 times 2 hex digits, and 2 ending bytes, so the ending sits
  // at 499 and 500.
  if (frame[499] != 0x0A || frame[500] != 0x0D) {
    char text[80];
    std::snprintf(text, sizeof text, "frame ends with 0x%02X 0x%02X, not LF CR", frame[499],
                  frame[500]);
    result.problem = text;
    return result;
  }
  Block block{};
  for (std::size_t i = 0; i < kBlockSize; ++i) {
    // Block byte i comes from frame bytes 1+2i (high nibble) and 2+2i (low nibble).
    const int hi = HexValue(frame[1 + 2 * i]);
    const int lo = HexValue(frame[2 + 2 * i]);
    if (hi < 0 || lo < 0) {
      char text[96];
      // Reports the frame position of the first bad digit, the high one when both are bad.
      std::snprintf(text, sizeof text, "frame byte %zu is 0x%02X, not a lower-case hex digit",
                    hi < 0 ? 1 + 2 * i : 2 + 2 * i, hi < 0 ? frame[1 + 2 * i] : frame[2 + 2 * i]);
      result.problem = text;
      return result;
    }
    block[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  result.block = block;
  return result;
}

std::uint32_t SealOf(const Block& block) {
  Block sealed = block;
  // Offset 50 is overwritten on a copy, so the caller's block is unchanged and the received byte
  // there never affects the seal; 228 bytes cover offsets 21..248.
  sealed[50] = firmware::SealByte;
  return Crc32(sealed.data() + 21, 228);
}

bool IsWrite(const Block& block) {
  for (std::size_t i = 37; i <= 49; ++i) {
    if (block[i] != 0) return true;
  }
  return false;
}

void TakeSettings(const Block& b, StoredSettings& s, std::string& problems) {
  // Counts every call, including one that adds problems.
  s.writes += 1;
  s.serverIp = Dotted(b, 53);
  s.serverPort = static_cast<int>(Word(b, 59));
  s.serial = static_cast<std::uint16_t>(Word(b, 63));
  s.loginDigestCrc = Hex(b, 65, 4);
  s.passwordDigest = Hex(b, 69, 16);
  s.localIp = Dotted(b, 109);
  s.gateway = Dotted(b, 113);
  s.dateStamp = Hex(b, 118, 3);
  // As the window's field takes it: 12 hex digits, no separators.
  char mac[13];
  std::snprintf(mac, sizeof mac, "%02X%02X%02X%02X%02X%02X", b[157], b[158], b[159], b[160], b[161],
                b[162]);
  s.mac = mac;
  s.dns1 = Dotted(b, 181);
  s.dns2 = Dotted(b, 185);
  s.domainBytes = Hex(b, 189, 32);

  // APN: length byte = characters + 2, then the text, 0x22 and 0x0D.
  const int apnLength = b[85] - 2;
  // A length byte below 3 gives apnLength under 1 and is rejected; apnLength 29 puts the 0x22 and
  // 0x0D at 115 and 116.
  if (apnLength >= 1 && apnLength <= 29 && b[86 + apnLength] == 0x22 && b[87 + apnLength] == 0x0D) {
    s.apn.assign(reinterpret_cast<const char*>(&b[86]), static_cast<std::size_t>(apnLength));
  } else {
    problems += "APN field does not hold together; ";
  }

  // Mobile data login and password: total, login length, login, password length, password.
  const std::size_t loginLength = b[222];
  const std::size_t passwordAt = 223 + loginLength;
  // For example, a login length of 4 puts the password length byte at 227, and a password of up to
  // 21 bytes still ends by 248; only its length is kept.
  if (passwordAt <= 248 && passwordAt + b[passwordAt] <= 248) {
    s.gprsLogin.assign(reinterpret_cast<const char*>(&b[223]), loginLength);
    s.gprsPasswordLength = b[passwordAt];
  } else {
    problems += "GPRS login and password run past the block; ";
  }
}

Reply BuildReply(const Identity& identity, std::uint16_t serial, std::uint32_t seal) {
  Reply r{};
  PutWord(r, 1, identity.ver, 2);
  PutWord(r, 3, identity.id, 2);
  PutWord(r, 5, seal, 4);
  PutWord(r, 51, serial, 2);
  PutWord(r, 53, identity.usr1, 2);
  PutWord(r, 55, identity.usr2, 2);
  r[105] = identity.dl;
  // dt is cut to 24 bits to fit offsets 106..108.
  PutWord(r, 106, identity.dt & 0xFFFFFFu, 3);
  return r;
}

}  // namespace q7r4::sim
