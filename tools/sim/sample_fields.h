#pragma once

// A complete, valid set of field texts for talking to q7r4-sim from tests and
// benchmarks: every field passes its check, with a GPRS login "gprs" and
// password "gpass" and the serial number 258.

#include "types/field_texts.h"

namespace q7r4::sim {

inline FieldTexts SampleFieldTexts() {
  FieldTexts f;
  f.EditIP = "192.168.1.10";
  f.EditPort = "8080";
  f.EditLogin = "admin";
  f.EditPassword = "secret";
  f.EditAPN = "internet";
  f.EditGPRSL = "gprs";
  f.EditGPRSP = "gpass";
  f.EditSerial = "258";
  f.EditLocal = "10.0.0.5";
  f.EditGate = "10.0.0.1";
  f.EditMAC = "001122334455";
  f.EditDOM = "device.example.net";
  f.EditDNS1 = "1.1.1.1";
  f.EditDNS2 = "8.8.8.8";
  f.EditDate = "01.06.09";
  f.EditId1 = "025100";
  f.EditSid1 = "10100";
  f.EditId2 = "020910";
  f.EditSid2 = "10100";
  f.EditId3 = "000000";
  f.EditSid3 = "10101";
  f.EditId4 = "FFFFFF";
  f.EditSid4 = "10102";
  f.ComboBox1Index = 0;
  return f;
}

}  // namespace q7r4::sim
