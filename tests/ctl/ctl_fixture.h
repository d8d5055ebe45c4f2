#pragma once

// Runs q7r4ctl as a child process against q7r4-sim, in a folder of its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "files/atomic_file.h"
#include "settings/settings_format.h"
#include "sim/sample_fields.h"
#include "sim/sim_process.h"
#include "support/temp_dir.h"
#include "types/field_table.h"

extern char** environ;

namespace q7r4::ctl::test {

namespace fs = std::filesystem;

struct CtlRun {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// The 20 lines of a settings file for `f`, passwords as plain text (the file
// format takes a plain line as the password itself).
inline std::string SettingsText(const FieldTexts& f) { return JoinLines(SettingsLinesOf(f)); }

// The file's bytes, empty when it is missing.
inline std::string Slurp(const fs::path& path) {
  return ReadRegularFile(path, 1 << 20).value_or("");
}

inline QJsonObject JsonObject(const std::string& text) {
  return QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
}

class CtlTest : public ::testing::Test {
 protected:
  using Env = std::map<std::string, std::string>;

  void SetUp() override {
    settings_ = dir_.path() / "station.ini";
    WriteSettings(sim::SampleFieldTexts());
  }

  void WriteSettings(const FieldTexts& f) { AtomicWriteFile(settings_, SettingsText(f)); }

  fs::path Path(const std::string& name) const { return dir_.path() / name; }

  // A simulator on a terminal of its own; its state and record files are
  // named after `name`.
  sim::SimProcess& StartSim(const std::string& name, std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--state", State(name).string(), "--record", Record(name).string()});
    sims_.push_back(std::make_unique<sim::SimProcess>(Q7R4_SIM_PATH, args, true));
    if (sims_.back()->path().empty()) ADD_FAILURE() << "q7r4-sim did not start";
    return *sims_.back();
  }
  fs::path State(const std::string& name) const { return Path(name + ".state.json"); }
  fs::path Record(const std::string& name) const { return Path(name + ".frame"); }

  // The serial numbers of every Write the simulator `name` took, in order.
  std::vector<int> Written(const std::string& name) const {
    std::vector<int> serials;
    for (const auto& v : JsonObject(Slurp(State(name)))["written"].toArray()) {
      serials.push_back(v.toInt());
    }
    return serials;
  }

  // Starts q7r4ctl with `args`; the environment is this process's without
  // the variables q7r4ctl reads, plus `env`. Its standard output goes to
  // `out`, or to the file Finish reads.
  pid_t Start(const std::vector<std::string>& args, const Env& env = {},
              const std::vector<std::string>& prefix = {}, const fs::path& out = {}) {
    std::vector<std::string> all = prefix;
    all.push_back(Q7R4CTL_PATH);
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string var = *e;
      const std::string name = var.substr(0, var.find('='));
      if (name == "Q7R4_PORTS" || name == "Q7R4_PASSWORD" || name == "Q7R4_GPRS_PASSWORD") continue;
      if (env.count(name) != 0) continue;  // given below instead
      vars.push_back(var);
    }
    for (const auto& [name, value] : env)
      vars.push_back(std::string(name).append("=").append(value));
    std::vector<char*> envp;
    for (std::string& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, dir_.path().c_str());
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stdin_.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO,
                                     (out.empty() ? OutPath() : out).c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, ErrPath().c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(rc, 0) << "cannot start q7r4ctl";
    return rc == 0 ? pid : -1;
  }

  // Waits for q7r4ctl to end; one that hangs is killed after 30 s.
  CtlRun Finish(pid_t pid) {
    CtlRun r;
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid > 0) {
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (done < 0) break;
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "q7r4ctl hangs; killed";
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    r.out = Slurp(OutPath());
    r.err = Slurp(ErrPath());
    return r;
  }

  CtlRun Run(const std::vector<std::string>& args, const Env& env = {}) {
    return Finish(Start(args, env));
  }

  // Runs q7r4ctl as the user nobody (through setpriv when this is root).
  CtlRun RunUnprivileged(const std::vector<std::string>& args) {
    if (geteuid() != 0) return Run(args);
    return Finish(Start(
        args, {}, {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"}));
  }

  // Waits until `done` holds, at most `ms`; the test fails if it never does.
  template <typename Predicate>
  bool WaitUntil(Predicate done, int ms = 10000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "gave up waiting";
    return false;
  }

  fs::path OutPath() const { return dir_.path() / "ctl.out"; }
  fs::path ErrPath() const { return dir_.path() / "ctl.err"; }

  q7r4::test::TempDir dir_;
  fs::path settings_;
  fs::path stdin_ = "/dev/null";  // what q7r4ctl reads as its standard input
  std::vector<std::unique_ptr<sim::SimProcess>> sims_;
};

}  // namespace q7r4::ctl::test
