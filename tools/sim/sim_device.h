#pragma once

// What the simulated Q7R4 device does with one request, apart from the line:
// checking a RequestFrame, decoding its ConfigBlock, taking the settings of a
// Write, and building the ReplyRecord.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace q7r4::sim {

inline constexpr std::size_t kFrameSize = 501;
inline constexpr std::size_t kBlockSize = 249;
inline constexpr std::size_t kReplySize = 237;
inline constexpr std::uint8_t kFrameStart = 0x03;

using Frame = std::array<std::uint8_t, kFrameSize>;
using Block = std::array<std::uint8_t, kBlockSize>;
using Reply = std::array<std::uint8_t, kReplySize>;

// The values the device answers with that do not come from the request.
struct Identity {
  std::uint16_t ver = 0x8103;
  std::uint16_t id = 0x0001;
  std::uint16_t usr1 = 0;
  std::uint16_t usr2 = 0;
  std::uint8_t dl = 0;
  std::uint32_t dt = 0;  // 24 bits
};

// The settings a Write leaves in the device. Credentials are kept as the
// device receives them (digests), the mobile data password only by length.
struct StoredSettings {
  int writes = 0;
  std::uint16_t serial = 0;
  std::string serverIp;
  int serverPort = 0;
  std::string loginDigestCrc;  // hex of offsets 65..68
  std::string passwordDigest;  // hex of offsets 69..84
  std::string apn;
  std::string localIp;
  std::string gateway;
  std::string mac;
  std::string dns1;
  std::string dns2;
  std::string domainBytes;  // hex of offsets 189..220, as sent (scrambled)
  std::string gprsLogin;
  int gprsPasswordLength = 0;
  std::string dateStamp;  // hex of offsets 118..120
};

// Decodes a received frame into its block, or tells why it is malformed.
struct DecodeResult {
  std::optional<Block> block;
  std::string problem;
};
DecodeResult DecodeFrame(const Frame& frame);

// CRC-32 of block offsets 21..248 with the firmware's seal byte at offset 50.
std::uint32_t SealOf(const Block& block);

// True when the block asks for a Write (a non-zero WriteMask, offsets 37..49).
bool IsWrite(const Block& block);

// Takes the settings of a Write into `stored`; the texts that do not hold
// together (an APN or GPRS field that overruns its bounds) are reported in
// `problems` and left as they were.
void TakeSettings(const Block& block, StoredSettings& stored, std::string& problems);

// The reply to a request whose seal the device computed as `seal`.
Reply BuildReply(const Identity& identity, std::uint16_t serial, std::uint32_t seal);

}  // namespace q7r4::sim
