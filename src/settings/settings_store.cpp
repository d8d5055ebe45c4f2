#include "settings/settings_store.h"

#include <stdexcept>

#include "settings/protected_password.h"
#include "exchange/text_to_int.h"

namespace q7r4 {
namespace {

// The names that bind each protected value to its own line.
constexpr std::string_view kPasswordName = "EditPassword";
constexpr std::string_view kGprsPasswordName = "EditGPRSP";

constexpr const char* kNoAddress = "255.255.255.255";
constexpr const char* kNoMac = "FFFFFFFFFFFF";
constexpr const char* kDesignDate = "01.06.09";

void SplitIdent(const std::string& line, std::string& id, std::string& sid) {
  if (line.size() < 8) {
    id = "000000";
    sid = "9999";
    return;
  }
  id = line.substr(0, 6);
  sid = line.substr(7, 5);  // character 7, the ":", is skipped whatever it is
}

bool MacHalfValid(const std::string& half) {
  return TextToInt("0x" + half, 0) != 0;
}

std::string CheckedMac(const std::string& text) {
  if (text.size() == 12 && MacHalfValid(text.substr(0, 6)) && MacHalfValid(text.substr(6, 6)))
    return text;
  return kNoMac;
}

std::string NameServer(const std::string& text) { return text.empty() ? kNoAddress : text; }

void RequireOneLine(const std::string& text, const char* field) {
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    throw std::invalid_argument(std::string("The settings file cannot keep ") + field +
                                ": it holds a line break or a zero byte");
  }
}

}  // namespace

SettingsStore::SettingsStore(std::unique_ptr<KeyProvider> keys, std::filesystem::path dir)
    : keys_(std::move(keys)), dir_(std::move(dir)) {}

SettingsList SettingsStore::DefaultLines() {
  return {kNoAddress,   "0",          "login",        "",
          "internet",   "0",          kNoAddress,     kNoAddress,
          "025100:10100", "020910:10100", "000000:10101", "FFFFFF:10102",
          kNoMac,       "device.example.net", "1.1.1.1", "8.8.8.8",
          "",           "",           kDesignDate,    "0"};
}

FieldTexts SettingsStore::ReadSettingsFile() {
  list_.clear();
  const std::filesystem::path path = dir_.empty() ? std::filesystem::path(kFileName) : dir_ / kFileName;
  if (auto bytes = ReadWholeFile(path)) {
    list_ = SplitLines(*bytes);
  } else {
    list_ = DefaultLines();
    Save(kFileName);
  }
  list_.resize(kLineCount);
  unopened_ = {};

  std::vector<SecretKey> keys;
  bool keys_loaded = false;
  const SettingsList& l = list_;
  FieldTexts f;
  f.EditIP = l[0];
  f.EditPort = l[1];
  f.EditLogin = l[2];
  f.EditPassword = OpenPasswordLine(kPasswordLine, kPasswordName, keys, keys_loaded);
  f.EditAPN = l[4];
  f.EditSerial = l[5];
  f.EditLocal = l[6];
  f.EditGate = l[7];
  SplitIdent(l[8], f.EditId1, f.EditSid1);
  SplitIdent(l[9], f.EditId2, f.EditSid2);
  SplitIdent(l[10], f.EditId3, f.EditSid3);
  SplitIdent(l[11], f.EditId4, f.EditSid4);
  f.EditMAC = CheckedMac(l[kMacLine]);
  f.EditDOM = l[13];
  f.EditDNS1 = NameServer(l[14]);
  f.EditDNS2 = NameServer(l[15]);
  f.EditGPRSL = l[16];
  f.EditGPRSP = OpenPasswordLine(kGprsPasswordLine, kGprsPasswordName, keys, keys_loaded);
  f.EditDate = kDesignDate;  // line 18 is kept in the file but not applied
  f.ComboBox1Index = -1;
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
  const std::pair<const std::string*, const char*> plain_fields[] = {
      {&f.EditIP, "EditIP"},     {&f.EditPort, "EditPort"},   {&f.EditLogin, "EditLogin"},
      {&f.EditAPN, "EditAPN"},   {&f.EditSerial, "EditSerial"}, {&f.EditLocal, "EditLocal"},
      {&f.EditGate, "EditGate"}, {&f.EditId1, "EditId1"},     {&f.EditSid1, "EditSid1"},
      {&f.EditId2, "EditId2"},   {&f.EditSid2, "EditSid2"},   {&f.EditId3, "EditId3"},
      {&f.EditSid3, "EditSid3"}, {&f.EditId4, "EditId4"},     {&f.EditSid4, "EditSid4"},
      {&f.EditMAC, "EditMAC"},   {&f.EditDOM, "EditDOM"},     {&f.EditDNS1, "EditDNS1"},
      {&f.EditDNS2, "EditDNS2"}, {&f.EditGPRSL, "EditGPRSL"}, {&f.EditDate, "EditDate"}};
  for (const auto& [text, name] : plain_fields) RequireOneLine(*text, name);

  list_.clear();
  SettingsList lines;
  lines.reserve(kLineCount);
  lines.push_back(f.EditIP);
  lines.push_back(f.EditPort);
  lines.push_back(f.EditLogin);
  lines.push_back(PasswordLine(kPasswordLine, f.EditPassword, kPasswordName));
  lines.push_back(f.EditAPN);
  lines.push_back(f.EditSerial);
  lines.push_back(f.EditLocal);
  lines.push_back(f.EditGate);
  lines.push_back(f.EditId1 + ":" + f.EditSid1);
  lines.push_back(f.EditId2 + ":" + f.EditSid2);
  lines.push_back(f.EditId3 + ":" + f.EditSid3);
  lines.push_back(f.EditId4 + ":" + f.EditSid4);
  lines.push_back(f.EditMAC);
  lines.push_back(f.EditDOM);
  lines.push_back(f.EditDNS1);
  lines.push_back(f.EditDNS2);
  lines.push_back(f.EditGPRSL);
  lines.push_back(PasswordLine(kGprsPasswordLine, f.EditGPRSP, kGprsPasswordName));
  lines.push_back(f.EditDate);
  lines.push_back(std::to_string(f.ComboBox1Index));
  list_ = std::move(lines);

  Save(kFileName);
  // A value the user has replaced is no longer in the file to be kept.
  if (!f.EditPassword.empty()) unopened_[kPasswordLine].clear();
  if (!f.EditGPRSP.empty()) unopened_[kGprsPasswordLine].clear();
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
  AtomicWriteFile(dir_, name, JoinLines(list_), write_step_);
}

}  // namespace q7r4
