#include "ctl/device_link.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

#include "doctor/connection_doctor.h"
#include "exchange/exchange.h"
#include "serial/port_map.h"
#include "serial/serial_port.h"

namespace q7r4::ctl {

// One SerialPort of its own, seen by the exchange as COM1 of a port list
// that holds only this device.
class PortLink::Line {
 public:
  explicit Line(const std::string& path)
      : line_(port_, PortMap(std::vector<PortEntry>{{"COM1", 1, path, {}, {}, {}}})) {}
  DeviceLine& line() { return line_; }
  SerialPort& port() { return port_; }

 private:
  // Declared before line_ so it is built first and destroyed last: line_ is constructed on it.
  SerialPort port_;
  SerialPortLine line_;
};

// path_ is declared before line_, so it already holds the moved path when Line reads it.
// devicePath itself is empty by then.
PortLink::PortLink(std::string devicePath)
    : path_(std::move(devicePath)), line_(std::make_unique<Line>(path_)) {}

PortLink::~PortLink() = default;

void PortLink::Close() { line_->line().Close(); }

// The deadline is checked only between polls, so the total time can exceed maxMs by up to one
// quietMs. With quietMs 50 and no data, it returns after about 50 ms.
void PortLink::Settle(int quietMs, int maxMs) {
  SerialPort& port = line_->port();
  if (!port.IsOpen() && !port.Open(path_)) return;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(maxMs);
  unsigned char drop[256];
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{port.Handle(), POLLIN, 0};
    const int rc = ::poll(&p, 1, quietMs);
    if (rc == 0) return;  // quiet long enough
    if (rc < 0 && errno != EINTR) return;
    // Stops when a read yields nothing and the device reports a hangup. Otherwise each wakeup
    // discards up to 256 bytes.
    if (rc > 0 && ::read(port.Handle(), drop, sizeof drop) <= 0 && (p.revents & POLLHUP)) return;
  }
}

ExchangeResult PortLink::Exchange(const SealedBlock& sealed, bool writeMode) {
  const auto start = std::chrono::steady_clock::now();
  const ExchangeOutcome out = TalkToDevice(sealed, writeMode, 1, line_->line());
  ExchangeResult r;
  r.line1 = out.labelInf.value_or("");
  r.line2 = out.labelInf1;
  r.reply = out.reply;
  // A complete reply counts as OK only if it echoes this frame's seal CRC. A reply to some other
  // frame fills reply but leaves ok false.
  r.ok = out.reply && out.reply->CrcEcho == sealed.SealCrc;
  r.linkError = out.linkError;
  r.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return r;
}

std::string CauseOf(const LinkError& error) {
  std::string advice = AdviceFor(error, FrontEnd::Ctl);
  // Falls back to the system's message when the doctor has no advice. The result is empty when
  // both are.
  if (advice.empty() && !error.systemMessage.empty()) advice = error.systemMessage;
  return advice;
}

}  // namespace q7r4::ctl
