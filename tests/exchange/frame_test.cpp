/*
 * Checks the exchange codecs against byte layouts built by hand. BuildRequestFrame turns a
 * 249-byte ConfigBlock into a 501-byte request. BuildTraceLine turns the same block into a
 * 747-character log line with some bytes masked. DecodeReply turns a ReplyRecord into fields,
 * which FirstStatusLine and SecondStatusLine spell as text. Every expected position follows from
 * the block offset: request byte i sits at 1 + 2 * i, and trace entry i at 3 * i.
 */
#include "exchange/frame.h"

#include <gtest/gtest.h>

#include <string>

namespace q7r4 {
namespace {

// Every byte starts at one known value, so a byte the test does not set shows up as that value.
ConfigBlock BlockOf(std::uint8_t fill) {
  ConfigBlock b;
  b.fill(fill);
  return b;
}

// A block whose GPRS login is "ab" (2) and password "xyz" (3), as the block
// builder lays them out from offset 221.
ConfigBlock BlockWithGprs(std::uint8_t loginLength, std::uint8_t passwordLength) {
  ConfigBlock b = BlockOf(0x11);
  // This byte holds both lengths plus 6; with a login of 2 and a password of 3 it holds 11.
  b[221] = static_cast<std::uint8_t>(loginLength + passwordLength + 6);
  b[222] = loginLength;
  for (int i = 0; i < loginLength; ++i) b[223 + i] = 'a';
  // The password length comes right after the login bytes. With a login of 2 it lands at 225 and
  // the password fills 226 to 228, which is the range the mask test derives as 224 + login up to
  // 224 + login + password.
  b[223 + loginLength] = passwordLength;
  for (int i = 0; i < passwordLength; ++i) b[224 + loginLength + i] = 'p';
  return b;
}

TEST(RequestFrame, FramesEveryByteAsTwoLowerCaseDigits) {
  ConfigBlock b = BlockOf(0xFF);
  b[0] = 0x00;
  b[1] = 0xAB;
  b[248] = 0x5C;
  const RequestFrame f = BuildRequestFrame(b);
  // One start byte, two digits for each of the 249 block bytes, and a two-byte line end: 1 + 498 +
  // 2 = 501.
  ASSERT_EQ(f.size(), 501u);
  EXPECT_EQ(f[0], 0x03);
  EXPECT_EQ(std::string(f.begin() + 1, f.begin() + 5), "00ab");
  EXPECT_EQ(std::string(f.begin() + 5, f.begin() + 7), "ff");
  // Block byte 248, the last one, sits at 1 + 2 * 248 = 497.
  EXPECT_EQ(std::string(f.begin() + 497, f.begin() + 499), "5c");
  EXPECT_EQ(f[499], 0x0A);  // LF before CR
  EXPECT_EQ(f[500], 0x0D);
}

TEST(RequestFrame, HexDigitsDecodeBackToTheBlock) {
  ConfigBlock b;
  // Since 37 is odd, i * 37 + 5 taken modulo 256 gives a different value at each of the 249
  // offsets.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 37 + 5);
  const RequestFrame f = BuildRequestFrame(b);
  for (std::size_t i = 0; i < b.size(); ++i) {
    const std::string pair(f.begin() + 1 + 2 * i, f.begin() + 3 + 2 * i);
    EXPECT_EQ(std::stoul(pair, nullptr, 16), b[i]) << "block byte " << i;
    for (char c : pair) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
}

TEST(TraceLine, UpperCaseEntriesWithThePasswordDigestMasked) {
  ConfigBlock b = BlockWithGprs(0, 0);
  b[0] = 0x00;
  b[1] = 0xAB;
  const std::string line = BuildTraceLine(b);
  ASSERT_EQ(line.size(), 747u);
  EXPECT_EQ(line.substr(0, 6), "#00#AB");
  // Each entry is three characters, so offset i starts at 3 * i. The sixteen offsets 69 to 84 are
  // masked even when the GPRS password is empty.
  for (std::size_t i = 0; i < 249; ++i) {
    const std::string entry = line.substr(3 * i, 3);
    if (i >= 69 && i <= 84) {
      EXPECT_EQ(entry, "#**") << "offset " << i;
    } else {
      EXPECT_NE(entry, "#**") << "offset " << i << " (an empty GPRS password masks nothing)";
    }
  }
}

struct GprsMaskCase {
  const char* name;
  std::uint8_t login;
  std::uint8_t password;
};

class TraceGprsMask : public ::testing::TestWithParam<GprsMaskCase> {};

TEST_P(TraceGprsMask, MasksExactlyThePasswordBytes) {
  const auto& c = GetParam();
  const std::string line = BuildTraceLine(BlockWithGprs(c.login, c.password));
  ASSERT_EQ(line.size(), 747u);
  // The password starts one past its length byte at 223 + login. With a login of 20 and a password
  // of 5, the range is 244 to 248, ending at the last offset.
  const std::size_t first = 224u + c.login;
  const std::size_t end = first + c.password;
  // Only offsets from 221 on are compared, so the fixed mask at 69 to 84 does not disturb the
  // result.
  for (std::size_t i = 221; i < 249; ++i) {
    const bool masked = line.substr(3 * i, 3) == "#**";
    EXPECT_EQ(masked, i >= first && i < end) << "offset " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Lengths, TraceGprsMask,
                         ::testing::Values(GprsMaskCase{"LoginAndPassword", 2, 3},
                                           GprsMaskCase{"NoLogin", 0, 5},
                                           GprsMaskCase{"NoPassword", 7, 0},
                                           GprsMaskCase{"PasswordEndsAtLastOffset", 20, 5}),
                         [](const auto& p) { return std::string(p.param.name); });

TEST(TraceLine, LengthBytesPointingPastTheBlockStayInside) {
  ConfigBlock b = BlockOf(0xFF);  // 222 says 255: the password length lies past the end
  EXPECT_EQ(BuildTraceLine(b).size(), 747u);
  // With a login length of 20, the password length byte sits at 243. A length of 200 would reach
  // offset 443, yet the mask must stop at 248 and the line must keep 747 characters.
  b[222] = 20;
  b[243] = 200;  // a password length that runs past offset 248
  const std::string line = BuildTraceLine(b);
  ASSERT_EQ(line.size(), 747u);
  EXPECT_EQ(line.substr(3 * 244, 3), "#**");
  EXPECT_EQ(line.substr(3 * 248, 3), "#**");
}

// Reply laid out byte by byte: the values the device sends for one example.
ReplyRecord ExampleReply() {
  ReplyRecord r;
  r.fill(0x00);
  r[1] = 0x81;  // Ver, top bit set: shown without it
  r[2] = 0x03;
  r[3] = 0x12;  // ID
  r[4] = 0x34;
  r[5] = 0xDE;  // CrcEcho
  r[6] = 0xAD;
  r[7] = 0xBE;
  r[8] = 0xEF;
  r[51] = 0x01;  // Ser 258
  r[52] = 0x02;
  r[53] = 0x00;  // Usr1
  r[54] = 0x01;
  r[55] = 0x00;  // Usr2
  r[56] = 0xAB;
  r[105] = 0x05;  // DL
  r[106] = 0x0A;  // DT
  r[107] = 0x0B;
  r[108] = 0x0C;
  return r;
}

TEST(Reply, DecodesEveryShownField) {
  const ReplyFields f = DecodeReply(ExampleReply());
  // Ver reads r[1] and r[2] high byte first, with the top bit cleared: 0x8103 becomes 0x0103.
  EXPECT_EQ(f.Ver, 0x0103);
  EXPECT_EQ(f.ID, 0x1234);
  EXPECT_EQ(f.CrcEcho, 0xDEADBEEFu);
  EXPECT_EQ(f.Ser, 258);
  EXPECT_EQ(f.Usr1, 0x0001);
  EXPECT_EQ(f.Usr2, 0x00AB);
  EXPECT_EQ(f.DL, 0x05);
  // DT spans three bytes, 106 to 108, high byte first.
  EXPECT_EQ(f.DT, 0x0A0B0Cu);
}

struct StatusCase {
  const char* name;
  bool writeMode;
  std::uint32_t seal;
  const char* first;
};

class StatusLines : public ::testing::TestWithParam<StatusCase> {};

TEST_P(StatusLines, SpellTheResultAndTheDeviceValues) {
  const auto& c = GetParam();
  const ReplyFields f = DecodeReply(ExampleReply());
  // The outcome word depends on whether the seal equals CrcEcho, and only when it does on
  // writeMode. A mismatch reads Error CRC in both modes.
  EXPECT_EQ(FirstStatusLine(f, c.writeMode, c.seal), c.first);
  // Usr joins Usr1 and Usr2 as 8 hex digits; DL is padded to 4 digits and DT to 6.
  EXPECT_EQ(SecondStatusLine(f), "Usr: 000100AB   DL: 0005   DT: 0A0B0C");
}

INSTANTIATE_TEST_SUITE_P(
    Results, StatusLines,
    ::testing::Values(
        StatusCase{"ReadOk", false, 0xDEADBEEF, "Read OK  Ver: 0103 (Q7R4)  ID: 1234 Ser: 258"},
        StatusCase{"WriteOk", true, 0xDEADBEEF, "Write OK  Ver: 0103 (Q7R4)  ID: 1234 Ser: 258"},
        StatusCase{"ReadCrc", false, 0xDEADBEEE, "Error CRC  Ver: 0103 (Q7R4)  ID: 1234 Ser: 258"},
        StatusCase{"WriteCrc", true, 0, "Error CRC  Ver: 0103 (Q7R4)  ID: 1234 Ser: 258"}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(StatusLines, WidestValuesKeepTheirWidths) {
  ReplyRecord r;
  r.fill(0xFF);
  const ReplyFields f = DecodeReply(r);
  // All-0xFF bytes give Ver 0xFFFF without its top bit, 7FFF. Ser is printed in decimal without
  // padding, and the seal 0xFFFFFFFF equals CrcEcho, so the result is OK.
  EXPECT_EQ(FirstStatusLine(f, false, 0xFFFFFFFF),
            "Read OK  Ver: 7FFF (Q7R4)  ID: FFFF Ser: 65535");
  EXPECT_EQ(SecondStatusLine(f), "Usr: FFFFFFFF   DL: 00FF   DT: FFFFFF");
  r.fill(0x00);
  EXPECT_EQ(SecondStatusLine(DecodeReply(r)), "Usr: 00000000   DL: 0000   DT: 000000");
  // With every byte zero, CrcEcho is 0, so a seal of 0 matches it.
  EXPECT_EQ(FirstStatusLine(DecodeReply(r), true, 0),
            "Write OK  Ver: 0000 (Q7R4)  ID: 0000 Ser: 0");
}

}  // namespace
}  // namespace q7r4
