#pragma once

#include <string>

namespace q7r4 {

// The texts of the window's input fields, named by their controls, as
// single-byte (Windows-1252) strings exactly as the user typed them, and the
// selected entry of the port list. This is all the window hands to the core.
struct FieldTexts {
  std::string EditIP;
  std::string EditPort;
  std::string EditLogin;
  std::string EditPassword;
  std::string EditAPN;
  std::string EditGPRSL;
  std::string EditGPRSP;
  std::string EditSerial;
  std::string EditLocal;
  std::string EditGate;
  std::string EditMAC;
  std::string EditDOM;
  std::string EditDNS1;
  std::string EditDNS2;
  std::string EditDate;
  std::string EditId1, EditId2, EditId3, EditId4;
  std::string EditSid1, EditSid2, EditSid3, EditSid4;
  // Index of the selected entry of ComboBox1; below 0 when none is selected.
  int ComboBox1Index = -1;

  bool operator==(const FieldTexts&) const = default;
};

}  // namespace q7r4
