#include "settings/settings_store.h"

#include <stdexcept>

#include "exchange/text_to_int.h"
#include "settings/protected_password.h"
#include "types/field_table.h"

namespace q7r4 {
namespace {

constexpr const char* kNoAddress = "255.255.255.255";
constexpr const char* kNoMac = "FFFFFFFFFFFF";
constexpr const char* kNoId = "000000";
constexpr const char* kNoSid = "9999";

// A settings file is read as far as its 20 lines go, never further than
// this: a larger file counts as unreadable and the defaults replace it.
constexpr std::size_t kReadLimit = 1024 * 1024;

bool MacHalfValid(const std::string& half) { return TextToInt("0x" + half, 0) != 0; }

std::string CheckedMac(const std::string& text) {
  if (text.size() == 12 && MacHalfValid(text.substr(0, 6)) && MacHalfValid(text.substr(6, 6)))
    return text;
  return kNoMac;
}

std::string NameServer(const std::string& text) { return text.empty() ? kNoAddress : text; }

// The part of an identifier line "Id:Sid" that `part` names. A line of
// fewer than 8 characters gives the Id "000000" and the Sid "9999";
// character 7, where the ":" is written, is skipped whatever it is.
std::string IdentPart(const std::string& line, LinePart part) {
  if (line.size() < 8) return part == LinePart::BeforeColon ? kNoId : kNoSid;
  return part == LinePart::BeforeColon ? line.substr(0, 6) : line.substr(7, 5);
}

// True once `bytes` hold `count` ended lines or a zero byte, after which
// nothing more of the file is used.
bool HoldsLines(std::string_view bytes, std::size_t count) {
  std::size_t ended = 0;
  for (std::size_t i = 0; i < bytes.size() && ended < count; ++i) {
    const char c = bytes[i];
    if (c == '\0') return true;
    if (c == '\r' || c == '\n') {
      ++ended;
      if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') ++i;
    }
  }
  return ended >= count;
}

void RequireOneLine(const std::string& text, std::string_view field) {
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    throw std::invalid_argument("The settings file cannot keep " + std::string(field) +
                                ": it holds a line break or a zero byte");
  }
}

}  // namespace

SettingsStore::SettingsStore(std::unique_ptr<KeyProvider> keys, std::filesystem::path dir)
    : keys_(std::move(keys)), dir_(std::move(dir)) {}

SettingsList SettingsStore::DefaultLines() {
  return {kNoAddress,
          "0",
          "login",
          "",
          "internet",
          "0",
          kNoAddress,
          kNoAddress,
          "025100:10100",
          "020910:10100",
          "000000:10101",
          "FFFFFF:10102",
          kNoMac,
          "device.example.net",
          "1.1.1.1",
          "8.8.8.8",
          "",
          "",
          kDesignDate,
          "0"};
}

std::filesystem::path SettingsStore::PathOf(const char* name) const {
  return dir_.empty() ? std::filesystem::path(name) : dir_ / name;
}

FieldTexts SettingsStore::ReadSettingsFile() {
  list_.clear();
  // Only a regular file is read, and only as far as its lines go: a FIFO, a
  // device or a huge file is unreadable, and the defaults take its place.
  const auto bytes = ReadRegularFile(PathOf(kFileName), kReadLimit,
                                     [](std::string_view b) { return HoldsLines(b, kLineCount); });
  if (bytes) {
    list_ = SplitLines(*bytes);
  } else {
    list_ = DefaultLines();
    Save(kFileName);
  }
  list_.resize(kLineCount);
  unopened_ = {};

  std::vector<SecretKey> keys;
  bool keys_loaded = false;
  FieldTexts f;
  for (const FieldInfo& field : kFieldTable) {
    const std::string& line = list_[static_cast<std::size_t>(field.settingsLine)];
    std::string& text = f.*field.member;
    if (field.part != LinePart::Whole) {
      text = IdentPart(line, field.part);
    } else if (field.secret) {
      text = OpenPasswordLine(static_cast<std::size_t>(field.settingsLine), field.controlName, keys,
                              keys_loaded);
    } else {
      text = line;
    }
  }
  f.EditMAC = CheckedMac(f.EditMAC);
  f.EditDNS1 = NameServer(f.EditDNS1);
  f.EditDNS2 = NameServer(f.EditDNS2);
  f.EditDate = kDesignDate;  // line 18 is kept in the file but not applied
  f.ComboBox1Index = -1;     // see SelectedPortIndex
  return f;
}

std::string SettingsStore::OpenPasswordLine(std::size_t index, std::string_view line_name,
                                            std::vector<SecretKey>& keys, bool& keys_loaded) {
  const std::string& line = list_[index];
  switch (ClassifyPasswordLine(line)) {
    case PasswordLineKind::Empty:
      return {};
    case PasswordLineKind::Plain:
      return line;
    case PasswordLineKind::Foreign:
      unopened_[index] = line;
      return {};
    case PasswordLineKind::Protected:
      break;
  }
  if (!keys_loaded) {
    keys = keys_->ExistingKeys();
    keys_loaded = true;
  }
  if (auto password = OpenProtectedPassword(line, keys, line_name)) return *password;
  unopened_[index] = line;
  return {};
}

std::string SettingsStore::PasswordLine(std::size_t index, const std::string& password,
                                        std::string_view line_name) {
  if (password.empty()) return unopened_[index];
  return ProtectPassword(password, keys_->KeyForWriting(), line_name);
}

void SettingsStore::WriteSettingsFile(const FieldTexts& f) {
  for (const FieldInfo& field : kFieldTable) {
    if (!field.secret) RequireOneLine(f.*field.member, field.controlName);
  }

  list_.clear();
  SettingsList lines(kLineCount);
  for (const FieldInfo& field : kFieldTable) {
    const auto index = static_cast<std::size_t>(field.settingsLine);
    const std::string& text = f.*field.member;
    switch (field.part) {
      case LinePart::Whole:
        lines[index] = field.secret ? PasswordLine(index, text, field.controlName) : text;
        break;
      case LinePart::BeforeColon:
        lines[index] = text + ":" + lines[index];
        break;
      case LinePart::AfterColon:
        lines[index] += text;
        break;
    }
  }
  lines[kPortLine] = std::to_string(f.ComboBox1Index);
  list_ = std::move(lines);

  Save(kFileName);
  // A value the user has replaced is no longer in the file to be kept.
  for (const FieldInfo& field : kFieldTable) {
    if (field.secret && !(f.*field.member).empty()) {
      unopened_[static_cast<std::size_t>(field.settingsLine)].clear();
    }
  }
}

void SettingsStore::WriteTraceFile(const std::string& line) {
  RequireOneLine(line, "the trace line");
  list_.clear();
  list_.push_back(line);
  Save(kTraceFileName);
}

int SettingsStore::SelectedPortIndex(int portCount) const {
  if (portCount <= 0 || list_.size() <= kPortLine) return -1;
  const std::int32_t index = TextToInt(list_[kPortLine], -1);
  return index >= 0 && index < portCount ? index : -1;
}

void SettingsStore::Save(const char* name) {
  AtomicWriteFile(PathOf(name), JoinLines(list_), AtomicWriteOptions{0600, name, write_step_});
}

}  // namespace q7r4
