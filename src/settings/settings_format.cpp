/*
 * Maps the window's field texts to the 20 settings lines and back, driven by kFieldTable: each
 * entry names a member, its line and which part of that line it fills. Writing checks every field
 * before building any line. Reading splits the identifier lines, then puts fixed fallbacks in
 * place of an invalid MAC and of empty name servers.
 */
#include "settings/settings_format.h"

#include <stdexcept>
#include <string>

#include "types/field_table.h"
#include "types/text_to_int.h"

namespace q7r4 {
namespace {

constexpr const char* kNoAddress = "255.255.255.255";
constexpr const char* kNoMac = "FFFFFFFFFFFF";
constexpr const char* kNoId = "000000";
constexpr const char* kNoSid = "9999";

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
  // The Id is the first 6 characters and the Sid up to 5 from index 7: "025100:10100" gives
  // "025100" and "10100".
  return part == LinePart::BeforeColon ? line.substr(0, 6) : line.substr(7, 5);
}

void RequireOneLine(const std::string& text, std::string_view field) {
  if (text.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
    throw std::invalid_argument("The settings file cannot keep " + std::string(field) +
                                ": it holds a line break or a zero byte");
  }
}

}  // namespace

SettingsList SettingsLinesOf(const FieldTexts& f) {
  // Every field is checked before any line is built, so a refused text leaves nothing half-made.
  for (const FieldInfo& field : kFieldTable) RequireOneLine(f.*field.member, field.controlName);
  SettingsList lines(kSettingsLineCount);
  for (const FieldInfo& field : kFieldTable) {
    std::string& line = lines[static_cast<std::size_t>(field.settingsLine)];
    const std::string& text = f.*field.member;
    switch (field.part) {
      case LinePart::Whole:
        line = text;
        break;
      case LinePart::BeforeColon:
        // The Id is inserted at the front and the Sid appended, so "025100" and "10100" give
        // "025100:10100" in whichever order the table lists them.
        line.insert(0, text + ":");
        break;
      case LinePart::AfterColon:
        line += text;
        break;
    }
  }
  // Written last, so it replaces whatever the table put on the port line.
  lines[kPortIndexLine] = std::to_string(f.ComboBox1Index);
  return lines;
}

FieldTexts FieldsOfSettingsLines(const SettingsList& lines) {
  FieldTexts f;
  for (const FieldInfo& field : kFieldTable) {
    const auto index = static_cast<std::size_t>(field.settingsLine);
    // A missing line reads as empty, which IdentPart turns into 000000 and 9999.
    const std::string line = index < lines.size() ? lines[index] : std::string();
    f.*field.member = field.part == LinePart::Whole ? line : IdentPart(line, field.part);
  }
  f.EditMAC = CheckedMac(f.EditMAC);
  f.EditDNS1 = NameServer(f.EditDNS1);
  f.EditDNS2 = NameServer(f.EditDNS2);
  f.EditDate = kSettingsDesignDate;  // line 18 is kept in the file but not applied
  f.ComboBox1Index = -1;
  return f;
}

SettingsList SettingsLinesOfBytes(std::string_view bytes) {
  SettingsList lines = SplitLines(bytes);
  // Pads with empty lines, or drops the lines past the 20th.
  lines.resize(kSettingsLineCount);
  return lines;
}

int SelectedPortOfLines(const SettingsList& lines, int portCount) {
  const auto line = static_cast<std::size_t>(kPortIndexLine);
  if (portCount <= 0 || lines.size() <= line) return -1;
  const std::int32_t index = TextToInt(lines[line], -1);
  // With portCount 3, "2" selects entry 2, while "3" or "-1" give -1.
  return index >= 0 && index < portCount ? index : -1;
}

SettingsList DefaultSettingsLines() {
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
          kSettingsDesignDate,
          "0"};
}

}  // namespace q7r4
