#pragma once

#include <array>
#include <string>
#include <string_view>

#include "types/field_texts.h"

namespace q7r4 {

// Where a field's text sits on its line of the settings file "trovix1.ini".
enum class LinePart {
  Whole,        // the whole line
  BeforeColon,  // an identifier line "<Id>:<Sid>": the part before the colon
  AfterColon,   // ... the part after it
};

// One input field of the window: the one place that names it for the core,
// the settings file, the window and q7r4ctl.
struct FieldInfo {
  std::string FieldTexts::*member;  // its text in FieldTexts
  std::string_view controlName;     // the window control's object name, "EditIP"
  int settingsLine;                 // its line of the settings file (from 0)
  LinePart part;
  std::string_view label;        // what a person calls it, "Server IP"
  std::string_view commandName;  // q7r4ctl's name for --set and plan columns; empty: none
  bool secret;                   // a password: masked, protected, never printed
};

// Every field, in the order of the settings file's lines. Line 19 holds the
// port list index (FieldTexts::ComboBox1Index), which is not a text field.
inline constexpr std::array<FieldInfo, 23> kFieldTable = {{
    {&FieldTexts::EditIP, "EditIP", 0, LinePart::Whole, "Server IP", "server-ip", false},
    {&FieldTexts::EditPort, "EditPort", 1, LinePart::Whole, "Server port", "server-port", false},
    {&FieldTexts::EditLogin, "EditLogin", 2, LinePart::Whole, "Login", "login", false},
    {&FieldTexts::EditPassword, "EditPassword", 3, LinePart::Whole, "Password", "password", true},
    {&FieldTexts::EditAPN, "EditAPN", 4, LinePart::Whole, "Gprs APN", "apn", false},
    {&FieldTexts::EditSerial, "EditSerial", 5, LinePart::Whole, "Serial", "serial", false},
    {&FieldTexts::EditLocal, "EditLocal", 6, LinePart::Whole, "Local IP", "local-ip", false},
    {&FieldTexts::EditGate, "EditGate", 7, LinePart::Whole, "Gate IP", "gateway", false},
    {&FieldTexts::EditId1, "EditId1", 8, LinePart::BeforeColon, "Id1", "", false},
    {&FieldTexts::EditSid1, "EditSid1", 8, LinePart::AfterColon, "Sid1", "", false},
    {&FieldTexts::EditId2, "EditId2", 9, LinePart::BeforeColon, "Id2", "", false},
    {&FieldTexts::EditSid2, "EditSid2", 9, LinePart::AfterColon, "Sid2", "", false},
    {&FieldTexts::EditId3, "EditId3", 10, LinePart::BeforeColon, "Id3", "", false},
    {&FieldTexts::EditSid3, "EditSid3", 10, LinePart::AfterColon, "Sid3", "", false},
    {&FieldTexts::EditId4, "EditId4", 11, LinePart::BeforeColon, "Id4", "", false},
    {&FieldTexts::EditSid4, "EditSid4", 11, LinePart::AfterColon, "Sid4", "", false},
    {&FieldTexts::EditMAC, "EditMAC", 12, LinePart::Whole, "MAC", "mac", false},
    {&FieldTexts::EditDOM, "EditDOM", 13, LinePart::Whole, "Domain", "domain", false},
    {&FieldTexts::EditDNS1, "EditDNS1", 14, LinePart::Whole, "DNS1", "dns1", false},
    {&FieldTexts::EditDNS2, "EditDNS2", 15, LinePart::Whole, "DNS2", "dns2", false},
    {&FieldTexts::EditGPRSL, "EditGPRSL", 16, LinePart::Whole, "GprsLogin", "gprs-login", false},
    {&FieldTexts::EditGPRSP, "EditGPRSP", 17, LinePart::Whole, "GprsPassw", "gprs-password", true},
    {&FieldTexts::EditDate, "EditDate", 18, LinePart::Whole, "Date", "", false},
}};

// The line of the settings file that keeps the port list index.
inline constexpr int kPortIndexLine = 19;

// The entry of `controlName` ("EditMAC"), or nullptr.
constexpr const FieldInfo* FindFieldByControl(std::string_view controlName) {
  for (const FieldInfo& f : kFieldTable)
    if (f.controlName == controlName) return &f;
  return nullptr;
}

// The entry of the text `member` (&FieldTexts::EditMAC), or nullptr.
inline const FieldInfo* FindFieldByMember(std::string FieldTexts::*member) {
  for (const FieldInfo& f : kFieldTable)
    if (f.member == member) return &f;
  return nullptr;
}

}  // namespace q7r4
