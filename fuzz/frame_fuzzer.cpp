// The frame, the trace line and the status lines over arbitrary bytes.
//
// Input: up to 249 bytes taken as a block (zero-padded), whose first 237
// bytes are also the device's reply, then one control byte (bit 0: write
// mode, bit 1: the seal sent equals the echoed one) and four bytes of a seal.
//
// Checked: the request frame is 0x03, the block in lower-case hex, LF, CR;
// the trace line is 249 entries of '#' and two upper-case hex digits, "**"
// exactly over the password digest and the GPRS password; both status lines
// have their fixed shape and show the reply's fields.
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "exchange/frame.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& line) {
  std::fprintf(stderr, "%s: \"%s\"\n", what, line.c_str());
  std::abort();
}

int HexValue(char c, bool lower) {
  if (c >= '0' && c <= '9') return c - '0';
  if (lower && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (!lower && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads `digits` upper-case hex digits at `at`; -1 when they are not.
long long ReadHex(const std::string& s, std::size_t at, std::size_t digits) {
  if (at + digits > s.size()) return -1;
  long long v = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const int d = HexValue(s[at + i], false);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool Literal(const std::string& s, std::size_t& at, std::string_view lit) {
  if (s.compare(at, lit.size(), lit) != 0) return false;
  at += lit.size();
  return true;
}

// "(Read OK|Write OK|Error CRC)  Ver: [0-7][0-9A-F]{3} (Q7R4)  ID: [0-9A-F]{4}
//  Ser: (0|[1-9][0-9]{0,4})", with the fields of the reply.
void CheckFirstLine(const std::string& line, const q7r4::ReplyRecord& r, bool writeMode,
                    bool sealMatches) {
  std::size_t at = 0;
  const char* word = !sealMatches ? "Error CRC" : writeMode ? "Write OK" : "Read OK";
  if (!Literal(line, at, word)) Fail("first line: result word", line);
  if (!Literal(line, at, "  Ver: ")) Fail("first line: Ver", line);
  const long long ver = ReadHex(line, at, 4);
  if (ver != (((r[1] << 8) | r[2]) & 0x7FFF)) Fail("first line: Ver value", line);
  at += 4;
  if (!Literal(line, at, " (Q7R4)  ID: ")) Fail("first line: ID", line);
  if (ReadHex(line, at, 4) != ((r[3] << 8) | r[4])) Fail("first line: ID value", line);
  at += 4;
  if (!Literal(line, at, " Ser: ")) Fail("first line: Ser", line);
  const std::string ser = line.substr(at);
  if (ser.empty() || ser.size() > 5 || (ser.size() > 1 && ser[0] == '0'))
    Fail("first line: Ser digits", line);
  long long v = 0;
  for (char c : ser) {
    if (c < '0' || c > '9') Fail("first line: Ser digits", line);
    v = v * 10 + (c - '0');
  }
  if (v != ((r[51] << 8) | r[52])) Fail("first line: Ser value", line);
}

// "Usr: [0-9A-F]{8}   DL: 00[0-9A-F]{2}   DT: [0-9A-F]{6}".
void CheckSecondLine(const std::string& line, const q7r4::ReplyRecord& r) {
  std::size_t at = 0;
  if (!Literal(line, at, "Usr: ")) Fail("second line: Usr", line);
  const long long usr = ReadHex(line, at, 8);
  if (usr != ((static_cast<long long>(r[53]) << 24) | (r[54] << 16) | (r[55] << 8) | r[56]))
    Fail("second line: Usr value", line);
  at += 8;
  if (!Literal(line, at, "   DL: 00")) Fail("second line: DL", line);
  if (ReadHex(line, at, 2) != r[105]) Fail("second line: DL value", line);
  at += 2;
  if (!Literal(line, at, "   DT: ")) Fail("second line: DT", line);
  if (ReadHex(line, at, 6) != ((r[106] << 16) | (r[107] << 8) | r[108]))
    Fail("second line: DT value", line);
  if (at + 6 != line.size()) Fail("second line: trailing text", line);
}

void CheckFrame(const q7r4::ConfigBlock& block) {
  const q7r4::RequestFrame frame = q7r4::BuildRequestFrame(block);
  if (frame[0] != 0x03 || frame[499] != 0x0A || frame[500] != 0x0D) std::abort();
  for (std::size_t i = 0; i < block.size(); ++i) {
    const int hi = HexValue(static_cast<char>(frame[1 + 2 * i]), true);
    const int lo = HexValue(static_cast<char>(frame[2 + 2 * i]), true);
    if (hi < 0 || lo < 0 || hi * 16 + lo != block[i]) std::abort();
  }
}

void CheckTrace(const q7r4::ConfigBlock& block) {
  const std::string line = q7r4::BuildTraceLine(block);
  if (line.size() != 747) Fail("trace length", line);
  // Masked: the password digest, and the GPRS password as its length bytes
  // describe it, cut at the end of the block.
  const std::size_t login = block[222];
  std::size_t pwFirst = block.size(), pwEnd = block.size();
  if (223 + login < block.size()) {
    pwFirst = 224 + login;
    pwEnd = pwFirst + block[223 + login];
  }
  for (std::size_t i = 0; i < block.size(); ++i) {
    const char* e = line.data() + 3 * i;
    if (e[0] != '#') Fail("trace entry without '#'", line);
    const bool masked = (i >= 69 && i <= 84) || (i >= pwFirst && i < pwEnd);
    if (masked) {
      if (e[1] != '*' || e[2] != '*') Fail("trace shows a secret byte", line);
    } else if (ReadHex(line, 3 * i + 1, 2) != block[i]) {
      Fail("trace entry differs from the block", line);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::array<std::uint8_t, 249 + 5> in{};
  std::memcpy(in.data(), data, size < in.size() ? size : in.size());

  q7r4::ConfigBlock block{};
  std::memcpy(block.data(), in.data(), block.size());
  CheckFrame(block);
  CheckTrace(block);

  q7r4::ReplyRecord reply{};
  std::memcpy(reply.data(), in.data(), reply.size());
  const std::uint8_t control = in[249];
  const bool writeMode = (control & 1) != 0;
  const q7r4::ReplyFields fields = q7r4::DecodeReply(reply);
  const std::uint32_t echo = (std::uint32_t{reply[5]} << 24) | (std::uint32_t{reply[6]} << 16) |
                             (std::uint32_t{reply[7]} << 8) | reply[8];
  std::uint32_t seal = (std::uint32_t{in[250]} << 24) | (std::uint32_t{in[251]} << 16) |
                       (std::uint32_t{in[252]} << 8) | in[253];
  if (control & 2) seal = echo;
  CheckFirstLine(q7r4::FirstStatusLine(fields, writeMode, seal), reply, writeMode, seal == echo);
  CheckSecondLine(q7r4::SecondStatusLine(fields), reply);
  return 0;
}
