// The protected password line decoder over arbitrary lines.
//
// A valid line is made at start-up under a fixed key. Each input edits it
// (overwrite, insert, erase, or replace it whole) and the edited line is
// opened: it must either fail to open or be the original line byte for byte,
// giving the original password. The key id's hex digits are read in either
// case, so the line is compared with them in lower case. Foreign values and
// other keys never open.
//
// Input: one byte for the edit, one for its position, then its payload.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "settings/protected_password.h"

namespace {

constexpr std::string_view kPassword = "pass w\xf6rd:1";
constexpr std::string_view kLineName = "EditPassword";

struct Fixture {
  q7r4::SecretKey key;
  q7r4::SecretKey otherKey;
  std::string original;
  Fixture() {
    unsigned char bytes[q7r4::SecretKey::kSize];
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(0xA0 ^ i);
    key = q7r4::SecretKey(bytes);
    otherKey = q7r4::SecretKey::Random();
    original = q7r4::ProtectPassword(kPassword, key, kLineName);
    // The fixture itself must hold: the line opens under its key and name
    // only.
    const auto opened = q7r4::OpenProtectedPassword(original, {key}, kLineName);
    if (!opened || *opened != kPassword) std::abort();
    if (q7r4::OpenProtectedPassword(original, {key}, "EditGPRSP")) std::abort();
    if (q7r4::OpenProtectedPassword(original, {otherKey}, kLineName)) std::abort();
    if (q7r4::ClassifyPasswordLine(original) != q7r4::PasswordLineKind::Protected) std::abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Fixture fx;
  if (size < 2) return 0;
  const std::string payload(reinterpret_cast<const char*>(data + 2), size - 2);
  std::string line = fx.original;
  const std::size_t pos = data[1] % (line.size() + 1);
  switch (data[0] % 4) {
    case 0:  // overwrite
      line.replace(pos, payload.size(), payload);
      break;
    case 1:  // insert
      line.insert(pos, payload);
      break;
    case 2:  // erase as many bytes as the payload is long
      line.erase(pos, payload.size());
      break;
    default:  // a line of its own
      line = payload;
      break;
  }
  (void)q7r4::ClassifyPasswordLine(line);
  const auto opened = q7r4::OpenProtectedPassword(line, {fx.otherKey, fx.key}, kLineName);
  std::string canonical = line;
  for (std::size_t i = 5; i < 21 && i < canonical.size(); ++i)
    if (canonical[i] >= 'A' && canonical[i] <= 'F')
      canonical[i] = static_cast<char>(canonical[i] - 'A' + 'a');
  if (opened && (canonical != fx.original || *opened != kPassword)) {
    std::fprintf(stderr, "a tampered line opened:\n  made   \"%s\"\n  opened \"%s\"\n",
                 fx.original.c_str(), line.c_str());
    std::abort();
  }
  if (q7r4::OpenProtectedPassword(line, {fx.otherKey}, kLineName)) {
    std::fprintf(stderr, "a line opened under a key it was not made with\n");
    std::abort();
  }
  return 0;
}
