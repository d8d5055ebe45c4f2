// The whole block builder over arbitrary field texts, mode and time.
//
// Input: lines separated by '\n' giving, in order, EditIP, EditPort,
// EditLogin, EditPassword, EditAPN, EditLocal, EditGate, EditSerial,
// EditMAC, EditDNS1, EditDNS2, EditDOM, EditGPRSL, EditGPRSP; the bytes of
// the line after them choose the mode and the local time. Missing lines are
// empty texts.
//
// Checked: a failure is the first one the field rules name, in their order,
// and is shown where it belongs; a success is a block whose fixed bytes,
// masks, numbers, texts and date stamp stand where they belong and whose
// seal recomputes; Read and Write give the same outcome and their blocks
// differ only in the write mask and the seal.
#include <q7r4/firmware.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "digest/crc32.h"
#include "exchange/config_block.h"
#include "models.h"

namespace {

using q7r4::ConfigBlock;
using q7r4::FailureShown;
using q7r4::FieldFailure;
using q7r4::FieldTexts;
using q7r4::QuadResult;

[[noreturn]] void Fail(const char* what, std::size_t offset = 0) {
  std::fprintf(stderr, "block fuzzer: %s (offset %zu)\n", what, offset);
  std::abort();
}

constexpr std::array<std::uint8_t, 16> kFixedMask = {
    0xF4, 0x00, 0xFF, 0x0F, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x00, 0xFF, 0x03, 0x00, 0x00};
constexpr std::array<std::uint8_t, 13> kWriteMask = {0xFF, 0xFF, 0xFF, 0xFF, 0x03, 0x00, 0x7F,
                                                     0x80, 0xFF, 0xFF, 0xFF, 0x00, 0xFF};

bool IsQuad(std::string_view text) {
  return fuzzmodel::DottedQuadModel(text, false).result == QuadResult::Written;
}

std::optional<int> Word(std::string_view text) {
  const auto v = fuzzmodel::TextToIntModel(text);
  if (!v || *v < 0 || *v > 0xFFFF) return std::nullopt;
  return *v;
}

std::optional<int> MacHalf(std::string_view half) {
  const auto v = fuzzmodel::TextToIntModel("0x" + std::string(half));
  if (!v || *v == 0) return std::nullopt;
  return *v;
}

// The first failure the field rules name, in the order the fields are
// checked, or nullopt when every field passes.
std::optional<FieldFailure> FirstFailure(const FieldTexts& f) {
  auto label = [](const char* m, const char* field) {
    return FieldFailure{m, FailureShown::LabelInf, field};
  };
  auto box = [](const char* m) { return FieldFailure{m, FailureShown::MessageBox, "EditMAC"}; };
  if (!IsQuad(f.EditIP)) return label("Error IP!", "EditIP");
  if (!Word(f.EditPort)) return label("Error Port!", "EditPort");
  if (f.EditLogin.empty()) return label("Error Login!", "EditLogin");
  if (f.EditPassword.empty()) return label("Error Password!", "EditPassword");
  if (f.EditAPN.empty()) return label("Error APN!", "EditAPN");
  if (f.EditAPN.size() > 29) return label("APN too long!", "EditAPN");
  if (f.EditLocal != "255.0.0.0" && !IsQuad(f.EditLocal)) return label("Error IP!", "EditLocal");
  if (fuzzmodel::DottedQuadModel(f.EditGate, true).result == QuadResult::Failed)
    return label("Error IP!", "EditGate");
  if (!Word(f.EditSerial)) return label("Error Serial!", "EditSerial");
  if (f.EditMAC.size() != 12) return box("Error: bad MAC length!");
  if (!MacHalf(std::string_view(f.EditMAC).substr(0, 6)) ||
      !MacHalf(std::string_view(f.EditMAC).substr(6)))
    return box("Error: bad MAC!");
  if (!IsQuad(f.EditDNS1)) return label("Error DNS1!", "EditDNS1");
  if (!IsQuad(f.EditDNS2)) return label("Error DNS2!", "EditDNS2");
  if (f.EditDOM.size() > 30) return label("DomainName too long!", "EditDOM");
  if (!f.EditDOM.empty() && f.EditDOM.find('.') == std::string::npos)
    return label("Error DNS2!", "EditDOM");
  // The login alone past its room names the login, else the password.
  if (f.EditGPRSL.size() + f.EditGPRSP.size() + 6 > 31)
    return label("GPRS Log+Passw too long!",
                 f.EditGPRSL.size() + 6 > 31 ? "EditGPRSL" : "EditGPRSP");
  return std::nullopt;
}

void Expect(const ConfigBlock& b, std::size_t at, int value, const char* what) {
  if (b[at] != value) Fail(what, at);
}

void CheckBlock(const q7r4::SealedBlock& sealed, const FieldTexts& f, bool writeMode,
                const q7r4::LocalDateTime& now) {
  const ConfigBlock& b = sealed.block;
  for (std::size_t i = 0; i <= 16; ++i) Expect(b, i, 0xFF, "head fill");
  for (std::size_t i = 121; i <= 148; ++i) Expect(b, i, 0xFF, "middle fill");
  for (std::size_t i = 163; i <= 178; ++i) Expect(b, i, 0xFF, "fill behind the MAC");
  for (std::size_t i = 0; i < 16; ++i) Expect(b, 21 + i, kFixedMask[i], "FixedMask");
  for (std::size_t i = 0; i < 13; ++i)
    Expect(b, 37 + i, writeMode ? kWriteMask[i] : 0, "WriteMask");
  Expect(b, 50, 0x00, "offset 50 as sent");
  Expect(b, 51, 0x10, "fixed byte");
  Expect(b, 52, 0x03, "fixed byte");
  Expect(b, 57, 0x04, "fixed byte");
  Expect(b, 58, 0x01, "fixed byte");
  Expect(b, 61, 0x00, "fixed byte");
  Expect(b, 62, 0x4C, "fixed byte");
  Expect(b, 117, 0x00, "fixed byte");
  Expect(b, 179, 0xD3, "fixed byte");
  Expect(b, 180, 0x00, "fixed byte");
  for (std::size_t i = 0; i < 8; ++i) Expect(b, 149 + i, q7r4::firmware::TagBytes[i], "TagBytes");

  const auto ip = fuzzmodel::DottedQuadModel(f.EditIP, false);
  for (std::size_t i = 0; i < 4; ++i) Expect(b, 53 + i, ip.numbers[i], "server address");
  const int port = *Word(f.EditPort), serial = *Word(f.EditSerial);
  Expect(b, 59, port >> 8, "port");
  Expect(b, 60, port & 0xFF, "port");
  Expect(b, 63, serial >> 8, "serial");
  Expect(b, 64, serial & 0xFF, "serial");

  const std::size_t n = f.EditAPN.size();
  Expect(b, 85, static_cast<int>(n + 2), "APN length");
  // The APN may reach into the addresses behind it, which replace it there.
  for (std::size_t i = 0; i < n + 2 && 86 + i < 109; ++i) {
    const int want = i < n ? static_cast<std::uint8_t>(f.EditAPN[i]) : (i == n ? 0x22 : 0x0D);
    Expect(b, 86 + i, want, "APN");
  }
  for (std::size_t i = 88 + n; i < 109; ++i) Expect(b, i, 0xFF, "fill behind the APN");

  for (std::size_t i = 0; i < 6; ++i) {
    const int hi = fuzzmodel::TextToIntModel("0x" + f.EditMAC.substr(2 * i, 2)).value_or(-1);
    Expect(b, 157 + i, hi, "MAC");
  }

  const std::size_t ll = f.EditGPRSL.size(), lp = f.EditGPRSP.size();
  Expect(b, 221, static_cast<int>(ll + lp + 6), "GPRS total");
  Expect(b, 222, static_cast<int>(ll), "GPRS login length");
  for (std::size_t i = 0; i < ll; ++i)
    Expect(b, 223 + i, static_cast<std::uint8_t>(f.EditGPRSL[i]), "GPRS login");
  Expect(b, 223 + ll, static_cast<int>(lp), "GPRS password length");
  for (std::size_t i = 0; i < lp; ++i)
    Expect(b, 224 + ll + i, static_cast<std::uint8_t>(f.EditGPRSP[i]), "GPRS password");

  Expect(b, 118, (now.year % 4) * 64 + now.month * 4 + now.day / 8, "date stamp");
  Expect(b, 119, (now.day % 8) * 32 + now.hour, "date stamp");
  Expect(b, 120, now.minute * 4 + now.second / 16, "date stamp");

  // The seal: CRC-32 of 21..248 with SealByte at 50, at 17..20 big-endian.
  ConfigBlock copy = b;
  copy[50] = q7r4::firmware::SealByte;
  const std::uint32_t seal = q7r4::Crc32(copy.data() + 21, 228);
  if (seal != sealed.SealCrc) Fail("SealCrc does not recompute");
  for (std::size_t i = 0; i < 4; ++i)
    Expect(b, 17 + i, static_cast<int>((seal >> (24 - 8 * i)) & 0xFF), "seal bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> lines(15);
  std::size_t line = 0;
  for (std::size_t i = 0; i < size && line < lines.size(); ++i) {
    if (data[i] == '\n') {
      ++line;
    } else {
      lines[line] += static_cast<char>(data[i]);
    }
  }
  FieldTexts f;
  std::string* order[] = {&f.EditIP,    &f.EditPort, &f.EditLogin,  &f.EditPassword, &f.EditAPN,
                          &f.EditLocal, &f.EditGate, &f.EditSerial, &f.EditMAC,      &f.EditDNS1,
                          &f.EditDNS2,  &f.EditDOM,  &f.EditGPRSL,  &f.EditGPRSP};
  for (std::size_t i = 0; i < 14; ++i) *order[i] = lines[i];

  // Mode and a valid local time from the last line's bytes.
  std::array<std::uint8_t, 7> t{};
  std::memcpy(t.data(), lines[14].data(),
              lines[14].size() < t.size() ? lines[14].size() : t.size());
  const bool writeMode = (t[0] & 1) != 0;
  q7r4::LocalDateTime now;
  now.year = 2000 + t[1];
  now.month = 1 + t[2] % 12;
  now.day = 1 + t[3] % 31;
  now.hour = t[4] % 24;
  now.minute = t[5] % 60;
  now.second = t[6] % 61;

  const q7r4::BlockResult result = q7r4::BuildConfigBlock(f, writeMode, now);
  const q7r4::BlockResult other = q7r4::BuildConfigBlock(f, !writeMode, now);
  const std::optional<FieldFailure> expected = FirstFailure(f);

  if (const auto* failure = std::get_if<FieldFailure>(&result)) {
    if (!expected) Fail(("a valid set of fields failed: " + failure->message).c_str());
    if (!(*failure == *expected)) {
      std::fprintf(
          stderr, "got \"%s\" (shown %d, field %s), the rules give \"%s\" (shown %d, field %s)\n",
          failure->message.c_str(), static_cast<int>(failure->shownIn), failure->field.c_str(),
          expected->message.c_str(), static_cast<int>(expected->shownIn), expected->field.c_str());
      std::abort();
    }
    if (!(std::get_if<FieldFailure>(&other) && std::get<FieldFailure>(other) == *failure))
      Fail("Read and Write fail differently");
    return 0;
  }
  if (expected) Fail(("fields accepted that the rules refuse: " + expected->message).c_str());
  const auto& sealed = std::get<q7r4::SealedBlock>(result);
  CheckBlock(sealed, f, writeMode, now);
  const auto* otherSealed = std::get_if<q7r4::SealedBlock>(&other);
  if (!otherSealed) Fail("Read and Write disagree on the fields");
  for (std::size_t i = 0; i < q7r4::kConfigBlockSize; ++i) {
    const bool mayDiffer = (i >= 17 && i <= 20) || (i >= 37 && i <= 49);
    if (!mayDiffer && sealed.block[i] != otherSealed->block[i])
      Fail("Read and Write blocks differ", i);
  }
  return 0;
}
