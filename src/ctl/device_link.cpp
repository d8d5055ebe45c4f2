#include "ctl/device_link.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "doctor/connection_doctor.h"
#include "serial/read_timer.h"
#include "types/unique_fd.h"

namespace q7r4::ctl {

// The serial port of one PortLink: exclusive use, 115200 8N1 raw, no flow
// control, the read's total and gap limits and the write limit of the
// window's link.
class PortLink::Line {
 public:
  explicit Line(std::string path) : path_(std::move(path)) {}

  bool Open() {
    fd_.reset(::open(path_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd_) return Fail(OpenCause(errno), errno, "open");
    if (::flock(fd_.get(), LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      fd_.reset();
      return Fail(err == EWOULDBLOCK ? LinkError::Cause::HeldByLock : OpenCause(err), err, "flock");
    }
    if (::ioctl(fd_.get(), TIOCEXCL) != 0 && errno != ENOTTY) {
      const int err = errno;
      fd_.reset();
      return Fail(OpenCause(err), err, "TIOCEXCL");
    }
    termios t{};
    if (::tcgetattr(fd_.get(), &t) != 0) {
      const int err = errno;
      return Fail(err == ENOTTY ? LinkError::Cause::NotATerminal : LinkError::Cause::SettingFailed,
                  err, "tcgetattr");
    }
    ::cfmakeraw(&t);
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    t.c_cflag |= CS8 | CLOCAL | CREAD;
    t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
    ::cfsetispeed(&t, B115200);
    ::cfsetospeed(&t, B115200);
    if (::tcsetattr(fd_.get(), TCSANOW, &t) != 0) {
      return Fail(LinkError::Cause::SettingFailed, errno, "tcsetattr");
    }
    int lines = TIOCM_DTR | TIOCM_RTS;
    ::ioctl(fd_.get(), TIOCMBIC, &lines);  // a pseudo-terminal has no modem lines
    ::tcflush(fd_.get(), TCIOFLUSH);
    error_ = LinkError{};
    return true;
  }

  bool Write(const unsigned char* data, int count, int* moved) {
    using Clock = ReadTimer::Clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWriteTotalMs);
    int done = 0;
    int failure = 0;
    while (done < count) {
      const ssize_t n = ::write(fd_.get(), data + done, static_cast<size_t>(count - done));
      if (n > 0) {
        done += static_cast<int>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        failure = errno;
        break;
      }
      const int revents = WaitFor(POLLOUT, deadline);
      if (revents <= 0 || (revents & POLLOUT) == 0) {
        failure = revents == 0 ? -1 : EIO;
        break;
      }
    }
    *moved = done;
    if (done == count) return true;
    return Fail(failure == -1 ? LinkError::Cause::Timeout : LinkError::Cause::DeviceGone,
                failure > 0 ? failure : 0, "write", done);
  }

  bool Read(unsigned char* data, int count, int* moved) {
    using Clock = ReadTimer::Clock;
    ReadTimer timer(Clock::now(), count);
    int got = 0;
    bool readable = false;
    LinkError::Cause cause = LinkError::Cause::Timeout;
    int err = 0;
    while (got < count) {
      const ssize_t n = ::read(fd_.get(), data + got, static_cast<size_t>(count - got));
      if (n > 0) {
        got += static_cast<int>(n);
        timer.BytesArrived(Clock::now());
        readable = false;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if ((n < 0 && errno != EAGAIN) || (n == 0 && readable)) {
        cause = LinkError::Cause::DeviceGone;
        err = n < 0 ? errno : 0;
        break;
      }
      const int revents = WaitFor(POLLIN, timer.End());
      if (revents == 0) break;
      if (revents < 0) {
        cause = LinkError::Cause::Other;
        err = errno;
        break;
      }
      readable = true;
    }
    *moved = got;
    if (got == count) return true;
    return Fail(cause, err, "read", got);
  }

  void Close() { fd_.reset(); }
  const LinkError& LastError() const { return error_; }

 private:
  static LinkError::Cause OpenCause(int err) {
    switch (err) {
      case ENOENT:
      case ENODEV:
      case ENXIO:
        return LinkError::Cause::NoSuchDevice;
      case EACCES:
      case EPERM:
        return LinkError::Cause::PermissionDenied;
      case EBUSY:
        return LinkError::Cause::Busy;
      default:
        return LinkError::Cause::Other;
    }
  }

  int WaitFor(short events, ReadTimer::Clock::time_point deadline) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - ReadTimer::Clock::now())
              .count();
      if (left < 0) return 0;
      pollfd p{fd_.get(), events, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(left) + 1);
      if (rc > 0) return p.revents;
      if (rc == 0) return 0;
      if (errno != EINTR) return -1;
    }
  }

  bool Fail(LinkError::Cause cause, int err, const char* step, long moved = 0) {
    error_.cause = cause;
    error_.sysErrno = err;
    error_.systemMessage = err > 0 ? std::strerror(err) : std::string();
    error_.devicePath = path_;
    error_.step = step;
    error_.bytesMoved = moved;
    return false;
  }

  std::string path_;
  UniqueFd fd_;
  LinkError error_;
};

PortLink::PortLink(std::string devicePath)
    : path_(std::move(devicePath)), line_(std::make_unique<Line>(path_)) {}

PortLink::~PortLink() = default;

void PortLink::Close() { line_->Close(); }

ExchangeResult PortLink::Exchange(const SealedBlock& sealed, bool writeMode) {
  const auto start = std::chrono::steady_clock::now();
  ExchangeResult r;
  auto finish = [&](std::string text, bool linkFailure) {
    r.line1 = std::move(text);
    if (linkFailure) r.linkError = line_->LastError();
    r.ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return r;
  };
  line_->Close();
  if (!line_->Open()) return finish("Error opening COMport!", true);
  const RequestFrame frame = BuildRequestFrame(sealed.block);
  int sent = 0;
  if (!line_->Write(frame.data(), static_cast<int>(frame.size()), &sent)) {
    ExchangeResult failed = finish("Error sending data!", true);
    line_->Close();
    return failed;
  }
  ReplyRecord reply;
  reply.fill(0xFF);
  int received = 0;
  if (!line_->Read(reply.data(), static_cast<int>(reply.size()), &received)) {
    return finish(received == 0 ? "Error: device not answered!" : "Error: bad answer length!",
                  true);
  }
  r.reply = DecodeReply(reply);
  r.line2 = SecondStatusLine(*r.reply);
  r.ok = r.reply->CrcEcho == sealed.SealCrc;
  return finish(FirstStatusLine(*r.reply, writeMode, sealed.SealCrc), false);
}

std::string CauseOf(const LinkError& error) {
  std::string advice = ConnectionAdvice(error, GatherPortFacts(error.devicePath));
  if (advice.empty() && !error.systemMessage.empty()) advice = error.systemMessage;
  return advice;
}

}  // namespace q7r4::ctl
