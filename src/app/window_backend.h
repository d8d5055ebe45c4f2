#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "exchange/exchange.h"
#include "serial/port_list.h"
#include "types/field_texts.h"
#include "types/local_time.h"

namespace q7r4 {

// What the window asks of the rest of the program: the settings file, the
// port list and the Read/Write exchange. The program hands in the real ones
// (MakeDefaultBackend), tests their own.
class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  // The field texts from "trovix1.ini", or the defaults, which it writes.
  // Throws when the defaults cannot be written.
  virtual FieldTexts ReadSettingsFile() = 0;
  // The serial ports present, sorted as the list shows them.
  virtual std::vector<PortEntry> EnumComPorts() = 0;
  // The entry that line 19 of the settings names among `portCount` entries,
  // or -1 for none.
  virtual int SelectedPortIndex(int portCount) const = 0;
  // Control names of the password fields ("EditGPRSP") whose stored line
  // could not be opened at start: the field shows empty, yet the device
  // still has a password that a Write would erase.
  virtual std::vector<std::string> UnopenedPasswordFields() const = 0;
  // One Read or Write click. A port failure comes with its advice.
  virtual ExchangeOutcome ButtonWriteClick(const FieldTexts& fields,
                                           std::string_view selectedEntryText, bool writeMode,
                                           const LocalDateTime& now) = 0;
};

}  // namespace q7r4
