#pragma once

// Peers for the serial link's tests: a pseudo-terminal whose device side the
// test plays itself, and the q7r4-sim program run as a child process.

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "serial/port_map.h"
#include "serial/serial_link.h"
#include "sim/sim_process.h"

namespace q7r4::testing {

// A pseudo-terminal: the link opens `path`, the test reads and writes `master`.
class Pty {
 public:
  Pty() {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0) return;
    path_ = ptsname(master_);
    termios t{};
    tcgetattr(master_, &t);
    cfmakeraw(&t);
    tcsetattr(master_, TCSANOW, &t);
  }
  ~Pty() { CloseMaster(); }
  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;

  bool ok() const { return master_ >= 0 && !path_.empty(); }
  const std::string& path() const { return path_; }
  int master() const { return master_; }
  void CloseMaster() {
    if (master_ >= 0) close(master_);
    master_ = -1;
  }

  bool Send(const std::vector<std::uint8_t>& bytes) const {
    return write(master_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }

  // Everything the link has sent so far, waiting up to `waitMs` for the first byte.
  std::vector<std::uint8_t> Drain(int waitMs = 200) const {
    std::vector<std::uint8_t> out;
    std::uint8_t chunk[4096];
    pollfd p{master_, POLLIN, 0};
    while (poll(&p, 1, out.empty() ? waitMs : 20) > 0 && (p.revents & POLLIN)) {
      const ssize_t n = read(master_, chunk, sizeof chunk);
      if (n <= 0) break;
      out.insert(out.end(), chunk, chunk + n);
    }
    return out;
  }

 private:
  int master_ = -1;
  std::string path_;
};

// Makes COM1.. stand for the given device paths, as the port list does.
inline void MapPorts(SerialLink& link, const std::vector<std::string>& paths) {
  std::vector<PortEntry> entries;
  int n = 0;
  for (const std::string& p : paths) {
    PortEntry e;
    e.number = ++n;
    e.devicePath = p;
    e.text = "COM" + std::to_string(n);
    entries.push_back(e);
  }
  link.SetPortMap(PortMap(entries));
}

inline int CountOpenFds() {
  int count = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') ++count;
    }
    closedir(d);
  }
  return count;
}

inline std::chrono::milliseconds Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               t0);
}

// q7r4-sim as the tests run it: the program built with them.
class SimProcess : public sim::SimProcess {
 public:
  explicit SimProcess(const std::vector<std::string>& args)
      : sim::SimProcess(Q7R4_SIM_PATH, args) {}
};

}  // namespace q7r4::testing
