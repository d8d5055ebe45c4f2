#pragma once

// One device line opened by its path: a frame out, the reply in, the status
// lines. Each link owns its own serial port, so several run at once on
// different threads. Tests use a link over a scripted line.

#include <memory>
#include <optional>
#include <string>

#include "doctor/connection_doctor.h"
#include "exchange/config_block.h"
#include "exchange/frame.h"
#include "types/link_error.h"

namespace q7r4 {
class DeviceLine;
}

namespace q7r4::engine {

// What one Read or Write came to.
struct ExchangeResult {
  // The failure or outcome in one line, without the device's identity
  // ("Error CRC", "Error: device not answered!", "Write OK").
  std::string result;
  std::string line1;                   // the first status line as the window shows it
  std::optional<std::string> line2;    // the second status line, after a complete reply
  std::optional<ReplyFields> reply;    // the decoded reply, whenever a complete one came
  bool ok = false;                     // "Read OK" / "Write OK": the seal was echoed
  std::optional<LinkError> linkError;  // set when the port step failed
  double ms = 0;                       // from opening the port to the end of the reply
};

class DeviceLink {
 public:
  virtual ~DeviceLink() = default;

  virtual const std::string& DevicePath() const = 0;

  // Opens the device if need be, sends the frame of `sealed`, reads the
  // reply and builds the status lines. The line stays open until the next
  // exchange or Close.
  virtual ExchangeResult Exchange(const SealedBlock& sealed, bool writeMode) = 0;

  // Opens the line if need be and drops whatever arrives until it has been
  // quiet for `quietMs` (at most `maxMs` in all): a late reply to a frame
  // sent before would otherwise be taken for the answer to the next one.
  virtual void DiscardUntilQuiet(int quietMs, int maxMs) = 0;

  virtual void Close() = 0;

  // False while the device path does not exist (an adapter pulled out).
  virtual bool Present() const = 0;
};

// A serial port opened by `devicePath` at 115200 baud.
std::unique_ptr<DeviceLink> OpenSerialLink(std::string devicePath);

// A link over a given line (a scripted one in tests); the line stays the
// caller's.
std::unique_ptr<DeviceLink> LinkOverLine(DeviceLine& line, std::string devicePath);

// The connection doctor's cause of a link failure, in one paragraph.
std::string CauseOf(const LinkError& error, FrontEnd frontEnd = FrontEnd::Ctl);

}  // namespace q7r4::engine
