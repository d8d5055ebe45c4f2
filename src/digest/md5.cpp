#include "digest/md5.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <streambuf>

#include "types/bytes.h"
#include "types/file_error.h"
#include "types/unique_fd.h"

namespace q7r4 {
namespace {

constexpr std::uint32_t Rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

[[noreturn]] void ThrowFileError(int error, const char* what, const std::string& fileName) {
  throw FileError(what, fileName, error);
}

// Feeds what `readPiece` delivers, one work area at a time. `readPiece` fills
// the area as far as the source allows and returns fewer bytes than asked only
// at the end of the source, so a short piece is the last one: reading again
// after it could only find the end (or lose bytes of a source that grows).
template <typename ReadPiece>
void FeedPieces(TMD5& md5, ReadPiece readPiece) {
  std::uint8_t work[TMD5::kPieceSize];
  std::memset(work, 0, sizeof work);
  std::size_t n = readPiece(work, sizeof work);
  while (n > 0) {
    md5.Update(work, static_cast<std::uint32_t>(n));
    if (n < sizeof work) break;
    n = readPiece(work, sizeof work);
  }
}

}  // namespace

void TMD5::Init() {
  count_[0] = 0;
  count_[1] = 0;
  state_[0] = 0x67452301u;
  state_[1] = 0xEFCDAB89u;
  state_[2] = 0x98BADCFEu;
  state_[3] = 0x10325476u;
}

void TMD5::Burn() { Init(); }

void TMD5::HashString(std::string_view text) {
  // Passes through a zeroed 2048-byte work area: while more than 2048 bytes
  // remain, the next 2048 are fed; then the rest.
  std::uint8_t work[kPieceSize];
  std::memset(work, 0, sizeof work);
  std::size_t pos = 0;
  while (text.size() - pos > kPieceSize) {
    std::memcpy(work, text.data() + pos, kPieceSize);
    Update(work, static_cast<std::uint32_t>(kPieceSize));
    pos += kPieceSize;
  }
  const std::size_t rest = text.size() - pos;
  if (rest > 0) std::memcpy(work, text.data() + pos, rest);
  Update(work, static_cast<std::uint32_t>(rest));
}

void TMD5::HashByte(std::uint8_t value) { Update(&value, 1); }

void TMD5::HashFile(const std::string& fileName) {
  // A name with a zero byte inside would open a different, shorter name.
  if (fileName.find('\0') != std::string::npos) {
    ThrowFileError(EINVAL, "Cannot open file", fileName);
  }
  // Closing the descriptor also drops the flock.
  const UniqueFd file(::open(fileName.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) ThrowFileError(errno, "Cannot open file", fileName);
  // Deny other writers while the file is read: a shared lock keeps out anyone
  // who takes the exclusive lock to write, and fails at once if one holds it.
  // (Locks on Linux are advisory; writers that take none are not held back.)
  if (::flock(file.get(), LOCK_SH | LOCK_NB) != 0) {
    ThrowFileError(errno, "Cannot open file", fileName);
  }
  FeedPieces(*this, [&](std::uint8_t* out, std::size_t size) {
    std::size_t got = 0;
    while (got < size) {
      const ssize_t r = ::read(file.get(), out + got, size - got);
      if (r < 0) {
        if (errno == EINTR) continue;
        ThrowFileError(errno, "Cannot read file", fileName);
      }
      if (r == 0) break;
      got += static_cast<std::size_t>(r);
    }
    return got;
  });
}

void TMD5::HashStream(std::istream& stream) {
  // Reads through the stream's buffer so that reaching the end is never taken
  // for a failure, whatever exception mask the caller has set on the stream.
  std::streambuf* source = stream.fail() ? nullptr : stream.rdbuf();
  if (source == nullptr) throw InvalidStreamError();
  FeedPieces(*this, [&](std::uint8_t* out, std::size_t size) {
    std::size_t got = 0;
    try {
      while (got < size) {
        const std::streamsize r = source->sgetn(reinterpret_cast<char*>(out) + got,
                                                static_cast<std::streamsize>(size - got));
        if (r <= 0) break;
        got += static_cast<std::size_t>(r);
      }
    } catch (...) {
      throw InvalidStreamError();
    }
    return got;
  });
}

void TMD5::HashBuffer(const std::uint8_t* buffer, std::int32_t count) {
  if (count <= 0) return;  // a negative count would read far past the array
  Update(buffer, static_cast<std::uint32_t>(count));
}

void TMD5::Update(const std::uint8_t* input, std::uint32_t count) {
  std::uint32_t index = (count_[0] >> 3) & 0x3F;
  const std::uint32_t bitsLow = count << 3;
  count_[0] += bitsLow;
  if (count_[0] < bitsLow) ++count_[1];
  count_[1] += count >> 29;

  const std::uint32_t part = 64 - index;
  std::uint32_t i = 0;
  if (count >= part) {
    std::memcpy(&buffer_[index], input, part);
    Transform(buffer_);
    for (i = part; i + 63 < count; i += 64) {
      std::memcpy(buffer_, &input[i], 64);
      Transform(buffer_);
    }
    index = 0;
  }
  if (count > i) std::memcpy(&buffer_[index], &input[i], count - i);
}

void TMD5::Finish() {
  std::uint8_t bits[8];
  Encode(bits, count_, 8);
  const std::uint32_t index = (count_[0] >> 3) & 0x3F;
  const std::uint32_t fillLength = index < 56 ? 56 - index : 120 - index;
  std::uint8_t fill[64] = {0x80};
  Update(fill, fillLength);
  Update(bits, 8);
  Encode(digest_.data(), state_, 16);
  std::memset(state_, 0, sizeof state_);
  std::memset(count_, 0, sizeof count_);
  std::memset(buffer_, 0, sizeof buffer_);
}

std::string TMD5::GetHashString() const { return bytes::HexText(digest_, bytes::HexCase::Upper); }

void TMD5::GetHashDigest(Digest& digest) const { digest = digest_; }

void TMD5::Encode(std::uint8_t* output, const std::uint32_t* input, std::size_t byteCount) {
  for (std::size_t i = 0, j = 0; j < byteCount; ++i, j += 4) {
    output[j] = static_cast<std::uint8_t>(input[i]);
    output[j + 1] = static_cast<std::uint8_t>(input[i] >> 8);
    output[j + 2] = static_cast<std::uint8_t>(input[i] >> 16);
    output[j + 3] = static_cast<std::uint8_t>(input[i] >> 24);
  }
}

void TMD5::Decode(std::uint32_t* output, const std::uint8_t* input, std::size_t byteCount) {
  for (std::size_t i = 0, j = 0; j < byteCount; ++i, j += 4) {
    output[i] = static_cast<std::uint32_t>(input[j]) |
                (static_cast<std::uint32_t>(input[j + 1]) << 8) |
                (static_cast<std::uint32_t>(input[j + 2]) << 16) |
                (static_cast<std::uint32_t>(input[j + 3]) << 24);
  }
}

void TMD5::FF(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x,
              int s, std::uint32_t ac) {
  a = Rotl(a + ((b & c) | (~b & d)) + x + ac, s) + b;
}

void TMD5::GG(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x,
              int s, std::uint32_t ac) {
  a = Rotl(a + ((b & d) | (c & ~d)) + x + ac, s) + b;
}

void TMD5::HH(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x,
              int s, std::uint32_t ac) {
  a = Rotl(a + (b ^ c ^ d) + x + ac, s) + b;
}

void TMD5::II(std::uint32_t& a, std::uint32_t b, std::uint32_t c, std::uint32_t d, std::uint32_t x,
              int s, std::uint32_t ac) {
  a = Rotl(a + (c ^ (b | ~d)) + x + ac, s) + b;
}

void TMD5::Transform(const std::uint8_t* block) {
  std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
  std::uint32_t x[16];
  Decode(x, block, 64);

  // Round 1
  FF(a, b, c, d, x[0], 7, 0xD76AA478u);
  FF(d, a, b, c, x[1], 12, 0xE8C7B756u);
  FF(c, d, a, b, x[2], 17, 0x242070DBu);
  FF(b, c, d, a, x[3], 22, 0xC1BDCEEEu);
  FF(a, b, c, d, x[4], 7, 0xF57C0FAFu);
  FF(d, a, b, c, x[5], 12, 0x4787C62Au);
  FF(c, d, a, b, x[6], 17, 0xA8304613u);
  FF(b, c, d, a, x[7], 22, 0xFD469501u);
  FF(a, b, c, d, x[8], 7, 0x698098D8u);
  FF(d, a, b, c, x[9], 12, 0x8B44F7AFu);
  FF(c, d, a, b, x[10], 17, 0xFFFF5BB1u);
  FF(b, c, d, a, x[11], 22, 0x895CD7BEu);
  FF(a, b, c, d, x[12], 7, 0x6B901122u);
  FF(d, a, b, c, x[13], 12, 0xFD987193u);
  FF(c, d, a, b, x[14], 17, 0xA679438Eu);
  FF(b, c, d, a, x[15], 22, 0x49B40821u);

  // Round 2
  GG(a, b, c, d, x[1], 5, 0xF61E2562u);
  GG(d, a, b, c, x[6], 9, 0xC040B340u);
  GG(c, d, a, b, x[11], 14, 0x265E5A51u);
  GG(b, c, d, a, x[0], 20, 0xE9B6C7AAu);
  GG(a, b, c, d, x[5], 5, 0xD62F105Du);
  GG(d, a, b, c, x[10], 9, 0x02441453u);
  GG(c, d, a, b, x[15], 14, 0xD8A1E681u);
  GG(b, c, d, a, x[4], 20, 0xE7D3FBC8u);
  GG(a, b, c, d, x[9], 5, 0x21E1CDE6u);
  GG(d, a, b, c, x[14], 9, 0xC33707D6u);
  GG(c, d, a, b, x[3], 14, 0xF4D50D87u);
  GG(b, c, d, a, x[8], 20, 0x455A14EDu);
  GG(a, b, c, d, x[13], 5, 0xA9E3E905u);
  GG(d, a, b, c, x[2], 9, 0xFCEFA3F8u);
  GG(c, d, a, b, x[7], 14, 0x676F02D9u);
  GG(b, c, d, a, x[12], 20, 0x8D2A4C8Au);

  // Round 3
  HH(a, b, c, d, x[5], 4, 0xFFFA3942u);
  HH(d, a, b, c, x[8], 11, 0x8771F681u);
  HH(c, d, a, b, x[11], 16, 0x6D9D6122u);
  HH(b, c, d, a, x[14], 23, 0xFDE5380Cu);
  HH(a, b, c, d, x[1], 4, 0xA4BEEA44u);
  HH(d, a, b, c, x[4], 11, 0x4BDECFA9u);
  HH(c, d, a, b, x[7], 16, 0xF6BB4B60u);
  HH(b, c, d, a, x[10], 23, 0xBEBFBC70u);
  HH(a, b, c, d, x[13], 4, 0x289B7EC6u);
  HH(d, a, b, c, x[0], 11, 0xEAA127FAu);
  HH(c, d, a, b, x[3], 16, 0xD4EF3085u);
  HH(b, c, d, a, x[6], 23, 0x04881D05u);
  HH(a, b, c, d, x[9], 4, 0xD9D4D039u);
  HH(d, a, b, c, x[12], 11, 0xE6DB99E5u);
  HH(c, d, a, b, x[15], 16, 0x1FA27CF8u);
  HH(b, c, d, a, x[2], 23, 0xC4AC5665u);

  // Round 4
  II(a, b, c, d, x[0], 6, 0xF4292244u);
  II(d, a, b, c, x[7], 10, 0x432AFF97u);
  II(c, d, a, b, x[14], 15, 0xAB9423A7u);
  II(b, c, d, a, x[5], 21, 0xFC93A039u);
  II(a, b, c, d, x[12], 6, 0x655B59C3u);
  II(d, a, b, c, x[3], 10, 0x8F0CCC92u);
  II(c, d, a, b, x[10], 15, 0xFFEFF47Du);
  II(b, c, d, a, x[1], 21, 0x85845DD1u);
  II(a, b, c, d, x[8], 6, 0x6FA87E4Fu);
  II(d, a, b, c, x[15], 10, 0xFE2CE6E0u);
  II(c, d, a, b, x[6], 15, 0xA3014314u);
  II(b, c, d, a, x[13], 21, 0x4E0811A1u);
  II(a, b, c, d, x[4], 6, 0xF7537E82u);
  II(d, a, b, c, x[11], 10, 0xBD3AF235u);
  II(c, d, a, b, x[2], 15, 0x2AD7D2BBu);
  II(b, c, d, a, x[9], 21, 0xEB86D391u);

  state_[0] += a;
  state_[1] += b;
  state_[2] += c;
  state_[3] += d;
  std::memset(x, 0, sizeof x);
}

}  // namespace q7r4
