// The settings reader over arbitrary file bytes.
//
// Checked: exactly 20 lines come out, and they are the file's lines as the
// line rules split them (CR, LF or CR LF; a zero byte ends the text; missing
// lines empty, later ones dropped); the start-up rules for the Ident pairs,
// the MAC and the name servers hold; and writing the fields then reading the
// file again gives the same field texts.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "models.h"
#include "settings/settings_store.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "settings fuzzer: %s\n", what);
  std::abort();
}

std::vector<std::string> SplitModel(std::string_view bytes) {
  const auto nul = bytes.find('\0');
  if (nul != std::string_view::npos) bytes = bytes.substr(0, nul);
  std::vector<std::string> lines;
  std::string cur;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(cur);
      cur.clear();
      if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  lines.resize(20);
  return lines;
}

bool MacValid(const std::string& mac) {
  if (mac.size() != 12) return false;
  for (std::size_t half : {0u, 6u}) {
    const auto v = fuzzmodel::TextToIntModel("0x" + mac.substr(half, 6));
    if (!v || *v == 0) return false;
  }
  return true;
}

void CheckIdent(const std::string& line, const std::string& id, const std::string& sid) {
  if (line.size() < 8) {
    if (id != "000000" || sid != "9999") Fail("short Ident line");
  } else if (id != line.substr(0, 6) || sid != line.substr(7, 5)) {
    Fail("Ident pair split");
  }
}

struct Store {
  std::filesystem::path dir;
  q7r4::SecretKey key;
  Store() {
    unsigned char bytes[q7r4::SecretKey::kSize];
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(i * 7 + 1);
    key = q7r4::SecretKey(bytes);
    // /dev/shm when there is one: the writer syncs every file it replaces.
    std::filesystem::path base =
        std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
    dir = base / ("q7r4-settings-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
  }
  ~Store() {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  q7r4::SettingsStore Make() const {
    return q7r4::SettingsStore(std::make_unique<q7r4::MemoryKeyProvider>(key), dir);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Store store;
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  {
    std::ofstream out(store.dir / q7r4::SettingsStore::kFileName,
                      std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  q7r4::SettingsStore settings = store.Make();
  const q7r4::FieldTexts first = settings.ReadSettingsFile();
  const std::vector<std::string> lines = SplitModel(bytes);
  if (settings.List().size() != 20) Fail("not 20 lines");
  if (settings.List() != lines) Fail("lines differ from the file's lines");

  CheckIdent(lines[8], first.EditId1, first.EditSid1);
  CheckIdent(lines[11], first.EditId4, first.EditSid4);
  if (first.EditMAC != (MacValid(lines[12]) ? lines[12] : "FFFFFFFFFFFF")) Fail("MAC rule");
  if (first.EditDNS1 != (lines[14].empty() ? "255.255.255.255" : lines[14])) Fail("DNS1 rule");
  if (first.EditIP != lines[0] || first.EditDOM != lines[13] || first.EditGPRSL != lines[16])
    Fail("plain field changed");
  if (first.EditDate != "01.06.09") Fail("EditDate");

  q7r4::FieldTexts toWrite = first;
  toWrite.ComboBox1Index = settings.SelectedPortIndex(3) < 0 ? 0 : settings.SelectedPortIndex(3);
  settings.WriteSettingsFile(toWrite);
  q7r4::SettingsStore again = store.Make();
  q7r4::FieldTexts second = again.ReadSettingsFile();
  if (!(second == first)) Fail("write then read changed the field texts");
  if (again.SelectedPortIndex(3) != toWrite.ComboBox1Index) Fail("port line did not round-trip");
  return 0;
}
