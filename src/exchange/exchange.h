#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "exchange/frame.h"
#include "types/field_texts.h"
#include "types/link_error.h"
#include "types/local_time.h"

namespace q7r4 {

class SettingsStore;

// What one Read or Write click leaves for the window to show. The window
// applies it as it stands and decodes nothing itself.
struct ExchangeOutcome {
  std::optional<std::string> labelInf;    // new text of LabelInf, if it changes
  std::optional<std::string> labelInf1;   // new text of LabelInf1 (only after a complete reply)
  std::optional<std::string> messageBox;  // text for a modal message box (MAC and file errors)
  std::string failedField;                // control name of the field whose check failed, or empty
  bool reachedPort = false;               // the click got as far as opening the port
  std::optional<LinkError> linkError;     // why the port step failed, for the user
  std::string advice;                     // the failure's cause and fix in plain words, or empty
  std::optional<ReplyFields> reply;       // the decoded reply, whenever a complete one came
};

// The device line the exchange talks through: the serial link in the program,
// a fake in tests.
class DeviceLine {
 public:
  virtual ~DeviceLine() = default;
  virtual bool Open(int portNumber) = 0;
  virtual bool Write(const unsigned char* buffer, int count, int* transferred) = 0;
  virtual bool Read(unsigned char* buffer, int count, int* transferred) = 0;
  virtual bool Close() = 0;
  virtual LinkError LastError() const = 0;
};

// The serial link (OpenPort, WritePort, ReadPort, ClosePort) as a DeviceLine.
DeviceLine& SerialDeviceLine();

// One Read (writeMode false) or Write (writeMode true) click, from the field
// texts to the outcome: field checks, frame, trace file "rrr.txt", settings
// save, port, reply and status lines.
ExchangeOutcome ButtonWriteClick(const FieldTexts& fields, std::string_view selectedEntryText,
                                 bool writeMode, const LocalDateTime& now, SettingsStore& settings,
                                 DeviceLine& line);

}  // namespace q7r4
