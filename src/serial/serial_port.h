#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "types/link_error.h"
#include "types/unique_fd.h"

namespace q7r4 {

// The clock and the wait a SerialPort's transfers run on. The program uses
// the system's monotonic clock and ppoll (LinkClock::System()); tests hand
// in a clock that moves only when the port waits, so the time limits are
// checked without sleeping.
struct LinkClock {
  using TimePoint = std::chrono::steady_clock::time_point;

  // The time now; never goes back.
  std::function<TimePoint()> now;
  // Waits until `fd` reports one of `events` or `deadline` passes. Returns
  // the events seen, 0 when the deadline passed first, -1 with errno set
  // when the wait itself failed.
  std::function<int(int fd, short events, TimePoint deadline)> waitUntil;

  static LinkClock System();
};

// One serial port, opened by device path with the device's fixed line
// settings: 115200 baud, 8 data bits, no parity, one stop bit, raw, no
// hardware or XON/XOFF flow control, DTR and RTS held off. Several ports can
// be open at once, each on its own device and with its own last error.
//
// Every call reports success as a boolean and shows nothing; LastError()
// keeps the reason of the latest failure. No call throws, none allocates per
// byte. One port is meant to be used from one thread at a time.
//
// Exclusive use: the device is locked with flock (which also keeps out root
// and a second copy of the tool) and marked TIOCEXCL. The mark belongs to
// the terminal, not to the descriptor; Close() clears it, and
// InstallExclusiveReleaseOnExit() (serial/exclusive_release.h) clears it for
// every open port when the program ends.
//
// Time limits (serial/read_timer.h):
//   read  total = kReadConstantMs + count * kReadPerByteMs from the start,
//               and once a byte has arrived the read also ends when more
//               than kReadGapMs pass without another;
//   write total = kWriteTotalMs from the start, whatever the length.
class SerialPort {
 public:
  SerialPort();
  explicit SerialPort(LinkClock clock);
  ~SerialPort();  // closes the port as Close() does
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens `devicePath` and applies the line settings. True when the port is
  // open and fully configured. A failure after the device was opened (a
  // refused line setting, a device that is no terminal) returns false and
  // leaves the port open; Close() releases it. A device that another program
  // holds returns false and leaves the port closed. When a port is open
  // already, the settings are applied to it again and `devicePath` is not
  // looked at.
  bool Open(const std::string& devicePath);

  // Sends count bytes. True only when all of them were taken within the
  // write limit. `transferred` (may be null) gets the number taken, but only
  // when a transfer was attempted: with no buffer or no open port it is left
  // alone.
  bool Write(const void* buffer, int count, int* transferred);

  // Receives up to count bytes. True only when exactly count bytes arrived.
  // `transferred` as for Write. A device that hangs up ends the read at once
  // with what arrived so far.
  bool Read(void* buffer, int count, int* transferred);

  // Closes the port; afterwards it is closed whatever the result. True when
  // the system closed the descriptor; with no port open, false and nothing
  // happens.
  bool Close();

  // Drops whatever the open port receives until it has been quiet for
  // `quietMs`, at most `maxMs` in all: a late reply to a frame sent before
  // would otherwise be taken for the answer to the next one. True when the
  // line fell quiet; false when the port is closed, the device hung up or
  // bytes kept coming for `maxMs`.
  bool DiscardUntilQuiet(int quietMs, int maxMs);

  bool IsOpen() const { return fd_.valid(); }
  // The open port's descriptor, -1 when closed.
  int Handle() const { return fd_.get(); }
  // The device of the latest Open, also after it failed.
  const std::string& DevicePath() const { return devicePath_; }
  // Why the latest Open, Write, Read or Close failed; cause None after one
  // that succeeded.
  const LinkError& LastError() const { return lastError_; }

  // Notes a failure that happened before the port was asked to open (a port
  // number nothing stands for), so that LastError() explains it. The port
  // itself is left as it is.
  void RecordRefusal(LinkError::Cause cause, const std::string& devicePath, const char* why);

  // The call of the port that failed (defined with the implementation).
  enum class Step;

 private:
  void RecordFailure(Step step, int err, const char* detail = nullptr);
  void RecordSuccess();
  bool DropModemLines();
  bool Configure();
  bool TransferCanStart(Step step, const void* buffer, int count);
  bool FinishTransfer(Step step, long moved, int count, int failure, const char* timeoutText,
                      int* transferred);
  // Read and Write call it after a transfer that failed or moved nothing.
  void ClearPortErrors();

  // Line errors the driver counted, where it keeps count (real UARTs and
  // most USB adapters; not pseudo-terminals).
  struct LineErrorCounts {
    bool available = false;
    long frame = 0;
    long parity = 0;
    long overrun = 0;
    long bufferOverrun = 0;
    long brk = 0;
  };
  LineErrorCounts ReadLineErrorCounts() const;

  LinkClock clock_;
  UniqueFd fd_;
  bool isPseudoTerminal_ = false;
  int noTerminalErrno_ = 0;  // what TIOCEXCL answered a device that is no terminal
  std::string devicePath_;
  LinkError lastError_;
  LineErrorCounts countsAtOpen_;
};

}  // namespace q7r4
