// A program that holds a serial port the way q7r4-config does, for the
// tests of the exclusive flag at exit.
//
//   q7r4-exclusive-helper hold <device> <how>
//     opens <device> as COM1 through the window's link, prints "ready" and
//     waits until its standard input ends (or a signal ends it); then
//     how = exit       the release is installed; returns from main
//           none       no release installed; returns from main
//           nohup      SIGHUP ignored before the release is installed;
//                      raises SIGHUP, then returns from main
//   q7r4-exclusive-helper probe <device>
//     opens <device> as another program would; exit code 0 when it opened,
//     10 when the terminal refused it as busy (exclusive), 1 otherwise.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "serial/exclusive_release.h"
#include "serial/port_map.h"
#include "serial/serial_link.h"

// Built with AddressSanitizer, the sanitizer would take SIGSEGV and SIGABRT
// for its own report; the helper leaves them to the program's handlers, as a
// release build does.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the sanitizer looks this name up
extern "C" const char* __asan_default_options() { return "handle_segv=0:handle_abort=0"; }

namespace {

int Hold(const std::string& device, const std::string& how) {
  // The signals that dump core leave no core file behind here.
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  if (how == "nohup") ::signal(SIGHUP, SIG_IGN);
  if (how != "none") q7r4::InstallExclusiveReleaseOnExit();
  q7r4::PortEntry entry;
  entry.number = 1;
  entry.devicePath = device;
  entry.text = "COM1";
  // Never destroyed: the port stays open until the system closes it.
  static auto* const link = new q7r4::SerialLink();
  link->SetPortMap(q7r4::PortMap({entry}));
  if (!link->OpenPort(1)) {
    std::printf("open failed: %s\n", link->LastPortError().systemMessage.c_str());
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  if (how == "nohup") ::raise(SIGHUP);
  return 0;  // the port stays open: the system closes it
}

int Probe(const std::string& device) {
  const int fd = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return 0;
  }
  const int err = errno;
  std::printf("%s\n", std::strerror(err));
  return err == EBUSY ? 10 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "hold" && argc == 4) return Hold(argv[2], argv[3]);
  if (mode == "probe" && argc == 3) return Probe(argv[2]);
  std::fprintf(stderr, "usage: %s hold <device> exit|none|nohup | probe <device>\n", argv[0]);
  return 2;
}
