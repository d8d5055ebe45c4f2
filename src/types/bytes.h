#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace q7r4::bytes {

// Byte order of the device: multi-byte numbers in the block and in the reply
// are unsigned and big-endian, the most significant byte at the lowest offset.
// The Put functions write the low `width` bytes of `value` at out[at..].

inline constexpr void PutBigEndian(std::span<std::uint8_t> out, std::size_t at, std::uint32_t value,
                                   std::size_t width) {
  for (std::size_t i = 0; i < width; ++i) {
    out[at + i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
  }
}

inline constexpr std::uint32_t GetBigEndian(std::span<const std::uint8_t> in, std::size_t at,
                                            std::size_t width) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < width; ++i) value = (value << 8) | in[at + i];
  return value;
}

inline constexpr void PutBigEndian16(std::span<std::uint8_t> out, std::size_t at,
                                     std::uint32_t value) {
  PutBigEndian(out, at, value, 2);
}
inline constexpr void PutBigEndian24(std::span<std::uint8_t> out, std::size_t at,
                                     std::uint32_t value) {
  PutBigEndian(out, at, value, 3);
}
inline constexpr void PutBigEndian32(std::span<std::uint8_t> out, std::size_t at,
                                     std::uint32_t value) {
  PutBigEndian(out, at, value, 4);
}

inline constexpr std::uint16_t GetBigEndian16(std::span<const std::uint8_t> in, std::size_t at) {
  return static_cast<std::uint16_t>(GetBigEndian(in, at, 2));
}
inline constexpr std::uint32_t GetBigEndian24(std::span<const std::uint8_t> in, std::size_t at) {
  return GetBigEndian(in, at, 3);
}
inline constexpr std::uint32_t GetBigEndian32(std::span<const std::uint8_t> in, std::size_t at) {
  return GetBigEndian(in, at, 4);
}

// Hexadecimal digits. The frame to the device uses lower case; the trace
// file, the status lines and the digest text use upper case.
enum class HexCase { Lower, Upper };

inline constexpr char HexDigit(unsigned nibble, HexCase letters) {
  return (letters == HexCase::Lower ? "0123456789abcdef" : "0123456789ABCDEF")[nibble & 0x0F];
}

// The value of one hex digit (0-9, a-f, A-F), or -1 for any other character.
inline constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits for `byte`, high half first.
inline void AppendHexByte(std::string& out, std::uint8_t byte, HexCase letters) {
  out += HexDigit(byte >> 4, letters);
  out += HexDigit(byte, letters);
}

// `value` as exactly `digits` upper- or lower-case digits, leading zeros
// added; higher digits of a wider value are dropped.
inline std::string HexNumber(std::uint32_t value, std::size_t digits, HexCase letters) {
  std::string out(digits, '0');
  for (std::size_t i = digits; i-- > 0; value >>= 4) out[i] = HexDigit(value, letters);
  return out;
}

// Two digits per byte, in order.
inline std::string HexText(std::span<const std::uint8_t> data, HexCase letters) {
  std::string out;
  out.reserve(2 * data.size());
  for (const std::uint8_t b : data) AppendHexByte(out, b, letters);
  return out;
}

}  // namespace q7r4::bytes
