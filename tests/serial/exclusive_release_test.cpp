// The exclusive flag of a serial port does not outlive the program: one
// process opens the port and ends, another opens it again, while this test
// process holds the terminal's other end all along (as q7r4-sim does).
//
// Root passes TIOCEXCL, so as root both processes run as nobody on a
// terminal given to nobody.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "line_fixtures.h"

extern char** environ;

namespace q7r4 {
namespace {

using testing::Pty;

// A run of the helper program, as nobody when this test runs as root.
class Helper {
 public:
  explicit Helper(const std::vector<std::string>& args) {
    std::vector<std::string> all;
    if (::geteuid() == 0) {
      all = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};
    }
    all.push_back(Q7R4_EXCLUSIVE_HELPER);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    int in[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    if (::pipe2(in, O_CLOEXEC) != 0) {
      ::close(out[0]);
      ::close(out[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  ~Helper() {
    Go();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ >= 0) ::close(out_);
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;

  // The next line it prints, waiting at most 5 s.
  std::string Line() {
    std::string line;
    pollfd p{out_, POLLIN, 0};
    while (::poll(&p, 1, 5000) > 0) {
      char c;
      if (::read(out_, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    return line;
  }
  void Signal(int sig) const { ::kill(pid_, sig); }
  // Ends its standard input: a holder goes on to end as its mode says.
  void Go() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // The wait status once it has ended.
  int Wait() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int in_ = -1;
};

// Exit code of a probe: 0 opened, 10 refused as busy.
int ProbeExitCode(const std::string& device) {
  Helper probe({"probe", device});
  const int status = probe.Wait();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ExclusiveRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) return;
    nobody_ = ::getpwnam("nobody");
    if (nobody_ == nullptr) {
      GTEST_SKIP() << "running as root, and there is no user nobody to drop to";
    }
    Helper check({});  // the helper's usage: exit code 2 when nobody could run it
    const int status = check.Wait();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 2) {
      GTEST_SKIP() << "running as root, and setpriv cannot run " << Q7R4_EXCLUSIVE_HELPER
                   << " as nobody (root passes TIOCEXCL, so the test needs another user)";
    }
  }

  // A terminal the helpers may open: as root, given to nobody.
  void Prepare(const Pty& pty) const {
    ASSERT_TRUE(pty.ok());
    if (nobody_ == nullptr) return;
    ASSERT_EQ(::chown(pty.path().c_str(), nobody_->pw_uid, nobody_->pw_gid), 0);
    ASSERT_EQ(::chmod(pty.path().c_str(), 0600), 0);
  }

  const passwd* nobody_ = nullptr;
};

TEST_F(ExclusiveRelease, TheNextProgramOpensThePortAfterTheFirstHasEnded) {
  struct Case {
    const char* name;
    const char* how;  // the helper's way of holding the port
    int signal;       // sent to it once it holds the port; 0: it is let go on
    bool diesBySignal;
    int probe;  // 0: the next program opens the port; 10: refused as busy
  };
  const Case cases[] = {
      {"normal exit", "exit", 0, false, 0},
      {"SIGTERM", "exit", SIGTERM, true, 0},
      {"SIGINT", "exit", SIGINT, true, 0},
      {"SIGHUP", "exit", SIGHUP, true, 0},
      {"SIGQUIT", "exit", SIGQUIT, true, 0},
      {"SIGABRT, as an uncaught exception ends", "exit", SIGABRT, true, 0},
      {"SIGSEGV", "exit", SIGSEGV, true, 0},
      {"SIGHUP ignored under nohup, then a normal exit", "nohup", 0, false, 0},
      // The fault itself, shown: without the release the flag stays.
      {"release not installed", "none", 0, false, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;  // this process holds the terminal's other end throughout
    ASSERT_NO_FATAL_FAILURE(Prepare(pty));
    ASSERT_EQ(ProbeExitCode(pty.path()), 0) << "the port is free before the holder starts";
    {
      Helper holder({"hold", pty.path(), c.how});
      ASSERT_EQ(holder.Line(), "ready");
      EXPECT_EQ(ProbeExitCode(pty.path()), 10) << "while it runs, the port is exclusive";
      if (c.signal != 0) {
        holder.Signal(c.signal);
      } else {
        holder.Go();
      }
      const int status = holder.Wait();
      if (c.diesBySignal) {
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), c.signal) << "the signal still ends the program";
      } else {
        ASSERT_TRUE(WIFEXITED(status)) << "status " << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
      }
    }
    EXPECT_EQ(ProbeExitCode(pty.path()), c.probe);
  }
}

}  // namespace
}  // namespace q7r4
