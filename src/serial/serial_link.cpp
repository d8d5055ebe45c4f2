#include "serial/serial_link.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "serial/port_sources.h"
#include "serial/read_timer.h"

namespace q7r4 {

namespace {

using Clock = ReadTimer::Clock;

int g_portHandle = kInvalidPortHandle;
bool g_isPseudoTerminal = false;
std::string g_devicePath;
LinkError g_lastError;
PortErrorCounts g_errorCounts;

// Owns a descriptor while OpenPort sets it up, so that every path that does
// not hand it to the link closes it.
class FdOwner {
 public:
  explicit FdOwner(int fd) : fd_(fd) {}
  FdOwner(const FdOwner&) = delete;
  FdOwner& operator=(const FdOwner&) = delete;
  ~FdOwner() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// The call of the link that failed; it decides, with errno, what the user is told.
enum class Step {
  PortNumber,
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

const char* StepName(Step step) {
  switch (step) {
    case Step::PortNumber: return "port number";
    case Step::Open: return "open";
    case Step::Lock: return "flock";
    case Step::Exclusive: return "TIOCEXCL";
    case Step::ModemLines: return "TIOCMBIC";
    case Step::GetSettings: return "tcgetattr";
    case Step::SetSettings: return "tcsetattr";
    case Step::ReadBack: return "tcgetattr (read back)";
    case Step::Flush: return "tcflush";
    case Step::NoPort: return "no port open";
    case Step::Write: return "write";
    case Step::Read: return "read";
    case Step::Close: return "close";
  }
  return "?";
}

// Marks the end of a transfer without an errno of its own.
constexpr int kTimedOut = -1;  // the link's own time limit passed
constexpr int kHungUp = -2;    // the device hung up (read() == 0, POLLHUP)

// The one place that turns a failing step and its errno into the reason the
// link keeps for the user.
void RecordFailure(Step step, int err, const char* detail = nullptr) {
  using Cause = LinkError::Cause;
  Cause cause = Cause::Other;
  switch (step) {
    case Step::PortNumber:
      cause = Cause::BadPortNumber;
      break;
    case Step::Open:
    case Step::Lock:
    case Step::Exclusive:
      switch (err) {
        case ENOENT: case ENODEV: case ENXIO: cause = Cause::NoSuchDevice; break;
        case EACCES: case EPERM: cause = Cause::PermissionDenied; break;
        case EWOULDBLOCK: cause = Cause::HeldByLock; break;
        case EBUSY: cause = Cause::Busy; break;
        default: cause = Cause::Other; break;
      }
      break;
    case Step::ModemLines:
    case Step::GetSettings:
    case Step::SetSettings:
    case Step::ReadBack:
    case Step::Flush:
      cause = Cause::SettingFailed;
      break;
    case Step::Write:
    case Step::Read:
      switch (err) {
        case kTimedOut: cause = Cause::Timeout; break;
        case kHungUp: case EIO: case ENXIO: case ENODEV: case EPIPE: cause = Cause::DeviceGone; break;
        default: cause = Cause::Other; break;
      }
      break;
    case Step::NoPort:
    case Step::Close:
      cause = Cause::Other;
      break;
  }
  g_lastError.cause = cause;
  g_lastError.sysErrno = err > 0 ? err : 0;
  if (detail != nullptr) {
    g_lastError.systemMessage = detail;
  } else if (err > 0) {
    g_lastError.systemMessage = std::strerror(err);
  } else {
    g_lastError.systemMessage.clear();
  }
  g_lastError.devicePath = g_devicePath;
  g_lastError.step = StepName(step);
}

void RecordSuccess() {
  g_lastError.cause = LinkError::Cause::None;
  g_lastError.sysErrno = 0;
  g_lastError.systemMessage.clear();
  g_lastError.step.clear();
  g_lastError.devicePath = g_devicePath;
}

// Unix98 pty slaves (majors 136..143) and the old BSD-style ones (major 3).
bool IsPseudoTerminal(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return false;
  const unsigned int m = major(st.st_rdev);
  return (m >= 136 && m <= 143) || m == 3;
}

// DTR and RTS off. A pseudo-terminal has no modem lines and answers ENOTTY;
// a real port that refuses is a failure.
bool DropModemLines(int fd) {
  int lines = TIOCM_DTR | TIOCM_RTS;
  if (::ioctl(fd, TIOCMBIC, &lines) == 0) return true;
  const int err = errno;
  if (err == ENOTTY && g_isPseudoTerminal) return true;
  RecordFailure(Step::ModemLines, err);
  return false;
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
  constexpr tcflag_t iMask = IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP | PARMRK | BRKINT;
  constexpr tcflag_t lMask = ICANON | ECHO | ECHONL | ISIG | IEXTEN;
  return (got.c_cflag & cMask) == (want.c_cflag & cMask) &&
         (got.c_iflag & iMask) == (want.c_iflag & iMask) &&
         (got.c_oflag & OPOST) == (want.c_oflag & OPOST) &&
         (got.c_lflag & lMask) == (want.c_lflag & lMask) &&
         ::cfgetispeed(&got) == ::cfgetispeed(&want) &&
         ::cfgetospeed(&got) == ::cfgetospeed(&want) && got.c_cc[VMIN] == want.c_cc[VMIN] &&
         got.c_cc[VTIME] == want.c_cc[VTIME];
}

// Applies the device's line settings to the open port. The kernel's tty
// queues (4096 bytes each way) already hold a whole frame and reply.
bool ConfigurePort(int fd) {
  if (!DropModemLines(fd)) return false;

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
  if (!DropModemLines(fd)) return false;
  // Stale bytes from before this open belong to no exchange of ours.
  if (::tcflush(fd, TCIOFLUSH) != 0) {
    RecordFailure(Step::Flush, errno);
    return false;
  }
  RecordSuccess();
  return true;
}

// Waits for `events` on fd until `deadline`. Returns the revents seen, 0 when
// the deadline passed, or -1 with errno set. EINTR is retried against the
// same deadline.
int WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const Clock::time_point now = Clock::now();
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

// Rule 1 and 2 of both transfers: a buffer and an open port, or false at
// once with `transferred` untouched.
bool TransferCanStart(Step step, const void* buffer, int count) {
  if (buffer == nullptr || count < 0) {
    RecordFailure(step, EINVAL, "no buffer given");
    return false;
  }
  if (g_portHandle == kInvalidPortHandle) {
    RecordFailure(Step::NoPort, EBADF, "no port is open");
    return false;
  }
  return true;
}

// The end of both transfers: reports `moved`, keeps the reason of a failure
// (`timeoutText` when the limit ended it), and clears the port's errors after
// a transfer that moved nothing.
bool FinishTransfer(Step step, long moved, int count, int failure, const char* timeoutText,
                    int* transferred) {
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
  if (moved == 0) ClearPortErrors();
  return false;
}

}  // namespace

PortHandleType PortHandle() { return g_portHandle; }

const LinkError& LastPortError() { return g_lastError; }

const PortErrorCounts& LastPortErrorCounts() { return g_errorCounts; }

bool OpenPort(int portNumber) {
  if (portNumber < 1 || portNumber > 4) {
    g_devicePath.clear();
    RecordFailure(Step::PortNumber, 0, "only ports 1 to 4 can be used");
    return false;
  }
  if (g_portHandle == kInvalidPortHandle) {
    const std::optional<std::string> path = PortPathFor(portNumber);
    g_devicePath = path.value_or(std::string());
    if (!path) {
      RecordFailure(Step::PortNumber, 0, "no device stands for this port number");
      return false;
    }
    FdOwner fd(::open(path->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) {
      RecordFailure(Step::Open, errno);
      return false;
    }
    // Exclusive use: the lock also keeps out root and a second copy of the
    // tool, which TIOCEXCL lets through.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      RecordFailure(Step::Lock, errno);
      return false;
    }
    // Something that is no terminal at all cannot take the line settings
    // below; that step reports it, with the port open.
    if (::ioctl(fd.get(), TIOCEXCL) != 0 && errno != ENOTTY) {
      RecordFailure(Step::Exclusive, errno);
      return false;
    }
    g_isPseudoTerminal = IsPseudoTerminal(fd.get());
    g_portHandle = fd.release();
  }
  return ConfigurePort(g_portHandle);
}

bool WritePort(const void* buffer, int count, int* transferred) {
  if (!TransferCanStart(Step::Write, buffer, count)) return false;
  const int fd = g_portHandle;
  const auto* bytes = static_cast<const unsigned char*>(buffer);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kWriteTotalMs);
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
    const int revents = WaitFor(fd, POLLOUT, deadline);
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

bool ReadPort(void* buffer, int count, int* transferred) {
  if (!TransferCanStart(Step::Read, buffer, count)) return false;
  const int fd = g_portHandle;
  auto* bytes = static_cast<unsigned char*>(buffer);
  ReadTimer timer(Clock::now(), count);
  long got = 0;
  int failure = 0;
  // With VMIN = VTIME = 0 a read of an empty queue returns 0, so 0 means a
  // hang-up only right after poll reported the port readable.
  bool pollSaidReadable = false;
  while (got < count) {
    const ssize_t n = ::read(fd, bytes + got, static_cast<size_t>(count - got));
    if (n > 0) {
      got += n;
      timer.BytesArrived(Clock::now());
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
    const int revents = WaitFor(fd, POLLIN, timer.End());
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
                  static_cast<long long>(
                      std::chrono::duration_cast<std::chrono::milliseconds>(ReadTimer::TotalLimit(count))
                          .count()));
  } else if (failure == kTimedOut) {
    std::snprintf(text, sizeof text, "%ld of %d bytes arrived, then the line fell silent", got, count);
  }
  return FinishTransfer(Step::Read, got, count, failure, text, transferred);
}

bool ClosePort() {
  if (g_portHandle == kInvalidPortHandle) return false;
  const int fd = g_portHandle;
  g_portHandle = kInvalidPortHandle;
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

void ClearPortErrors() {
  // Linux keeps no sticky line-error state that stops transfers (the port is
  // not set to abort on errors), so there is nothing to reset and no received
  // byte is discarded. The honest counterpart is to take the driver's
  // error counters, where it keeps them, so that they can be reported.
  g_errorCounts = PortErrorCounts{};
  if (g_portHandle == kInvalidPortHandle) return;
  serial_icounter_struct counters{};
  if (::ioctl(g_portHandle, TIOCGICOUNT, &counters) != 0) return;
  g_errorCounts.available = true;
  g_errorCounts.frame = counters.frame;
  g_errorCounts.overrun = counters.overrun;
  g_errorCounts.parity = counters.parity;
  g_errorCounts.brk = counters.brk;
  g_errorCounts.bufferOverrun = counters.buf_overrun;
}

}  // namespace q7r4
