#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "exchange/config_block.h"
#include "exchange/frame.h"
#include "serial/port_map.h"
#include "types/field_texts.h"
#include "types/link_error.h"
#include "types/local_time.h"

namespace q7r4 {

class SerialLink;
class SerialPort;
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

// The device line the exchange talks through: a serial port in the
// programs, a scripted fake in tests. The calls mean what the SerialPort
// calls mean; Open takes a COM number.
class DeviceLine {
 public:
  virtual ~DeviceLine() = default;
  virtual bool Open(int portNumber) = 0;
  virtual bool Write(const unsigned char* buffer, int count, int* transferred) = 0;
  virtual bool Read(unsigned char* buffer, int count, int* transferred) = 0;
  virtual bool Close() = 0;
  virtual LinkError LastError() const = 0;
};

// The window's serial link as a DeviceLine. The link stays the caller's.
class SerialLinkLine final : public DeviceLine {
 public:
  explicit SerialLinkLine(SerialLink& link) : link_(link) {}
  bool Open(int portNumber) override;
  bool Write(const unsigned char* buffer, int count, int* transferred) override;
  bool Read(unsigned char* buffer, int count, int* transferred) override;
  bool Close() override;
  LinkError LastError() const override;

 private:
  SerialLink& link_;
};

// A given SerialPort as a DeviceLine, COM numbers 1..4 mapped to devices by
// `map`. The port stays the caller's.
class SerialPortLine final : public DeviceLine {
 public:
  SerialPortLine(SerialPort& port, PortMap map);
  bool Open(int portNumber) override;
  bool Write(const unsigned char* buffer, int count, int* transferred) override;
  bool Read(unsigned char* buffer, int count, int* transferred) override;
  bool Close() override;
  LinkError LastError() const override;

 private:
  SerialPort& port_;
  PortMap map_;
};

// A given SerialPort as a DeviceLine on one device chosen by its path (a
// station's port): Open opens that device, whatever number it is given.
// The port stays the caller's.
class SerialPathLine final : public DeviceLine {
 public:
  SerialPathLine(SerialPort& port, std::string devicePath);
  bool Open(int portNumber) override;
  bool Write(const unsigned char* buffer, int count, int* transferred) override;
  bool Read(unsigned char* buffer, int count, int* transferred) override;
  bool Close() override;
  LinkError LastError() const override;

 private:
  SerialPort& port_;
  std::string path_;
};

// The port number of a port list entry: the digit at its fourth character
// ("COM3 ..."). 0 means no usable number. An entry with a second digit behind
// it (COM10 and above) would name another port by its first digit, so it
// gets 0 too. Of the others, only 1 to 4 open (OpenPortNumber).
int PortNumberOfEntry(std::string_view entry);

// The device part of a click, usable without the settings file: closes what
// the line holds, checks the port number (0 gives "Error: bad COMport!"),
// opens COM portNumber, sends the frame of `sealed`, reads the reply,
// compares the echoed seal and builds both status lines. The line stays
// open after a reply or a failed read, and is closed when the frame cannot
// be sent. `reply` is filled whenever a complete reply came.
ExchangeOutcome TalkToDevice(const SealedBlock& sealed, bool writeMode, int portNumber,
                             DeviceLine& line);

// One Read (writeMode false) or Write (writeMode true) click, from the field
// texts to the outcome: field checks, trace file "rrr.txt", settings save,
// then TalkToDevice with the port number of the selected entry.
ExchangeOutcome ButtonWriteClick(const FieldTexts& fields, std::string_view selectedEntryText,
                                 bool writeMode, const LocalDateTime& now, SettingsStore& settings,
                                 DeviceLine& line);

}  // namespace q7r4
