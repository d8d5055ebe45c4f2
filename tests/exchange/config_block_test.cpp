/*
 * Tests that BuildConfigBlock turns a set of field texts into a sealed configuration block,
 * checked byte by byte at fixed offsets. The first tables give one faulty field each and expect
 * the same FieldFailure from Read and Write builds; a second table checks which fault is reported
 * when two are present. The next tables place single fields and the scrambled domain labels. The
 * whole-block tests hold the fixed bytes, the seal and the Read/Write difference across
 * AssortedFields. Every test starts from ValidFields and the fixed kNow, so any byte it does not
 * name is the same from one run to the next.
 */
#include "exchange/config_block.h"

#include <gtest/gtest.h>
#include <q7r4/firmware.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace q7r4 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A complete, valid set of field texts: every rule below changes one field.
FieldTexts ValidFields() {
  // Every field here passes its check, and the later tests rely on that. DNS2 and the domain are
  // both given and the domain has a dot, so a change to a single field isolates that field's rule.
  FieldTexts f;
  f.EditIP = "192.168.1.10";
  f.EditPort = "8080";
  f.EditLogin = "device01";
  f.EditPassword = "s3cret";
  f.EditAPN = "internet";
  f.EditLocal = "10.0.0.5";
  f.EditGate = "10.0.0.1";
  f.EditSerial = "1234";
  f.EditMAC = "001122334455";
  f.EditDNS1 = "8.8.8.8";
  f.EditDNS2 = "8.8.4.4";
  f.EditDOM = "example.com";
  f.EditGPRSL = "gprs";
  f.EditGPRSP = "gprs";
  return f;
}

// A fixed local time keeps the date stamp at 118 the same across runs, so the whole-block
// comparisons stay exact.
constexpr LocalDateTime kNow{2009, 6, 1, 13, 45, 37};

// Write mode is the default. A FieldFailure is reported as a test failure and returns an empty
// SealedBlock, so the calling test goes on to its byte checks and shows the mismatches instead of
// stopping.
SealedBlock Build(const FieldTexts& f, bool writeMode = true, const LocalDateTime& now = kNow) {
  const BlockResult result = BuildConfigBlock(f, writeMode, now);
  if (const auto* failure = std::get_if<FieldFailure>(&result)) {
    ADD_FAILURE() << "unexpected failure: " << failure->message;
    return {};
  }
  return std::get<SealedBlock>(result);
}

// The caller keeps from + count within the block; nothing here checks the range.
Bytes Slice(const ConfigBlock& block, std::size_t from, std::size_t count) {
  return Bytes(block.begin() + from, block.begin() + from + count);
}

// The scramble key of domain byte k (from 0): the length byte plus k + 1
// steps, worked out as one product, not step by step as the encoder does.
std::uint8_t ScrambleKey(std::uint8_t lengthByte, std::size_t k) {
  // The uint8_t cast wraps the sum modulo 256, which is what the encoder's step-by-step additions
  // also give.
  return static_cast<std::uint8_t>(lengthByte + (k + 1) * firmware::ScrambleStep);
}

// `plain` as it stands in the block after the scramble of `lengthByte` bytes.
Bytes Scrambled(Bytes plain, std::uint8_t lengthByte) {
  // Only the first lengthByte bytes are scrambled and any bytes past them stay plain. With
  // lengthByte 0xFF and 59 bytes, all 59 are scrambled. XOR is its own inverse, so the same call
  // would also unscramble.
  for (std::size_t k = 0; k < plain.size() && k < lengthByte; ++k) {
    plain[k] ^= ScrambleKey(lengthByte, k);
  }
  return plain;
}

// --- Failures --------------------------------------------------------------

struct FailureCase {
  const char* name;
  std::function<void(FieldTexts&)> change;
  const char* message;
  const char* field;  // the control at fault
  // Every field check reports in the label unless a case says otherwise; only the MAC cases pass
  // kBox.
  FailureShown shownIn = FailureShown::LabelInf;
};

class FieldFailures : public testing::TestWithParam<FailureCase> {};

// Each faulty set must fail the same way in Read and in Write mode, so the mode has no effect on
// the checks.
TEST_P(FieldFailures, EndTheBuildInBothModes) {
  FieldTexts f = ValidFields();
  GetParam().change(f);
  for (const bool writeMode : {false, true}) {
    const BlockResult result = BuildConfigBlock(f, writeMode, kNow);
    ASSERT_TRUE(std::holds_alternative<FieldFailure>(result)) << (writeMode ? "Write" : "Read");
    EXPECT_EQ(std::get<FieldFailure>(result),
              (FieldFailure{GetParam().message, GetParam().shownIn, GetParam().field}));
  }
}

const auto kBox = FailureShown::MessageBox;

// These cases trace the limits. An IP needs exactly four numbers from 0 to 255, with no trailing
// dot or blank. A port runs from 0 to 65535 and cannot be empty. An APN may be at most 29
// characters and a domain at most 30. A MAC is twelve hex digits whose high and low three bytes
// are not all zero. A leading "255" is accepted as "not given" for the local address and the
// gateway, but "255.x" still fails DNS1, and "255" without a dot fails the gateway.
INSTANTIATE_TEST_SUITE_P(
    Fields, FieldFailures,
    testing::Values(
        FailureCase{"IpThreeNumbers", [](FieldTexts& f) { f.EditIP = "192.168.1"; }, "Error IP!",
                    "EditIP"},
        FailureCase{"IpTrailingDot", [](FieldTexts& f) { f.EditIP = "192.168.1.10."; }, "Error IP!",
                    "EditIP"},
        FailureCase{"IpMinusOne", [](FieldTexts& f) { f.EditIP = "-1.168.1.10"; }, "Error IP!",
                    "EditIP"},
        FailureCase{"IpMinusFive", [](FieldTexts& f) { f.EditIP = "-5.168.1.10"; }, "Error IP!",
                    "EditIP"},
        FailureCase{"Ip256", [](FieldTexts& f) { f.EditIP = "256.168.1.10"; }, "Error IP!",
                    "EditIP"},
        FailureCase{"IpBlankInHex", [](FieldTexts& f) { f.EditIP = "0x C0.168.1.10"; }, "Error IP!",
                    "EditIP"},
        FailureCase{"Port65536", [](FieldTexts& f) { f.EditPort = "65536"; }, "Error Port!",
                    "EditPort"},
        FailureCase{"PortMinusTwo", [](FieldTexts& f) { f.EditPort = "-2"; }, "Error Port!",
                    "EditPort"},
        FailureCase{"PortEmpty", [](FieldTexts& f) { f.EditPort = ""; }, "Error Port!", "EditPort"},
        FailureCase{"PortTrailingBlank", [](FieldTexts& f) { f.EditPort = "80 "; }, "Error Port!",
                    "EditPort"},
        FailureCase{"LoginEmpty", [](FieldTexts& f) { f.EditLogin = ""; }, "Error Login!",
                    "EditLogin"},
        FailureCase{"PasswordEmpty", [](FieldTexts& f) { f.EditPassword = ""; }, "Error Password!",
                    "EditPassword"},
        FailureCase{"ApnEmpty", [](FieldTexts& f) { f.EditAPN = ""; }, "Error APN!", "EditAPN"},
        FailureCase{"Apn30", [](FieldTexts& f) { f.EditAPN = std::string(30, 'a'); },
                    "APN too long!", "EditAPN"},
        FailureCase{"LocalBad", [](FieldTexts& f) { f.EditLocal = "10.0.0"; }, "Error IP!",
                    "EditLocal"},
        FailureCase{"LocalBlankAfter", [](FieldTexts& f) { f.EditLocal = "255.0.0.0 "; },
                    "Error IP!", "EditLocal"},
        FailureCase{"GatewayJust255", [](FieldTexts& f) { f.EditGate = "255"; }, "Error IP!",
                    "EditGate"},
        FailureCase{"GatewayBad", [](FieldTexts& f) { f.EditGate = "10.0.0.300"; }, "Error IP!",
                    "EditGate"},
        FailureCase{"Serial65536", [](FieldTexts& f) { f.EditSerial = "65536"; }, "Error Serial!",
                    "EditSerial"},
        FailureCase{"SerialText", [](FieldTexts& f) { f.EditSerial = "abc"; }, "Error Serial!",
                    "EditSerial"},
        FailureCase{"MacWithColons", [](FieldTexts& f) { f.EditMAC = "00:11:22:33:44:55"; },
                    "Error: bad MAC length!", "EditMAC", kBox},
        FailureCase{"MacEmpty", [](FieldTexts& f) { f.EditMAC = ""; }, "Error: bad MAC length!",
                    "EditMAC", kBox},
        FailureCase{"MacHighZero", [](FieldTexts& f) { f.EditMAC = "000000334455"; },
                    "Error: bad MAC!", "EditMAC", kBox},
        FailureCase{"MacLowZero", [](FieldTexts& f) { f.EditMAC = "001122000000"; },
                    "Error: bad MAC!", "EditMAC", kBox},
        FailureCase{"MacNotHex", [](FieldTexts& f) { f.EditMAC = "00112233445G"; },
                    "Error: bad MAC!", "EditMAC", kBox},
        FailureCase{"MacBlank", [](FieldTexts& f) { f.EditMAC = "001122 33445"; },
                    "Error: bad MAC!", "EditMAC", kBox},
        FailureCase{"Dns1ThreeNumbers", [](FieldTexts& f) { f.EditDNS1 = "10.0.0"; }, "Error DNS1!",
                    "EditDNS1"},
        FailureCase{"Dns1FiveNumbers", [](FieldTexts& f) { f.EditDNS1 = "10.0.0.1.5"; },
                    "Error DNS1!", "EditDNS1"},
        FailureCase{"Dns1Over255", [](FieldTexts& f) { f.EditDNS1 = "10.0.0.256"; }, "Error DNS1!",
                    "EditDNS1"},
        FailureCase{"Dns1Empty", [](FieldTexts& f) { f.EditDNS1 = ""; }, "Error DNS1!", "EditDNS1"},
        FailureCase{"Dns1Has255NoSkip", [](FieldTexts& f) { f.EditDNS1 = "255.x"; }, "Error DNS1!",
                    "EditDNS1"},
        FailureCase{"Dns2Bad", [](FieldTexts& f) { f.EditDNS2 = "8.8.4"; }, "Error DNS2!",
                    "EditDNS2"},
        FailureCase{"Dns2BadWithoutDomain",
                    [](FieldTexts& f) {
                      // An empty domain does not excuse an empty DNS2: the empty-domain test
                      // further down gives DNS2 a valid address.
                      f.EditDNS2 = "";
                      f.EditDOM = "";
                    },
                    "Error DNS2!", "EditDNS2"},
        FailureCase{
            "Domain31",
            [](FieldTexts& f) { f.EditDOM = std::string(15, 'a') + "." + std::string(15, 'b'); },
            "DomainName too long!", "EditDOM"},
        FailureCase{"DomainWithoutDot", [](FieldTexts& f) { f.EditDOM = "localhost"; },
                    "Error DNS2!", "EditDOM"},
        FailureCase{"Gprs20And6",
                    [](FieldTexts& f) {
                      // 20 + 6 = 26 characters fails while 20 + 5 below fits, so the login and
                      // password together may hold at most 25. When both are given, the password
                      // is the field blamed.
                      f.EditGPRSL = std::string(20, 'l');
                      f.EditGPRSP = std::string(6, 'p');
                    },
                    "GPRS Log+Passw too long!", "EditGPRSP"},
        FailureCase{"GprsPassword26",
                    [](FieldTexts& f) {
                      // With an empty login, the password alone exceeding the limit is still
                      // blamed on the password.
                      f.EditGPRSL = "";
                      f.EditGPRSP = std::string(26, 'p');
                    },
                    "GPRS Log+Passw too long!", "EditGPRSP"},
        FailureCase{"GprsLogin26",
                    [](FieldTexts& f) {
                      // With an empty password, the blame moves to the login.
                      f.EditGPRSL = std::string(26, 'l');
                      f.EditGPRSP = "";
                    },
                    "GPRS Log+Passw too long!", "EditGPRSL"},
        FailureCase{"GprsHugeLogin",
                    [](FieldTexts& f) {
                      // A login of 100000 characters must be refused by the same length rule, with
                      // no overflow of the length byte.
                      f.EditGPRSL = std::string(100000, 'l');
                      f.EditGPRSP = "";
                    },
                    "GPRS Log+Passw too long!", "EditGPRSL"}),
    [](const testing::TestParamInfo<FailureCase>& row) { return row.param.name; });

// Two faults at once: the one checked first is the one reported.
INSTANTIATE_TEST_SUITE_P(
    Order, FieldFailures,
    testing::Values(FailureCase{"PortBeforeLogin",
                                [](FieldTexts& f) {
                                  // The port is checked before the login, so its failure is the
                                  // one reported.
                                  f.EditLogin = "";
                                  f.EditPort = "x";
                                },
                                "Error Port!", "EditPort"},
                    FailureCase{"GatewayBeforeSerial",
                                [](FieldTexts& f) {
                                  // The gateway "1" fails before the empty serial is reached.
                                  f.EditSerial = "";
                                  f.EditGate = "1";
                                },
                                "Error IP!", "EditGate"},
                    FailureCase{"MacBeforeDns1",
                                [](FieldTexts& f) {
                                  // A MAC length failure comes before DNS1 and is still shown in
                                  // the message box.
                                  f.EditDNS1 = "";
                                  f.EditMAC = "12";
                                },
                                "Error: bad MAC length!", "EditMAC", kBox},
                    FailureCase{"Dns2BeforeDomain",
                                [](FieldTexts& f) {
                                  // An empty DNS2 is reported before the 40-character domain.
                                  f.EditDNS2 = "";
                                  f.EditDOM = std::string(40, 'a');
                                },
                                "Error DNS2!", "EditDNS2"},
                    FailureCase{"DomainLengthBeforeDot",
                                [](FieldTexts& f) { f.EditDOM = std::string(31, 'a'); },
                                "DomainName too long!", "EditDOM"},
                    FailureCase{"DomainBeforeGprs",
                                [](FieldTexts& f) {
                                  // The domain length failure wins over the 30-character GPRS
                                  // login, which would fail too.
                                  f.EditDOM = std::string(31, 'a');
                                  f.EditGPRSL = std::string(30, 'l');
                                },
                                "DomainName too long!", "EditDOM"}),
    [](const testing::TestParamInfo<FailureCase>& row) { return row.param.name; });

// --- Encodings of single fields ---------------------------------------------

struct EncodingCase {
  const char* name;
  std::function<void(FieldTexts&)> change;
  std::size_t offset;
  Bytes expected;
};

class FieldEncodings : public testing::TestWithParam<EncodingCase> {};

// Each case is built in Write mode from ValidFields with one change, and only the expected bytes
// at the given offset are compared.
TEST_P(FieldEncodings, PlaceTheirBytes) {
  FieldTexts f = ValidFields();
  GetParam().change(f);
  const SealedBlock sealed = Build(f);
  EXPECT_EQ(Slice(sealed.block, GetParam().offset, GetParam().expected.size()),
            GetParam().expected);
}

// At 29 characters this is the longest APN the checks accept (30 fails). Its length byte is 29 + 2
// = 31.
const std::string kApn29 = "abcdefghijklmnopqrstuvwxyz012";

// Traced values: the IP sits at 53 as four bytes, followed by the fixed 0x04 0x01. The port is
// big-endian at 59, where 8080 is 0x1F90, and a "0x" or "$" prefix reads as hex. Serial 1234 is
// 0x04D2 at 63, after the fixed 00 4C. The APN at 85 is its length + 2, then its raw bytes (NUL
// and quote included), then 0x22, 0x0D and 0xFF fill. The local address is at 109, the gateway at
// 113, the MAC at 157, and DNS1 then DNS2 at 181.
INSTANTIATE_TEST_SUITE_P(
    Fields, FieldEncodings,
    testing::Values(
        EncodingCase{"Ip", [](FieldTexts&) {}, 53, {0xC0, 0xA8, 0x01, 0x0A, 0x04, 0x01}},
        EncodingCase{"IpHex",
                     [](FieldTexts& f) { f.EditIP = "0xC0.168.1.10"; },
                     53,
                     {0xC0, 0xA8, 0x01, 0x0A}},
        EncodingCase{"IpDollar",
                     [](FieldTexts& f) { f.EditIP = "$C0.168.1.10"; },
                     53,
                     {0xC0, 0xA8, 0x01, 0x0A}},
        EncodingCase{"Port0", [](FieldTexts& f) { f.EditPort = "0"; }, 59, {0x00, 0x00}},
        EncodingCase{"Port65535", [](FieldTexts& f) { f.EditPort = "65535"; }, 59, {0xFF, 0xFF}},
        EncodingCase{
            "PortLeadingBlank", [](FieldTexts& f) { f.EditPort = " 80"; }, 59, {0x00, 0x50}},
        EncodingCase{"PortHex", [](FieldTexts& f) { f.EditPort = "0x1F90"; }, 59, {0x1F, 0x90}},
        EncodingCase{"Serial", [](FieldTexts&) {}, 61, {0x00, 0x4C, 0x04, 0xD2}},
        EncodingCase{
            "Apn8", [](FieldTexts&) {}, 85, {0x0A, 'i',  'n',  't',  'e',  'r',  'n',  'e',
                                             't',  0x22, 0x0D, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                             0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        EncodingCase{"Apn29", [](FieldTexts& f) { f.EditAPN = kApn29; }, 85, {31, 'a', 'b'}},
        EncodingCase{"ApnAnyBytes",
                     [](FieldTexts& f) { f.EditAPN = std::string("a\0\"\xE9", 4); },
                     85,
                     {6, 'a', 0x00, 0x22, 0xE9, 0x22, 0x0D, 0xFF}},
        EncodingCase{"Local", [](FieldTexts&) {}, 109, {10, 0, 0, 5, 10, 0, 0, 1}},
        EncodingCase{"LocalNotGiven",
                     [](FieldTexts& f) { f.EditLocal = "255.0.0.0"; },
                     109,
                     {0xFF, 0xFF, 0xFF, 0xFF}},
        EncodingCase{"LocalLeadingBlank",
                     [](FieldTexts& f) { f.EditLocal = " 255.0.0.0"; },
                     109,
                     {0xFF, 0x00, 0x00, 0x00}},
        EncodingCase{"GatewayNotGiven",
                     [](FieldTexts& f) { f.EditGate = "255.not looked at"; },
                     113,
                     {0xFF, 0xFF, 0xFF, 0xFF}},
        EncodingCase{"Mac", [](FieldTexts&) {}, 157, {0x00, 0x11, 0x22, 0x33, 0x44, 0x55}},
        EncodingCase{"MacLowerCase",
                     [](FieldTexts& f) { f.EditMAC = "a1b2c3d4e5f6"; },
                     157,
                     {0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6}},
        EncodingCase{"Dns",
                     [](FieldTexts& f) { f.EditDNS1 = "10.0.0.1"; },
                     181,
                     {0x0A, 0x00, 0x00, 0x01, 8, 8, 4, 4}},
        EncodingCase{"GprsEmpty",
                     [](FieldTexts& f) {
                       // The GPRS area at 221 opens with login length + password length + 6, so
                       // the empty pair gives 6, followed by two zero length bytes.
                       f.EditGPRSL = "";
                       f.EditGPRSP = "";
                     },
                     221,
                     {6, 0, 0}},
        EncodingCase{"Gprs20And5",
                     [](FieldTexts& f) {
                       // 20 + 5 = 25 is the most the pair may hold, so the first byte is 25 + 6 =
                       // 31, then 20 and the login, then 5 and the password.
                       f.EditGPRSL = std::string(20, 'l');
                       f.EditGPRSP = "ppppp";
                     },
                     221,
                     {31,  20,  'l', 'l', 'l', 'l', 'l', 'l', 'l', 'l', 'l', 'l', 'l', 'l',
                      'l', 'l', 'l', 'l', 'l', 'l', 'l', 'l', 5,   'p', 'p', 'p', 'p', 'p'}}),
    [](const testing::TestParamInfo<EncodingCase>& row) { return row.param.name; });

// Domain names: the length byte and the label bytes behind it, which are
// scrambled, and the zeros up to 220, which are not.
struct DomainCase {
  const char* name;
  std::string domain;
  // Each label is written as its length byte followed by its characters. The table gives them
  // unscrambled and the test scrambles them for comparison.
  Bytes labels;  // before the scramble
};

class DomainNames : public testing::TestWithParam<DomainCase> {};

// For "a.b" the length byte is 4, the labels 01 'a' 01 'b' fill 190..193, and the 27 bytes from
// 194 up to 220 must stay zero and unscrambled.
TEST_P(DomainNames, BecomeScrambledLabels) {
  FieldTexts f = ValidFields();
  f.EditDOM = GetParam().domain;
  const ConfigBlock block = Build(f).block;
  const auto length = static_cast<std::uint8_t>(GetParam().domain.size() + 1);
  // This guards the table itself: every row must list exactly domain size + 1 label bytes.
  ASSERT_EQ(GetParam().labels.size(), length) << "the table row itself";
  EXPECT_EQ(block[189], length);
  EXPECT_EQ(Slice(block, 190, length), Scrambled(GetParam().labels, length));
  EXPECT_EQ(Slice(block, 190 + length, 31 - length), Bytes(31 - length, 0x00));
  EXPECT_EQ(Slice(block, 181, 8), (Bytes{8, 8, 8, 8, 8, 8, 4, 4})) << "DNS entries untouched";
}

// An empty label, whether leading, trailing or inside the name, becomes a zero length byte. The
// 30-character name gives length 31, which leaves no zero fill before 221.
INSTANTIATE_TEST_SUITE_P(
    Names, DomainNames,
    testing::Values(DomainCase{"TwoLabels", "a.b", {0x01, 'a', 0x01, 'b'}},
                    DomainCase{"EmptyLabelInside", "a..b", {0x01, 'a', 0x00, 0x01, 'b'}},
                    DomainCase{"LeadingDot", ".a", {0x00, 0x01, 'a'}},
                    DomainCase{"TrailingDot", "a.", {0x01, 'a', 0x00}},
                    DomainCase{"ThirtyCharacters",
                               std::string(14, 'x') + "." + std::string(15, 'y'),
                               [] {
                                 // Brace initialisation with a single value makes one byte, 14,
                                 // and not fourteen bytes.
                                 Bytes b{14};
                                 b.insert(b.end(), 14, 'x');
                                 b.push_back(15);
                                 b.insert(b.end(), 15, 'y');
                                 return b;
                               }()}),
    [](const testing::TestParamInfo<DomainCase>& row) { return row.param.name; });

// With no domain, a 0xFF flag comes before each DNS address at 181 and 185, and another stands at
// 189 in place of the length byte. The fill is then scrambled as if the length were 0xFF.
TEST(ConfigBlock, EmptyDomainMarksBothDnsEntriesAndScramblesTheFillToTheEnd) {
  FieldTexts f = ValidFields();
  f.EditDOM = "";
  f.EditDNS1 = "10.1.2.3";
  f.EditDNS2 = "10.4.5.6";
  f.EditGPRSL = "ab";
  f.EditGPRSP = "c";
  const ConfigBlock block = Build(f).block;
  EXPECT_EQ(Slice(block, 181, 9), (Bytes{0xFF, 1, 2, 3, 0xFF, 4, 5, 6, 0xFF}));

  // 190..248 are the fill scrambled with the keys from 255 on, except the
  // GPRS bytes 221..226, written plain after the scramble.
  Bytes expected = Scrambled(Bytes(59, 0xFF), 0xFF);
  // 9 = 2 + 1 + 6, which follows the GPRS header rule traced in the encoding table.
  const Bytes gprs{9, 2, 'a', 'b', 1, 'c'};
  // 221 - 190 = 31 is where the GPRS bytes start within the 59-byte slice.
  std::copy(gprs.begin(), gprs.end(), expected.begin() + (221 - 190));
  EXPECT_EQ(Slice(block, 190, 59), expected);
}

// The three stamp bytes are compared both from EncodeDateStamp directly and at 118 of a full
// block, so the block carries the stamp unchanged.
TEST(ConfigBlock, DateStampPacksTheLocalTime) {
  struct Case {
    LocalDateTime now;
    std::array<std::uint8_t, 3> stamp;
  };
  const Case cases[] = {
      {{2009, 6, 1, 13, 45, 37}, {0x58, 0x2D, 0xB6}},
      {{2024, 12, 31, 23, 59, 59}, {0x33, 0xF7, 0xEF}},
      {{2000, 1, 1, 0, 0, 0}, {0x04, 0x20, 0x00}},
      {{2003, 12, 31, 23, 59, 60}, {0xF3, 0xF7, 0xEF}},  // a leap second counts as 3
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeDateStamp(c.now), c.stamp) << c.now.year << "-" << c.now.month;
    const ConfigBlock block = Build(ValidFields(), true, c.now).block;
    EXPECT_EQ(Slice(block, 118, 3), Bytes(c.stamp.begin(), c.stamp.end()));
  }
}

// --- Whole blocks -------------------------------------------------------------

// Field sets that reach different corners of the layout.
std::vector<FieldTexts> AssortedFields() {
  // The three sets cover the defaults, an empty domain with no GPRS, and the maxima: a
  // 29-character APN, local and gateway not given, a 30-character domain and a 25-character GPRS
  // pair.
  std::vector<FieldTexts> sets{ValidFields()};
  FieldTexts f = ValidFields();
  f.EditDOM = "";
  f.EditGPRSL = "";
  f.EditGPRSP = "";
  sets.push_back(f);
  f = ValidFields();
  f.EditAPN = kApn29;
  f.EditLocal = "255.0.0.0";
  f.EditGate = "255.1";
  f.EditDOM = std::string(14, 'x') + "." + std::string(15, 'y');
  f.EditGPRSL = std::string(20, 'l');
  f.EditGPRSP = std::string(5, 'p');
  sets.push_back(f);
  return sets;
}

// Every set is built in both modes and must keep the same fixed bytes and a seal that matches its
// own bytes.
TEST(ConfigBlock, FixedBytesAndSealHoldInEveryBlock) {
  for (const FieldTexts& f : AssortedFields()) {
    for (const bool writeMode : {false, true}) {
      SCOPED_TRACE(testing::Message() << "APN " << f.EditAPN << ", DOM \"" << f.EditDOM << "\", "
                                      << (writeMode ? "Write" : "Read"));
      const SealedBlock sealed = Build(f, writeMode);
      const ConfigBlock& b = sealed.block;
      EXPECT_EQ(Slice(b, 0, 17), Bytes(17, 0xFF));
      EXPECT_EQ(Slice(b, 121, 28), Bytes(28, 0xFF));
      EXPECT_EQ(Slice(b, 163, 16), Bytes(16, 0xFF));
      EXPECT_EQ(Slice(b, 21, 16), Bytes(FixedMask.begin(), FixedMask.end()));
      EXPECT_EQ(Slice(b, 50, 3), (Bytes{0x00, 0x10, 0x03}));
      EXPECT_EQ(Slice(b, 57, 2), (Bytes{0x04, 0x01}));
      EXPECT_EQ(Slice(b, 61, 2), (Bytes{0x00, 0x4C}));
      EXPECT_EQ(b[117], 0x00);
      EXPECT_EQ(Slice(b, 149, 8), Bytes(firmware::TagBytes.begin(), firmware::TagBytes.end()));
      EXPECT_EQ(Slice(b, 179, 2), (Bytes{0xD3, 0x00}));

      // The seal stands at 17..20 and is the CRC-32 (zlib's, as an independent
      // check) of 21..248 of the sent block with SealByte put back at 50.
      EXPECT_EQ(Slice(b, 17, 4), (Bytes{static_cast<std::uint8_t>(sealed.SealCrc >> 24),
                                        static_cast<std::uint8_t>(sealed.SealCrc >> 16),
                                        static_cast<std::uint8_t>(sealed.SealCrc >> 8),
                                        static_cast<std::uint8_t>(sealed.SealCrc)}));
      ConfigBlock withSealByte = b;
      withSealByte[50] = firmware::SealByte;
      // 228 bytes cover 21..248. The check puts SealByte back at 50 first, because the seal is
      // computed with that byte in place of the one the block sends.
      EXPECT_EQ(sealed.SealCrc, crc32(0L, withSealByte.data() + 21, 228));
      // ComputeSeal must agree with the independent zlib value when it is handed the sent block,
      // with whatever stands at 50.
      EXPECT_EQ(ComputeSeal(b), sealed.SealCrc);
    }
  }
}

// The two modes may differ only in the seal at 17..20 and the write mask at 37..49. In Read mode
// the mask is all zeros, and its different bytes give different seals.
TEST(ConfigBlock, ReadAndWriteDifferOnlyInWriteMaskAndSeal) {
  for (const FieldTexts& f : AssortedFields()) {
    const SealedBlock read = Build(f, false);
    const SealedBlock write = Build(f, true);
    for (std::size_t i = 0; i < kConfigBlockSize; ++i) {
      if ((i >= 17 && i <= 20) || (i >= 37 && i <= 49)) continue;
      EXPECT_EQ(read.block[i], write.block[i]) << "offset " << i;
    }
    EXPECT_EQ(Slice(read.block, 37, 13), Bytes(13, 0x00));
    EXPECT_EQ(Slice(write.block, 37, 13), Bytes(WriteMask.begin(), WriteMask.begin() + 13));
    EXPECT_NE(read.SealCrc, write.SealCrc);
  }
}

TEST(ConfigBlock, SealCoversEverySentByteFrom21) {
  const SealedBlock sealed = Build(ValidFields());
  for (std::size_t i = 21; i < kConfigBlockSize; ++i) {
    // Byte 50 is skipped because ComputeSeal replaces it, so flipping it cannot change the seal.
    if (i == 50) continue;  // replaced by SealByte for the seal
    ConfigBlock changed = sealed.block;
    changed[i] ^= 0x01;
    EXPECT_NE(ComputeSeal(changed), sealed.SealCrc) << "offset " << i;
  }
  // Changing byte 0 and byte 50 together must leave the seal as it was, which shows both lie
  // outside it.
  ConfigBlock head = sealed.block;
  head[0] = 0x00;
  head[50] = 0x77;
  EXPECT_EQ(ComputeSeal(head), sealed.SealCrc) << "0..16 and 50 are outside the seal";
}

// An APN of 22..29 characters reaches into the address bytes 109..116; the
// addresses that are given replace those bytes, the ones that are not leave
// them. APN character k (1-based) stands at 85 + k.
struct OverlapCase {
  const char* name;
  std::size_t apnLength;
  const char* local;
  const char* gateway;
  // These are the expected bytes 109..116 after the addresses are written over the APN. For an APN
  // of length n, 0x22 stands at 86 + n and 0x0D at 87 + n, so n = 22 puts 0x0D at 109 and n = 21
  // reaches only 108.
  Bytes at109;
};

class ApnOverlap : public testing::TestWithParam<OverlapCase> {};

TEST_P(ApnOverlap, AddressesWinWhereGiven) {
  FieldTexts f = ValidFields();
  f.EditAPN = kApn29.substr(0, GetParam().apnLength);
  f.EditLocal = GetParam().local;
  f.EditGate = GetParam().gateway;
  const ConfigBlock block = Build(f).block;
  EXPECT_EQ(Slice(block, 109, 8), GetParam().at109);
  // The length byte is n + 2, for example 31 for n = 29.
  EXPECT_EQ(block[85], GetParam().apnLength + 2);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApnOverlap,
    testing::Values(
        OverlapCase{"Apn21NoAddresses", 21, "255.0.0.0", "255.9.9.9", Bytes(8, 0xFF)},
        OverlapCase{"Apn22NoAddresses",
                    22,
                    "255.0.0.0",
                    "255.",
                    {0x0D, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        OverlapCase{"Apn29NoAddresses",
                    29,
                    "255.0.0.0",
                    "255.x",
                    {'x', 'y', 'z', '0', '1', '2', 0x22, 0x0D}},
        OverlapCase{"Apn29BothAddresses", 29, "10.0.0.5", "10.0.0.1", {10, 0, 0, 5, 10, 0, 0, 1}},
        OverlapCase{
            "Apn29LocalOnly", 29, "10.0.0.5", "255.0.0.0", {10, 0, 0, 5, '1', '2', 0x22, 0x0D}},
        OverlapCase{
            "Apn29GatewayOnly", 29, "255.0.0.0", "10.0.0.1", {'x', 'y', 'z', '0', 10, 0, 0, 1}}),
    [](const testing::TestParamInfo<OverlapCase>& row) { return row.param.name; });

// The second build starts from a fresh block, so a local address that is not given shows 0xFF and
// not the first build's address.
TEST(ConfigBlock, NothingOfAnEarlierBuildSurvives) {
  FieldTexts f = ValidFields();
  ASSERT_EQ(Slice(Build(f).block, 109, 4), (Bytes{10, 0, 0, 5}));
  f.EditLocal = "255.0.0.0";
  EXPECT_EQ(Slice(Build(f).block, 109, 4), Bytes(4, 0xFF));
}

// Bytes 65..68 must hold the CRC of the login's digest, and the raw digest must appear nowhere in
// the block.
TEST(ConfigBlock, LoginGoesInOnlyAsTheCrcOfItsDigest) {
  // Python: hashlib.md5(b"device01") and zlib.crc32 of those 16 bytes;
  // hashlib.md5(b"s3cret").
  const Bytes loginDigest{0x24, 0xB6, 0x27, 0xCE, 0x88, 0xF1, 0x47, 0xE2,
                          0xF6, 0x22, 0x83, 0xF2, 0x75, 0xCD, 0xEC, 0x58};
  const ConfigBlock block = Build(ValidFields()).block;
  EXPECT_EQ(Slice(block, 65, 4), (Bytes{0x1F, 0xFC, 0xE7, 0x8D}));
  EXPECT_EQ(Slice(block, 69, 16), (Bytes{0x33, 0xE1, 0xB2, 0x32, 0xA4, 0xE6, 0xFA, 0x00, 0x28, 0xA6,
                                         0x67, 0x07, 0x53, 0x74, 0x9A, 0x17}));
  EXPECT_EQ(std::search(block.begin(), block.end(), loginDigest.begin(), loginDigest.end()),
            block.end());
}

}  // namespace
}  // namespace q7r4
