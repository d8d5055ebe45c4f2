#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <exception>
#include <functional>
#include <string>

namespace q7r4::test {

// How a body run in a child process ended.
struct ChildResult {
  std::string text;  // what the body returned: by convention empty when all went well
  std::string skip;  // not empty: the body could not run here, and why
  bool ended = false;
  std::string how;  // how the child ended when it did not return normally
};

enum class RunAs { Caller, Unprivileged };

// Runs `body` in a forked child that SIGALRM ends after `seconds`, so that a
// body that hangs (a FIFO opened for reading, say) fails its test instead of
// stalling the suite. With RunAs::Unprivileged a child of root first becomes
// "nobody" (group "nogroup", no supplementary groups): root passes mode and
// permission checks that stop every other user. The body's result comes back
// through a pipe.
inline ChildResult RunInChild(const std::function<std::string()>& body, unsigned seconds,
                              RunAs as = RunAs::Caller) {
  int fds[2];
  if (::pipe(fds) != 0) return {{}, {}, false, std::string("pipe: ") + std::strerror(errno)};
  const pid_t pid = ::fork();
  if (pid < 0) return {{}, {}, false, std::string("fork: ") + std::strerror(errno)};
  if (pid == 0) {
    ::close(fds[0]);
    ::alarm(seconds);
    std::string out;
    if (as == RunAs::Unprivileged && ::geteuid() == 0) {
      const passwd* pw = ::getpwnam("nobody");
      const group* gr = ::getgrnam("nogroup");
      if (pw == nullptr || gr == nullptr) {
        out = "S" + std::string("no user nobody or group nogroup here");
      } else if (::setgroups(0, nullptr) != 0 || ::setgid(gr->gr_gid) != 0 ||
                 ::setuid(pw->pw_uid) != 0) {
        out = "S" + std::string("cannot drop to nobody here: ") + std::strerror(errno);
      }
    }
    if (out.empty()) {
      try {
        out = "R" + body();
      } catch (const std::exception& e) {
        out = "R" + std::string("exception: ") + e.what();
      }
    }
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string got;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ChildResult result;
  if (WIFSIGNALED(status)) {
    result.how = WTERMSIG(status) == SIGALRM
                     ? "the child did not finish within " + std::to_string(seconds) + " s"
                     : "the child was ended by signal " + std::to_string(WTERMSIG(status));
    return result;
  }
  if (got.empty()) {
    result.how = "the child reported nothing";
    return result;
  }
  result.ended = true;
  if (got[0] == 'S')
    result.skip = got.substr(1);
  else
    result.text = got.substr(1);
  return result;
}

// The largest resident size the calling process has reached, in KiB. In a
// freshly forked child it starts at the size the child began with.
inline long PeakResidentKiB() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

}  // namespace q7r4::test
