#include "serial/exclusive_release.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>

namespace q7r4 {
namespace {

// Descriptors holding the flag, stored as fd + 1 so that the zero every
// static starts with marks a free slot: no constructor runs, and a signal
// handler can read and clear them (lock-free atomics).
constexpr int kSlots = 32;
std::atomic<int> g_slots[kSlots];
static_assert(std::atomic<int>::is_always_lock_free);

// The ways to end the program that a handler can see: asked to (SIGTERM,
// SIGINT, SIGQUIT from the terminal, SIGHUP when it closes) or crashed
// (abort, a bad memory access, a bad instruction or division). A crash
// raised again from the handler comes back at once with the default action.
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGQUIT, SIGHUP, SIGABRT,
                            SIGSEGV, SIGBUS, SIGILL,  SIGFPE};

void ReleaseAtExit() { ReleaseExclusivePorts(); }

void ReleaseOnSignal(int sig) {
  const int savedErrno = errno;
  ReleaseExclusivePorts();
  errno = savedErrno;
  // SA_RESETHAND put the default action back; the signal is blocked while
  // this handler runs and ends the program as soon as it returns.
  ::raise(sig);
}

}  // namespace

void NoteExclusive(int fd) {
  if (fd < 0) return;
  for (auto& slot : g_slots) {
    int expected = 0;
    if (slot.compare_exchange_strong(expected, fd + 1)) return;
  }
}

void ForgetExclusive(int fd) {
  if (fd < 0) return;
  for (auto& slot : g_slots) {
    int expected = fd + 1;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

void ReleaseExclusivePorts() {
  for (auto& slot : g_slots) {
    const int fd = slot.exchange(0) - 1;
    if (fd < 0) continue;
    // Bytes still queued for a device nobody drains would hold the close
    // at exit for the driver's closing wait (up to 30 s).
    int queued = 0;
    if (::ioctl(fd, TIOCOUTQ, &queued) == 0 && queued > 0) ::ioctl(fd, TCFLSH, TCOFLUSH);
    ::ioctl(fd, TIOCNXCL);
  }
}

void InstallExclusiveReleaseOnExit() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(ReleaseAtExit);
    for (const int sig : kSignals) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) continue;
      struct sigaction act {};
      act.sa_handler = ReleaseOnSignal;
      sigemptyset(&act.sa_mask);
      act.sa_flags = SA_RESETHAND;
      ::sigaction(sig, &act, nullptr);
    }
  });
}

}  // namespace q7r4
