#include "serial/serial_port.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "serial/exclusive_release.h"
#include "serial/read_timer.h"

namespace q7r4 {

// The call of the port that failed; it decides, with errno, what the user is told.
enum class SerialPort::Step {
  Refused,
  Open,
  Lock,
  Exclusive,
  ModemLines,
  GetSettings,
  SetSettings,
  ReadBack,
  Flush,
  NoPort,
  Write,
  Read,
  Close,
};

namespace {

using Step = SerialPort::Step;
using TimePoint = LinkClock::TimePoint;

const char* StepName(Step step) {
  switch (step) {
    case Step::Refused:
      return "port number";
    case Step::Open:
      return "open";
    case Step::Lock:
      return "flock";
    case Step::Exclusive:
      return "TIOCEXCL";
    case Step::ModemLines:
      return "TIOCMBIC";
    case Step::GetSettings:
      return "tcgetattr";
    case Step::SetSettings:
      return "tcsetattr";
    case Step::ReadBack:
      return "tcgetattr (read back)";
    case Step::Flush:
      return "tcflush";
    case Step::NoPort:
      return "no port open";
    case Step::Write:
      return "write";
    case Step::Read:
      return "read";
    case Step::Close:
      return "close";
  }
  return "?";
}

// Marks the end of a transfer without an errno of its own.
constexpr int kTimedOut = -1;  // the port's own time limit passed
constexpr int kHungUp = -2;    // the device hung up (read() == 0, POLLHUP)

// A terminal ioctl that a device which is no terminal refuses.
bool NoTerminalAnswer(int err) { return err == ENOTTY || err == EINVAL; }

LinkError::Cause CauseOf(Step step, int err) {
  using Cause = LinkError::Cause;
  switch (step) {
    case Step::Refused:
      return Cause::BadPortNumber;
    case Step::Open:
    case Step::Lock:
    case Step::Exclusive:
      switch (err) {
        case ENOENT:
        case ENODEV:
        case ENXIO:
          return Cause::NoSuchDevice;
        case EACCES:
        case EPERM:
          return Cause::PermissionDenied;
        case EWOULDBLOCK:
          return Cause::HeldByLock;
        case EBUSY:
          return Cause::Busy;
        case EISDIR:  // a folder in the port list
          return Cause::NotATerminal;
        default:
          break;
      }
      return step == Step::Exclusive && NoTerminalAnswer(err) ? Cause::NotATerminal : Cause::Other;
    case Step::GetSettings:
      return NoTerminalAnswer(err) ? Cause::NotATerminal : Cause::SettingFailed;
    case Step::ModemLines:
    case Step::SetSettings:
    case Step::ReadBack:
    case Step::Flush:
      return Cause::SettingFailed;
    case Step::Write:
    case Step::Read:
      switch (err) {
        case kTimedOut:
          return Cause::Timeout;
        case kHungUp:
        case EIO:
        case ENXIO:
        case ENODEV:
        case EPIPE:
          return Cause::DeviceGone;
        default:
          return Cause::Other;
      }
    case Step::NoPort:
    case Step::Close:
      return Cause::Other;
  }
  return Cause::Other;
}

// Unix98 pty slaves (majors 136..143) and the old BSD-style ones (major 3).
bool IsPseudoTerminal(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned int m = major(st.st_rdev);
  return (m >= 136 && m <= 143) || m == 3;
}

int RetryTcsetattr(int fd, const termios& t) {
  int rc;
  do {
    rc = ::tcsetattr(fd, TCSANOW, &t);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

// True when the port holds the settings we asked for. Linux reports success
// from tcsetattr when any part of them applied, so each one is checked.
bool SettingsHeld(const termios& want, const termios& got) {
  constexpr tcflag_t cMask = CSIZE | PARENB | CSTOPB | CRTSCTS | CLOCAL | CREAD;
  constexpr tcflag_t iMask =
      IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK | BRKINT;
  constexpr tcflag_t lMask = ICANON | ECHO | ECHONL | ISIG | IEXTEN;
  return (got.c_cflag & cMask) == (want.c_cflag & cMask) &&
         (got.c_iflag & iMask) == (want.c_iflag & iMask) &&
         (got.c_oflag & OPOST) == (want.c_oflag & OPOST) &&
         (got.c_lflag & lMask) == (want.c_lflag & lMask) &&
         ::cfgetispeed(&got) == ::cfgetispeed(&want) &&
         ::cfgetospeed(&got) == ::cfgetospeed(&want) && got.c_cc[VMIN] == want.c_cc[VMIN] &&
         got.c_cc[VTIME] == want.c_cc[VTIME];
}

// The system's wait: ppoll against the monotonic clock. EINTR is retried
// against the same deadline.
int SystemWaitUntil(int fd, short events, TimePoint deadline) {
  for (;;) {
    const TimePoint now = std::chrono::steady_clock::now();
    if (now >= deadline) return 0;
    const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - now).count();
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(left / 1'000'000'000);
    ts.tv_nsec = static_cast<long>(left % 1'000'000'000);
    pollfd p{fd, events, 0};
    const int rc = ::ppoll(&p, 1, &ts, nullptr);
    if (rc > 0) return p.revents;
    if (rc < 0 && errno != EINTR) return -1;
  }
}

}  // namespace

LinkClock LinkClock::System() {
  return LinkClock{[] { return std::chrono::steady_clock::now(); }, SystemWaitUntil};
}

SerialPort::SerialPort() : SerialPort(LinkClock::System()) {}

SerialPort::SerialPort(LinkClock clock) : clock_(std::move(clock)) {}

SerialPort::~SerialPort() { Close(); }

// The one place that turns a failing step and its errno into the reason the
// port keeps for the user.
void SerialPort::RecordFailure(Step step, int err, const char* detail) {
  lastError_.cause = CauseOf(step, err);
  lastError_.sysErrno = err > 0 ? err : 0;
  if (detail != nullptr) {
    lastError_.systemMessage = detail;
  } else if (err > 0) {
    lastError_.systemMessage = std::strerror(err);
  } else {
    lastError_.systemMessage.clear();
  }
  lastError_.devicePath = devicePath_;
  lastError_.step = StepName(step);
  lastError_.bytesMoved = 0;
}

void SerialPort::RecordSuccess() {
  lastError_.cause = LinkError::Cause::None;
  lastError_.sysErrno = 0;
  lastError_.systemMessage.clear();
  lastError_.step.clear();
  lastError_.devicePath = devicePath_;
  lastError_.bytesMoved = 0;
}

void SerialPort::RecordRefusal(LinkError::Cause cause, const std::string& devicePath,
                               const char* why) {
  RecordFailure(Step::Refused, 0, why);
  lastError_.cause = cause;
  lastError_.devicePath = devicePath;
}

// DTR and RTS off. A pseudo-terminal has no modem lines and answers ENOTTY;
// a real port that refuses is a failure.
bool SerialPort::DropModemLines() {
  int lines = TIOCM_DTR | TIOCM_RTS;
  if (::ioctl(fd_.get(), TIOCMBIC, &lines) == 0) return true;
  const int err = errno;
  if (err == ENOTTY && isPseudoTerminal_) return true;
  RecordFailure(Step::ModemLines, err);
  return false;
}

// Applies the device's line settings to the open port. The kernel's tty
// queues (4096 bytes each way) already hold a whole frame and reply.
bool SerialPort::Configure() {
  const int fd = fd_.get();
  if (noTerminalErrno_ != 0) {
    // Opened, but it is no terminal (a plain file, a FIFO, /dev/urandom):
    // no line setting can apply.
    RecordFailure(Step::Exclusive, noTerminalErrno_);
    lastError_.systemMessage = "not a serial port (" + lastError_.systemMessage + ")";
    return false;
  }
  if (!DropModemLines()) return false;

  termios t{};
  if (::tcgetattr(fd, &t) != 0) {
    RecordFailure(Step::GetSettings, errno);
    return false;
  }
  // A raw channel: no echo, no line editing, no character translation.
  ::cfmakeraw(&t);
  t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  t.c_cflag |= CS8 | CLOCAL | CREAD;
  t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
  // Reads never block in the driver: all waiting is done with poll.
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  if (::cfsetispeed(&t, B115200) != 0 || ::cfsetospeed(&t, B115200) != 0) {
    RecordFailure(Step::SetSettings, errno);
    return false;
  }
  if (RetryTcsetattr(fd, t) != 0) {
    RecordFailure(Step::SetSettings, errno);
    return false;
  }
  termios back{};
  if (::tcgetattr(fd, &back) != 0) {
    RecordFailure(Step::ReadBack, errno);
    return false;
  }
  if (!SettingsHeld(t, back)) {
    RecordFailure(Step::ReadBack, 0, "the port did not take all line settings");
    return false;
  }
  // The kernel raises DTR and RTS again on a speed change.
  if (!DropModemLines()) return false;
  // Stale bytes from before this open belong to no exchange of ours.
  if (::tcflush(fd, TCIOFLUSH) != 0) {
    RecordFailure(Step::Flush, errno);
    return false;
  }
  countsAtOpen_ = ReadLineErrorCounts();
  RecordSuccess();
  return true;
}

bool SerialPort::Open(const std::string& devicePath) {
  if (!fd_.valid()) {
    devicePath_ = devicePath;
    UniqueFd fd(::open(devicePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) {
      RecordFailure(Step::Open, errno);
      return false;
    }
    // Exclusive use: the lock also keeps out root and a second copy of the
    // tool, which TIOCEXCL lets through.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      RecordFailure(Step::Lock, errno);
      return false;
    }
    // Something that is no terminal at all answers ENOTTY (or EINVAL, as
    // /dev/urandom does); it stays open and the settings step reports it.
    noTerminalErrno_ = 0;
    if (::ioctl(fd.get(), TIOCEXCL) != 0) {
      const int err = errno;
      if (!NoTerminalAnswer(err)) {
        RecordFailure(Step::Exclusive, err);
        return false;
      }
      noTerminalErrno_ = err;
    }
    isPseudoTerminal_ = IsPseudoTerminal(fd.get());
    fd_ = std::move(fd);
    if (noTerminalErrno_ == 0) NoteExclusive(fd_.get());
  }
  return Configure();
}

// Rule 1 and 2 of both transfers: a buffer and an open port, or false at
// once with `transferred` untouched.
bool SerialPort::TransferCanStart(Step step, const void* buffer, int count) {
  if (buffer == nullptr || count < 0) {
    RecordFailure(step, EINVAL, "no buffer given");
    return false;
  }
  if (!fd_.valid()) {
    RecordFailure(Step::NoPort, EBADF, "no port is open");
    return false;
  }
  return true;
}

// The end of both transfers: reports `moved`, keeps the reason of a failure
// (`timeoutText` when the limit ended it), and clears the port's errors after
// a transfer that moved nothing.
bool SerialPort::FinishTransfer(Step step, long moved, int count, int failure,
                                const char* timeoutText, int* transferred) {
  if (transferred != nullptr) *transferred = static_cast<int>(moved);
  if (moved == count && count > 0) {
    RecordSuccess();
    return true;
  }
  if (count == 0) {
    RecordFailure(step, 0, "nothing to transfer");
  } else if (failure == kTimedOut) {
    RecordFailure(step, kTimedOut, timeoutText);
  } else {
    RecordFailure(step, failure, failure == kHungUp ? "the device hung up" : nullptr);
  }
  lastError_.bytesMoved = moved;
  if (moved == 0) ClearPortErrors();
  return false;
}

bool SerialPort::Write(const void* buffer, int count, int* transferred) {
  if (!TransferCanStart(Step::Write, buffer, count)) return false;
  const int fd = fd_.get();
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  const TimePoint deadline = clock_.now() + std::chrono::milliseconds(kWriteTotalMs);
  long done = 0;
  int failure = 0;
  while (done < count) {
    const ssize_t n = ::write(fd, bytes + done, static_cast<size_t>(count - done));
    if (n > 0) {
      done += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      failure = errno;
      break;
    }
    // The driver's queue is full: wait for room, but never with tcdrain,
    // which has no time limit.
    const int revents = clock_.waitUntil(fd, POLLOUT, deadline);
    if (revents < 0) {
      failure = errno;
      break;
    }
    if (revents == 0) {
      failure = kTimedOut;
      break;
    }
    if ((revents & POLLOUT) == 0) {
      failure = (revents & POLLHUP) ? kHungUp : EIO;
      break;
    }
  }
  char text[96] = "";
  if (failure == kTimedOut) {
    std::snprintf(text, sizeof text, "the port took %ld of %d bytes within %lld ms", done, count,
                  static_cast<long long>(kWriteTotalMs));
  }
  return FinishTransfer(Step::Write, done, count, failure, text, transferred);
}

bool SerialPort::Read(void* buffer, int count, int* transferred) {
  if (!TransferCanStart(Step::Read, buffer, count)) return false;
  const int fd = fd_.get();
  auto* bytes = static_cast<unsigned char*>(buffer);
  ReadTimer timer(clock_.now(), count);
  long got = 0;
  int failure = 0;
  // With VMIN = VTIME = 0 a read of an empty queue returns 0, so 0 means a
  // hang-up only right after poll reported the port readable.
  bool pollSaidReadable = false;
  while (got < count) {
    const ssize_t n = ::read(fd, bytes + got, static_cast<size_t>(count - got));
    if (n > 0) {
      got += n;
      timer.BytesArrived(clock_.now());
      pollSaidReadable = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      failure = errno;
      break;
    }
    if (pollSaidReadable) {
      // Readable, yet nothing to read: the device hung up (an adapter pulled out).
      failure = kHungUp;
      break;
    }
    const int revents = clock_.waitUntil(fd, POLLIN, timer.End());
    if (revents < 0) {
      failure = errno;
      break;
    }
    if (revents == 0) {
      failure = kTimedOut;
      break;
    }
    // Bytes may still wait behind a hang-up; the next read takes them.
    pollSaidReadable = true;
  }
  char text[96] = "";
  if (failure == kTimedOut && got == 0) {
    std::snprintf(text, sizeof text, "no byte arrived within %lld ms",
                  static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             ReadTimer::TotalLimit(count))
                                             .count()));
  } else if (failure == kTimedOut) {
    std::snprintf(text, sizeof text, "%ld of %d bytes arrived, then the line fell silent", got,
                  count);
  }
  return FinishTransfer(Step::Read, got, count, failure, text, transferred);
}

bool SerialPort::DiscardUntilQuiet(int quietMs, int maxMs) {
  if (!fd_.valid()) return false;
  const int fd = fd_.get();
  const LinkClock::TimePoint end = clock_.now() + std::chrono::milliseconds(maxMs);
  unsigned char drop[256];
  // As in Read: nothing to read right after poll said readable is a hang-up.
  bool pollSaidReadable = false;
  while (clock_.now() < end) {
    const ssize_t n = ::read(fd, drop, sizeof drop);
    if (n > 0) {
      pollSaidReadable = false;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if ((n < 0 && errno != EAGAIN) || pollSaidReadable) return false;
    const LinkClock::TimePoint quietEnd = clock_.now() + std::chrono::milliseconds(quietMs);
    const int revents = clock_.waitUntil(fd, POLLIN, std::min(quietEnd, end));
    if (revents == 0) return clock_.now() >= quietEnd;  // quiet long enough
    if (revents < 0) return false;
    pollSaidReadable = true;
  }
  return false;
}

bool SerialPort::Close() {
  if (!fd_.valid()) return false;
  const int fd = fd_.release();
  ForgetExclusive(fd);
  // Bytes still queued would make close() wait for the driver's closing
  // wait (up to 30 s) on a line nobody drains.
  int queued = 0;
  if (::ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0) ::tcflush(fd, TCOFLUSH);
  // The exclusive flag belongs to the tty, not to this descriptor, and would
  // outlive it while another descriptor keeps the tty open.
  ::ioctl(fd, TIOCNXCL);
  // On Linux the descriptor is gone after close() even when it reports EINTR.
  if (::close(fd) != 0 && errno != EINTR) {
    RecordFailure(Step::Close, errno);
    return false;
  }
  RecordSuccess();
  return true;
}

SerialPort::LineErrorCounts SerialPort::ReadLineErrorCounts() const {
  LineErrorCounts counts;
  serial_icounter_struct c{};
  if (!fd_.valid() || ::ioctl(fd_.get(), TIOCGICOUNT, &c) != 0) return counts;
  counts.available = true;
  counts.frame = c.frame;
  counts.parity = c.parity;
  counts.overrun = c.overrun;
  counts.bufferOverrun = c.buf_overrun;
  counts.brk = c.brk;
  return counts;
}

// After a transfer that failed or moved nothing. A Linux terminal keeps no
// sticky error state that stops transfers (the port does not abort on line
// errors), so there is nothing to reset and no received byte is discarded.
// What the driver can tell is how many line errors it counted since the
// port was opened; where it keeps count and saw any, they are added to the
// reason of the failure, as they point at a wrong speed or a noisy line.
void SerialPort::ClearPortErrors() {
  const LineErrorCounts now = ReadLineErrorCounts();
  if (!now.available || !countsAtOpen_.available) return;
  const long frame = now.frame - countsAtOpen_.frame;
  const long parity = now.parity - countsAtOpen_.parity;
  const long overrun =
      (now.overrun - countsAtOpen_.overrun) + (now.bufferOverrun - countsAtOpen_.bufferOverrun);
  const long brk = now.brk - countsAtOpen_.brk;
  if (frame <= 0 && parity <= 0 && overrun <= 0 && brk <= 0) return;
  char text[160];
  std::snprintf(text, sizeof text,
                "; line errors since the port was opened: %ld framing, %ld parity, %ld overrun, "
                "%ld break",
                frame, parity, overrun, brk);
  lastError_.systemMessage += text;
}

}  // namespace q7r4
