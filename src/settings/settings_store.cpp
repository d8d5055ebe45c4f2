#include "settings/settings_store.h"

#include <stdexcept>

#include "settings/protected_password.h"
#include "settings/trace_file.h"
#include "types/field_table.h"

namespace q7r4 {
namespace {

// A settings file is read as far as its 20 lines go, never further than
// this: a larger file counts as unreadable and the defaults replace it.
constexpr std::size_t kReadLimit = 1024 * 1024;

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

}  // namespace

SettingsStore::SettingsStore(std::unique_ptr<KeyProvider> keys, std::filesystem::path dir)
    : keys_(std::move(keys)), dir_(std::move(dir)) {}

SettingsStore SettingsStore::ForFile(std::unique_ptr<KeyProvider> keys,
                                     const std::filesystem::path& file) {
  SettingsStore store(std::move(keys), file.parent_path());
  store.file_name_ = file.filename().string();
  return store;
}

SettingsList SettingsStore::DefaultLines() { return DefaultSettingsLines(); }

std::filesystem::path SettingsStore::PathOf(const char* name) const {
  return dir_.empty() ? std::filesystem::path(name) : dir_ / name;
}

FieldTexts SettingsStore::ReadSettingsFile() {
  // Only a regular file is read, and only as far as its lines go: a FIFO, a
  // device or a huge file is unreadable, and the defaults take its place.
  const auto bytes = ReadRegularFile(PathOf(file_name_.c_str()), kReadLimit,
                                     [](std::string_view b) { return HoldsLines(b, kLineCount); });
  if (bytes) return TakeLines(SettingsLinesOfBytes(*bytes));
  list_ = DefaultLines();
  Save();
  return TakeLines(list_);
}

FieldTexts SettingsStore::TakeLines(SettingsList lines) {
  list_ = std::move(lines);
  list_.resize(kLineCount);
  unopened_ = {};
  FieldTexts f = FieldsOfSettingsLines(list_);
  std::vector<SecretKey> keys;
  bool keys_loaded = false;
  for (const FieldInfo& field : kFieldTable) {
    if (!field.secret) continue;
    f.*field.member = OpenPasswordLine(static_cast<std::size_t>(field.settingsLine),
                                       field.controlName, keys, keys_loaded);
  }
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
  // The layout first, with the passwords left out: a text the file cannot
  // keep is refused before a key is asked for.
  FieldTexts plain = f;
  for (const FieldInfo& field : kFieldTable) {
    if (field.secret) (plain.*field.member).clear();
  }
  SettingsList lines = SettingsLinesOf(plain);
  for (const FieldInfo& field : kFieldTable) {
    if (!field.secret) continue;
    const auto index = static_cast<std::size_t>(field.settingsLine);
    lines[index] = PasswordLine(index, f.*field.member, field.controlName);
  }
  list_ = std::move(lines);

  Save();
  // A value the user has replaced is no longer in the file to be kept.
  for (const FieldInfo& field : kFieldTable) {
    if (field.secret && !(f.*field.member).empty()) {
      unopened_[static_cast<std::size_t>(field.settingsLine)].clear();
    }
  }
}

void SettingsStore::WriteTraceFile(const std::string& line) {
  q7r4::WriteTraceFile(PathOf(kTraceFileName), line, write_step_);
}

int SettingsStore::SelectedPortIndex(int portCount) const {
  return SelectedPortOfLines(list_, portCount);
}

void SettingsStore::Save() {
  AtomicWriteFile(PathOf(file_name_.c_str()), JoinLines(list_),
                  AtomicWriteOptions{0600, file_name_, write_step_});
}

}  // namespace q7r4
