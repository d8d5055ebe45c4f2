#pragma once

// Runs q7r4-sim as a child process, for the tests and the bench that talk to it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace q7r4::sim {

// q7r4-sim run as a child process; the first line of its output names its
// terminal. Stopped with SIGTERM when the object goes.
class SimProcess {
 public:
  // quiet: its log on standard error goes to /dev/null.
  SimProcess(const std::string& program, const std::vector<std::string>& args, bool quiet = false) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return;
    // --exit-with-parent: a test that crashes leaves no simulator behind.
    std::vector<std::string> all = {program, "--exit-with-parent"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      close(out[0]);
      return;
    }
    out_ = out[0];
    path_ = ReadLine(5000);
  }
  ~SimProcess() {
    Stop();
    if (out_ >= 0) close(out_);
  }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // The terminal's path, empty when the simulator did not start.
  const std::string& path() const { return path_; }
  pid_t pid() const { return pid_; }

  // Sends SIGTERM and returns the exit status (-1 when not running).
  int Stop() {
    if (pid_ <= 0) return exitStatus_;
    kill(pid_, SIGTERM);
    return Wait();
  }

  // Waits for the simulator to end by itself, at most `ms`; its exit code,
  // or -1 when it is still running.
  int WaitForExit(int ms) {
    for (int waited = 0; pid_ > 0 && waited < ms; waited += 10) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exitStatus_;
      }
      usleep(10'000);
    }
    return pid_ > 0 ? -1 : exitStatus_;
  }

 private:
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exitStatus_;
  }

  std::string ReadLine(int timeoutMs) {
    std::string line;
    pollfd p{out_, POLLIN, 0};
    while (poll(&p, 1, timeoutMs) > 0) {
      char c;
      if (read(out_, &c, 1) != 1 || c == '\n') break;
      line += c;
    }
    return line;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int exitStatus_ = -1;
  std::string path_;
};

}  // namespace q7r4::sim
