// q7r4-sim: a simulated Q7R4 device on a pseudo-terminal. It prints the path
// of the terminal to open on its first output line and answers every request
// frame as the device would, until SIGINT or SIGTERM. Several run at once,
// each on a terminal of its own; the files it keeps are the ones named on its
// command line.
//
// The simulator keeps its own protocol code (frame decoding, seal, reply
// layout, hex) on purpose instead of using the program's core: it stands for
// the device's firmware, so a fault in the core's frame or block shows up as
// a disagreement with it rather than being shared by both sides. Only the
// file writer (files/atomic_file.h) and the digest routines are shared.

#include <fcntl.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <QByteArray>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "files/atomic_file.h"
#include "sim/sim_device.h"

namespace {

using q7r4::sim::Frame;
using q7r4::sim::kFrameSize;
using q7r4::sim::kFrameStart;
using q7r4::sim::kReplySize;

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
// Line time of one byte at 115200 baud, 10 bits a byte (start, 8 data, stop).
constexpr double kByteNs = 10.0 * 1e9 / 115200.0;

struct Options {
  q7r4::sim::Identity identity;
  std::uint16_t serial = 0;
  bool silent = false;
  int partial = -1;  // bytes of the reply to send, -1 for all
  bool badCrc = false;
  bool paced = false;
  bool vanish = false;
  bool exitWithParent = false;  // end when the process that started it ends
  int delayMs = 0;
  std::string statePath;
  std::string recordPath;
  int swapAfter = 0;  // Writes after which the device is swapped; 0: never
  int swapGapMs = 0;  // silence between the old device and the fresh one
};

void Log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fputs("q7r4-sim: ", stderr);
  std::vfprintf(stderr, format, args);
  std::fputc('\n', stderr);
  va_end(args);
}

const char kHelp[] =
    "Usage: q7r4-sim [OPTIONS]\n"
    "Simulates a Q7R4 device on a pseudo-terminal. Prints the terminal's path on\n"
    "the first line of standard output; point the tool at it, for example with\n"
    "  Q7R4_PORTS=<path> q7r4-config\n"
    "and it answers every request frame until SIGINT or SIGTERM.\n"
    "\n"
    "Device values (numbers in decimal or 0x hex):\n"
    "  --ver N        version word of the reply (default 0x8103)\n"
    "  --id N         device ID (default 0x0001)\n"
    "  --usr1 N       Usr1 word (default 0)\n"
    "  --usr2 N       Usr2 word (default 0)\n"
    "  --dl N         DL byte (default 0)\n"
    "  --dt N         DT, 24 bits (default 0)\n"
    "  --ser N        serial number until a Write stores another (default 0)\n"
    "  --state PATH   keep the settings of each Write in this JSON file; a serial\n"
    "                 number stored there wins over --ser\n"
    "  --record PATH  keep the latest well-formed request frame (501 bytes) here,\n"
    "                 mode 0600, the mobile data password's hex digits as **\n"
    "\n"
    "Device swaps (a provisioning station):\n"
    "  --swap-after N after N Writes and the Read that follows them, the device\n"
    "                 goes away: silent for --swap-gap ms, then a fresh device\n"
    "                 answers with the serial number --ser + k (k-th swap)\n"
    "  --swap-gap MS  the silence of a swap (default 0)\n"
    "  SIGUSR1        the device goes away now, as after --swap-after (an operator\n"
    "                 who swaps a device when the station shows it done)\n"
    "\n"
    "Fault modes:\n"
    "  --silent       never answer\n"
    "  --partial N    send only the first N bytes of the reply, then fall silent\n"
    "  --bad-crc      echo a seal that differs from the request's\n"
    "  --paced        take the frame's line time at 115200 baud before answering\n"
    "                 and send the reply at line speed\n"
    "  --vanish       hang up the line after the first frame and exit\n"
    "  --delay MS     think for MS milliseconds before answering\n"
    "  --exit-with-parent\n"
    "                 end when the process that started it ends (test harnesses)\n"
    "  --help         show this text\n";

bool ParseNumber(const char* text, unsigned long max, unsigned long& out) {
  if (text == nullptr || *text == '\0' || *text == '-') return false;
  errno = 0;
  char* end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 0);
  if (errno != 0 || *end != '\0' || v > max) return false;
  out = v;
  return true;
}

// Returns 0 on success, or the exit code for a bad command line.
int ParseOptions(int argc, char** argv, Options& o) {
  enum {
    kVer = 1,
    kId,
    kUsr1,
    kUsr2,
    kDl,
    kDt,
    kSer,
    kState,
    kRecord,
    kSilent,
    kPartial,
    kBadCrc,
    kPaced,
    kVanish,
    kDelay,
    kSwapAfter,
    kSwapGap,
    kExitWithParent,
    kHelpOpt
  };
  static const option longOptions[] = {{"ver", required_argument, nullptr, kVer},
                                       {"id", required_argument, nullptr, kId},
                                       {"usr1", required_argument, nullptr, kUsr1},
                                       {"usr2", required_argument, nullptr, kUsr2},
                                       {"dl", required_argument, nullptr, kDl},
                                       {"dt", required_argument, nullptr, kDt},
                                       {"ser", required_argument, nullptr, kSer},
                                       {"state", required_argument, nullptr, kState},
                                       {"record", required_argument, nullptr, kRecord},
                                       {"silent", no_argument, nullptr, kSilent},
                                       {"partial", required_argument, nullptr, kPartial},
                                       {"bad-crc", no_argument, nullptr, kBadCrc},
                                       {"paced", no_argument, nullptr, kPaced},
                                       {"vanish", no_argument, nullptr, kVanish},
                                       {"delay", required_argument, nullptr, kDelay},
                                       {"swap-after", required_argument, nullptr, kSwapAfter},
                                       {"swap-gap", required_argument, nullptr, kSwapGap},
                                       {"exit-with-parent", no_argument, nullptr, kExitWithParent},
                                       {"help", no_argument, nullptr, kHelpOpt},
                                       {nullptr, 0, nullptr, 0}};
  int c;
  while ((c = getopt_long(argc, argv, "", longOptions, nullptr)) != -1) {
    unsigned long v = 0;
    auto number = [&](unsigned long max) {
      if (ParseNumber(optarg, max, v)) return true;
      Log("--%s: '%s' is not a number from 0 to %lu", longOptions[c - 1].name, optarg, max);
      return false;
    };
    switch (c) {
      case kVer:
        if (!number(0xFFFF)) return 2;
        o.identity.ver = static_cast<std::uint16_t>(v);
        break;
      case kId:
        if (!number(0xFFFF)) return 2;
        o.identity.id = static_cast<std::uint16_t>(v);
        break;
      case kUsr1:
        if (!number(0xFFFF)) return 2;
        o.identity.usr1 = static_cast<std::uint16_t>(v);
        break;
      case kUsr2:
        if (!number(0xFFFF)) return 2;
        o.identity.usr2 = static_cast<std::uint16_t>(v);
        break;
      case kDl:
        if (!number(0xFF)) return 2;
        o.identity.dl = static_cast<std::uint8_t>(v);
        break;
      case kDt:
        if (!number(0xFFFFFF)) return 2;
        o.identity.dt = static_cast<std::uint32_t>(v);
        break;
      case kSer:
        if (!number(0xFFFF)) return 2;
        o.serial = static_cast<std::uint16_t>(v);
        break;
      case kPartial:
        if (!number(kReplySize)) return 2;
        o.partial = static_cast<int>(v);
        break;
      case kDelay:
        if (!number(600000)) return 2;
        o.delayMs = static_cast<int>(v);
        break;
      case kSwapAfter:
        if (!number(1000000)) return 2;
        o.swapAfter = static_cast<int>(v);
        break;
      case kSwapGap:
        if (!number(600000)) return 2;
        o.swapGapMs = static_cast<int>(v);
        break;
      case kState:
        o.statePath = optarg;
        break;
      case kRecord:
        o.recordPath = optarg;
        break;
      case kSilent:
        o.silent = true;
        break;
      case kBadCrc:
        o.badCrc = true;
        break;
      case kPaced:
        o.paced = true;
        break;
      case kVanish:
        o.vanish = true;
        break;
      case kExitWithParent:
        o.exitWithParent = true;
        break;
      case kHelpOpt:
        std::fputs(kHelp, stdout);
        return -1;
      default:
        std::fputs("Try 'q7r4-sim --help'.\n", stderr);
        return 2;
    }
  }
  if (optind < argc) {
    Log("unexpected argument '%s'", argv[optind]);
    return 2;
  }
  return 0;
}

std::int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

// Replaces `path` with `data` through the program's atomic writer: a
// temporary file of an unpredictable name in the same folder, mode 0600 for
// a new file, fsync, rename.
bool WriteFileAtomically(const std::string& path, const void* data, std::size_t size) {
  try {
    q7r4::AtomicWriteFile(path, std::string_view(static_cast<const char*>(data), size));
  } catch (const q7r4::FileError& e) {
    Log("%s", e.what());
    return false;
  }
  return true;
}

// The frame as the record keeps it: the hex digits of the mobile data
// password's bytes written as "**", as the trace masks them.
Frame MaskedForRecord(const Frame& frame, const q7r4::sim::Block& block) {
  constexpr std::size_t kLoginLength = 222;
  Frame masked = frame;
  const std::size_t passwordLengthAt = kLoginLength + 1 + block[kLoginLength];
  if (passwordLengthAt >= block.size()) return masked;
  const std::size_t length = block[passwordLengthAt];
  for (std::size_t i = passwordLengthAt + 1; i <= passwordLengthAt + length && i < block.size();
       ++i) {
    masked[1 + 2 * i] = '*';
    masked[2 + 2 * i] = '*';
  }
  return masked;
}

QString Latin1(const std::string& s) {
  return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size()));
}

// The serial numbers of every Write so far, over all swapped devices, and
// which device (1 for the first) answers now.
struct History {
  int device = 1;
  QJsonArray written;
};

bool SaveState(const std::string& path, const q7r4::sim::StoredSettings& s, const History& h) {
  QJsonObject o;
  o["device"] = h.device;
  o["written"] = h.written;
  o["writes"] = s.writes;
  o["serial"] = s.serial;
  o["serverIp"] = Latin1(s.serverIp);
  o["serverPort"] = s.serverPort;
  o["loginDigestCrc"] = Latin1(s.loginDigestCrc);
  o["passwordDigest"] = Latin1(s.passwordDigest);
  o["apn"] = Latin1(s.apn);
  o["localIp"] = Latin1(s.localIp);
  o["gateway"] = Latin1(s.gateway);
  o["mac"] = Latin1(s.mac);
  o["dns1"] = Latin1(s.dns1);
  o["dns2"] = Latin1(s.dns2);
  o["domainBytes"] = Latin1(s.domainBytes);
  o["gprsLogin"] = Latin1(s.gprsLogin);
  o["gprsPasswordLength"] = s.gprsPasswordLength;
  o["dateStamp"] = Latin1(s.dateStamp);
  const QByteArray json = QJsonDocument(o).toJson(QJsonDocument::Indented);
  return WriteFileAtomically(path, json.constData(), static_cast<std::size_t>(json.size()));
}

// Loads a state file written earlier. A missing file is a fresh device; a
// file that cannot be read as state stops the program, so that it is not
// overwritten with less than it held.
bool LoadState(const std::string& path, q7r4::sim::StoredSettings& s, History& h) {
  QFile file(QString::fromStdString(path));
  if (!file.exists()) return true;
  if (!file.open(QIODevice::ReadOnly)) {
    Log("cannot read %s: %s", path.c_str(), file.errorString().toLocal8Bit().constData());
    return false;
  }
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(file.readAll(), &error);
  if (doc.isNull() || !doc.isObject()) {
    Log("%s is not a state file: %s", path.c_str(), error.errorString().toLocal8Bit().constData());
    return false;
  }
  const QJsonObject o = doc.object();
  const int serial = o.value("serial").toInt(-1);
  if (serial < 0 || serial > 0xFFFF) {
    Log("%s holds no serial number from 0 to 65535", path.c_str());
    return false;
  }
  auto text = [&](const char* key) { return o.value(key).toString().toLatin1().toStdString(); };
  h.device = std::max(1, o.value("device").toInt(1));
  h.written = o.value("written").toArray();
  s.writes = o.value("writes").toInt();
  s.serial = static_cast<std::uint16_t>(serial);
  s.serverIp = text("serverIp");
  s.serverPort = o.value("serverPort").toInt();
  s.loginDigestCrc = text("loginDigestCrc");
  s.passwordDigest = text("passwordDigest");
  s.apn = text("apn");
  s.localIp = text("localIp");
  s.gateway = text("gateway");
  s.mac = text("mac");
  s.dns1 = text("dns1");
  s.dns2 = text("dns2");
  s.domainBytes = text("domainBytes");
  s.gprsLogin = text("gprsLogin");
  s.gprsPasswordLength = o.value("gprsPasswordLength").toInt();
  s.dateStamp = text("dateStamp");
  return true;
}

bool MakeRaw(int fd) {
  termios t{};
  if (tcgetattr(fd, &t) != 0) return false;
  cfmakeraw(&t);
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  return tcsetattr(fd, TCSANOW, &t) == 0;
}

class Simulator {
 public:
  Simulator(const Options& options, int master, int signalFd)
      : o_(options), master_(master), signalFd_(signalFd) {}

  // Serves until a signal arrives (0) or the line is given up (--vanish, errors).
  int Run() {
    for (;;) {
      pollfd fds[2] = {{master_, POLLIN, 0}, {signalFd_, POLLIN, 0}};
      const int rc = poll(fds, 2, -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        Log("poll: %s", std::strerror(errno));
        return 1;
      }
      if ((fds[1].revents & POLLIN) && StopAsked()) return 0;
      if (fds[0].revents & POLLIN) {
        const int result = Receive();
        if (result >= 0) return result;
      } else if (fds[0].revents & (POLLHUP | POLLERR)) {
        // No one holds the terminal open; wait for the next client.
        if (!Sleep(NowNs() + 20'000'000)) return 0;
      }
    }
  }

 private:
  // Takes the signals that arrived: SIGUSR1 takes the device away, as an
  // operator does; true when one asks to stop.
  bool StopAsked() {
    signalfd_siginfo info{};
    while (read(signalFd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo == SIGUSR1) {
        Leave();
        continue;
      }
      Log("stopped by signal %u", info.ssi_signo);
      return true;
    }
    return false;
  }

  // Sleeps until `until` (monotonic ns); false when a signal asks to stop.
  bool Sleep(std::int64_t until) {
    for (;;) {
      const std::int64_t left = until - NowNs();
      if (left <= 0) return true;
      if (left < 2'000'000) {
        // The last stretch on the clock itself, for line-time accuracy.
        timespec ts{static_cast<time_t>(until / kNsPerSecond),
                    static_cast<long>(until % kNsPerSecond)};
        while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
        }
        return true;
      }
      pollfd p{signalFd_, POLLIN, 0};
      const int ms = static_cast<int>((left - 1'000'000) / 1'000'000);
      if (poll(&p, 1, ms) > 0 && StopAsked()) return false;
    }
  }

  // Reads what the line holds; -1 to keep serving, else the exit code.
  int Receive() {
    std::uint8_t chunk[512];
    const ssize_t n = read(master_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EIO) return -1;
      Log("read: %s", std::strerror(errno));
      return 1;
    }
    const std::int64_t arrived = NowNs();
    for (ssize_t i = 0; i < n; ++i) {
      const std::uint8_t b = chunk[i];
      if (b == kFrameStart) {
        if (length_ > 0)
          Log("frame restarted after %zu bytes; the partial frame is dropped", length_);
        if (skipped_ > 0) Log("skipped %zu bytes before a frame start", skipped_);
        skipped_ = 0;
        frame_[0] = b;
        length_ = 1;
        frameStartNs_ = arrived;
        continue;
      }
      if (length_ == 0) {
        ++skipped_;
        continue;
      }
      frame_[length_++] = b;
      if (length_ == kFrameSize) {
        length_ = 0;
        const int result = Answer();
        if (result >= 0) return result;
      }
    }
    return -1;
  }

  int Answer() {
    const q7r4::sim::DecodeResult decoded = q7r4::sim::DecodeFrame(frame_);
    if (!decoded.block) {
      Log("malformed frame, not answered: %s", decoded.problem.c_str());
      return -1;
    }
    const q7r4::sim::Block& block = *decoded.block;
    if (swapAtNs_ != 0) {
      // Between two devices: the old one is gone, the fresh one not there yet.
      if (NowNs() < swapAtNs_) return -1;
      FreshDevice();
    }
    if (!o_.recordPath.empty()) {
      const Frame masked = MaskedForRecord(frame_, block);
      WriteFileAtomically(o_.recordPath, masked.data(), masked.size());
    }
    const std::uint32_t seal = q7r4::sim::SealOf(block);
    const bool write = q7r4::sim::IsWrite(block);
    if (write) {
      std::string problems;
      q7r4::sim::TakeSettings(block, stored_, problems);
      if (!problems.empty()) Log("Write: %s", problems.c_str());
      history_.written.append(stored_.serial);
      if (!o_.statePath.empty()) SaveState(o_.statePath, stored_, history_);
    }
    Log("%s request, seal %08" PRIX32, write ? "Write" : "Read", seal);
    // The Read that follows the last Write of a device is its last answer.
    const bool leaving = !write && o_.swapAfter > 0 && stored_.writes >= o_.swapAfter;

    if (o_.vanish) {
      Log("hanging up the line (--vanish)");
      return 0;
    }
    if (o_.silent) return -1;

    q7r4::sim::Reply reply =
        q7r4::sim::BuildReply(o_.identity, stored_.serial, o_.badCrc ? ~seal : seal);
    const std::size_t count = o_.partial >= 0 ? static_cast<std::size_t>(o_.partial) : kReplySize;

    std::int64_t start = NowNs();
    if (o_.paced) {
      // The frame took its line time to arrive; the device answers after it.
      start = std::max(start, frameStartNs_ + static_cast<std::int64_t>(kFrameSize * kByteNs));
    }
    start += static_cast<std::int64_t>(o_.delayMs) * 1'000'000;
    if (!Sleep(start)) return 0;
    const bool sent = Send(reply.data(), count, start);
    if (leaving) Leave();
    return sent ? -1 : 1;
  }

  // The device goes away: silent for the swap gap, then a fresh one answers.
  void Leave() {
    if (swapAtNs_ != 0) return;  // going already
    Log("device %d goes away for %d ms", history_.device, o_.swapGapMs);
    swapAtNs_ = NowNs() + static_cast<std::int64_t>(o_.swapGapMs) * 1'000'000;
    if (o_.swapGapMs == 0) FreshDevice();
  }

  // The next device takes the line: nothing written yet, its own serial number.
  void FreshDevice() {
    swapAtNs_ = 0;
    ++history_.device;
    stored_ = q7r4::sim::StoredSettings{};
    stored_.serial = static_cast<std::uint16_t>(o_.serial + history_.device - 1);
    Log("device %d answers, serial %u", history_.device, static_cast<unsigned>(stored_.serial));
    if (!o_.statePath.empty()) SaveState(o_.statePath, stored_, history_);
  }

  // Sends the reply, at line speed with --paced: byte i leaves once its
  // line time after `start` has passed.
  bool Send(const std::uint8_t* data, std::size_t count, std::int64_t start) {
    std::size_t sent = 0;
    const std::int64_t giveUp = NowNs() + kNsPerSecond;
    while (sent < count) {
      std::size_t due = count;
      if (o_.paced) {
        const std::int64_t now = NowNs();
        due = std::min(count, static_cast<std::size_t>(static_cast<double>(now - start) / kByteNs));
        if (due <= sent) {
          const std::int64_t next =
              start + static_cast<std::int64_t>(static_cast<double>(sent + 1) * kByteNs);
          if (!Sleep(next)) return true;
          continue;
        }
      }
      const ssize_t n = write(master_, data + sent, due - sent);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN) {
        Log("write: %s", std::strerror(errno));
        return false;
      }
      if (NowNs() > giveUp) {
        Log("nobody reads the line; %zu of %zu reply bytes dropped", count - sent, count);
        return true;
      }
      pollfd p{master_, POLLOUT, 0};
      poll(&p, 1, 10);
    }
    return true;
  }

  const Options& o_;
  int master_;
  int signalFd_;
  Frame frame_{};
  std::size_t length_ = 0;
  std::size_t skipped_ = 0;
  std::int64_t frameStartNs_ = 0;
  std::int64_t swapAtNs_ = 0;  // while a swap is under way: when the fresh device answers

 public:
  q7r4::sim::StoredSettings stored_;
  History history_;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (const int rc = ParseOptions(argc, argv, options); rc != 0) return rc < 0 ? 0 : rc;

  // A test that dies without stopping its simulator leaves none behind.
  if (options.exitWithParent) {
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM, 0UL, 0UL, 0UL);
    if (getppid() != parent) return 0;
  }

  // Fine-grained sleeps for --paced.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  signal(SIGPIPE, SIG_IGN);

  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGUSR1);
  if (sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) {
    Log("sigprocmask: %s", std::strerror(errno));
    return 1;
  }
  const int signalFd = signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd < 0) {
    Log("signalfd: %s", std::strerror(errno));
    return 1;
  }

  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
    Log("cannot create a pseudo-terminal: %s", std::strerror(errno));
    return 1;
  }
  const char* slavePath = ptsname(master);
  if (slavePath == nullptr) {
    Log("ptsname: %s", std::strerror(errno));
    return 1;
  }
  const std::string path = slavePath;
  // The simulator keeps one descriptor of the terminal side open itself:
  // without it, the device side reads EIO and polls as hung up whenever no
  // client has the terminal open. It never reads from it, takes no lock and
  // sets no exclusive flag, so the tool still gets the port to itself.
  const int keeper = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (keeper < 0) {
    Log("cannot open %s: %s", path.c_str(), std::strerror(errno));
    return 1;
  }
  if (!MakeRaw(master) || !MakeRaw(keeper)) {
    Log("cannot set raw mode: %s", std::strerror(errno));
    return 1;
  }
  const int flags = fcntl(master, F_GETFL);
  fcntl(master, F_SETFL, flags | O_NONBLOCK);

  Simulator sim(options, master, signalFd);
  if (!options.statePath.empty()) {
    if (!LoadState(options.statePath, sim.stored_, sim.history_)) return 1;
    if (sim.stored_.writes == 0) sim.stored_.serial = options.serial;
  } else {
    sim.stored_.serial = options.serial;
  }

  std::printf("%s\n", path.c_str());
  std::fflush(stdout);

  const int rc = sim.Run();
  close(keeper);
  close(master);
  return rc;
}
