#pragma once

#include <array>
#include <cstdint>
#include <istream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace q7r4 {

// Raised by TMD5::HashStream for every failure of the stream it reads.
class InvalidStreamError : public std::runtime_error {
 public:
  InvalidStreamError() : std::runtime_error("Invalid Stream Object") {}
};

// MD5 message digest (RFC 1321) over strings, bytes, byte arrays, files and
// streams.
//
// Calling order: Init (or Burn); any number of HashString, HashByte,
// HashBuffer, HashFile, HashStream or Update calls, whose bytes together form
// one message; Finish; then GetHashString or GetHashDigest as often as wanted.
// Finish zeroes the running context, so every new message starts with Init.
// A new object reports 16 zero digest bytes until its first Finish.
class TMD5 {
 public:
  using Digest = std::array<std::uint8_t, 16>;
  // Size of the work area through which the piecewise operations read.
  static constexpr std::size_t kPieceSize = 2048;

  // Starts a new message; leaves the block buffer and the stored digest alone.
  void Init();
  // Feeds the bytes of `text` (no terminator, no length), 2048 at a time.
  void HashString(std::string_view text);
  void HashByte(std::uint8_t value);
  // Feeds the whole content of the named file, read in pieces of up to 2048
  // bytes. Throws FileError (a std::system_error) naming the file when it cannot be opened,
  // is locked by a writer, or cannot be read; bytes fed before a read error
  // stay in the context. The file is closed on every path.
  void HashFile(const std::string& fileName);
  // Feeds `stream` from its current position to its end in pieces of up to
  // 2048 bytes; neither rewinds nor closes it. Any failure of the stream
  // (already failed on entry, a read error, an exception it throws) raises
  // InvalidStreamError; bytes fed before it stay in the context.
  void HashStream(std::istream& stream);
  // Feeds the first `count` bytes of `buffer`. A count below 1 feeds nothing.
  void HashBuffer(const std::uint8_t* buffer, std::int32_t count);
  // Completes the message, stores the digest and zeroes the context.
  void Finish();
  // The stored digest as 32 upper-case hexadecimal digits.
  std::string GetHashString() const;
  // Copies the 16 stored digest bytes into `digest`, in digest order.
  void GetHashDigest(Digest& digest) const;
  std::string GetVersion() const { return "1.15"; }
  // Same as Init: clears neither the block buffer nor the stored digest.
  void Burn();
  // The feeding step behind all of the above.
  void Update(const std::uint8_t* input, std::uint32_t count);

 private:
  void Transform(const std::uint8_t* block);
  static void Encode(std::uint8_t* output, const std::uint32_t* input, std::size_t byteCount);
  static void Decode(std::uint32_t* output, const std::uint8_t* input, std::size_t byteCount);
  static void FF(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                 std::uint32_t x, int s, std::uint32_t ac);
  static void GG(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                 std::uint32_t x, int s, std::uint32_t ac);
  static void HH(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                 std::uint32_t x, int s, std::uint32_t ac);
  static void II(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                 std::uint32_t x, int s, std::uint32_t ac);

  // Digest context: running state A..D, bit count (low word first), block buffer.
  std::uint32_t state_[4] = {0, 0, 0, 0};
  std::uint32_t count_[2] = {0, 0};
  std::uint8_t buffer_[64] = {};
  // Result of the last Finish.
  Digest digest_{};
};

}  // namespace q7r4
