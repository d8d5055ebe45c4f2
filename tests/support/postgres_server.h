#pragma once

// A PostgreSQL 15 server of a test's own: initdb and pg_ctl into a fresh
// folder, listening on a Unix socket there and on 127.0.0.1 at a free port,
// stopped and removed at the end. initdb refuses root, so under root (as in
// CI) the server runs as the user nobody. The role "q7r4" may connect
// through the socket without a password and over TCP with kPassword.

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace q7r4::test {

class PostgresServer {
 public:
  static constexpr const char* kBin = "/usr/lib/postgresql/15/bin";
  static constexpr const char* kPassword = "line-secret";

  // `durable`: fsync as a real server does (benchmarks); tests go without.
  // Commits are synchronous either way: a server stopped with -m immediate
  // keeps every transaction it confirmed.
  explicit PostgresServer(bool durable = false) {
    if (::access((std::string(kBin) + "/pg_ctl").c_str(), X_OK) != 0) {
      skip_ = std::string("PostgreSQL 15 is not installed (no ") + kBin +
              "/pg_ctl; scripts/install-deps.sh installs it)";
      return;
    }
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("nobody");
      const group* gr = ::getgrnam("nogroup");
      if (pw == nullptr || gr == nullptr || ::access("/usr/bin/setpriv", X_OK) != 0) {
        skip_ = "running as root without the user nobody or setpriv to run PostgreSQL as";
        return;
      }
      uid_ = pw->pw_uid;
      gid_ = gr->gr_gid;
      asNobody_ = true;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "q7r4-pg-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      error_ = "mkdtemp failed";
      return;
    }
    dir_ = tmpl;
    if (asNobody_ && ::chown(dir_.c_str(), uid_, gid_) != 0) {
      error_ = "cannot give the server's folder to nobody";
      return;
    }
    const std::string pwfile = (dir_ / "pw").string();
    { std::ofstream(pwfile) << kPassword << "\n"; }
    if (asNobody_) (void)::chown(pwfile.c_str(), uid_, gid_);
    port_ = FreePort();
    if (!Run({Bin("initdb"), "-D", Data(), "-U", "q7r4", "--pwfile=" + pwfile, "-E", "UTF8",
              "--locale=C", "--auth-local=trust", "--auth-host=scram-sha-256", "--no-sync"},
             120)) {
      error_ = "initdb failed: " + Log("initdb.log");
      return;
    }
    std::ofstream conf(Data() + "/postgresql.auto.conf", std::ios::app);
    conf << "listen_addresses = '127.0.0.1'\nport = " << port_ << "\nunix_socket_directories = '"
         << dir_.string()
         << "'\nmax_connections = 60\nshared_buffers = 16MB\n"
         // Without fsync the data survives a server killed at any moment,
         // though not the machine's power cut: enough for tests.
         << (durable ? "" : "fsync = off\nfull_page_writes = off\n");
    conf.close();
    if (!Start()) error_ = "the server did not start: " + Log("server.log");
  }

  ~PostgresServer() {
    if (!dir_.empty()) {
      if (running_) Stop(true);
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);
    }
  }
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // Why the tests that need the server are skipped; empty when it runs.
  const std::string& SkipReason() const { return skip_; }
  // Why it failed to start (a test failure, not a skip).
  const std::string& Error() const { return error_; }
  bool Running() const { return running_; }
  int Port() const { return port_; }

  // Over TCP, with the password in PGPASSWORD or the URI as the test wants.
  std::string TcpUri(const std::string& db) const {
    return "postgresql://q7r4@127.0.0.1:" + std::to_string(port_) + "/" + db;
  }
  // Through the Unix socket, no password needed.
  std::string SocketUri(const std::string& db) const {
    return "postgresql:///" + db + "?host=" + dir_.string() + "&port=" + std::to_string(port_) +
           "&user=q7r4";
  }

  // A fresh, empty database; its name.
  std::string NewDatabase() {
    const std::string name = "t" + std::to_string(++databases_);
    Psql("postgres", "CREATE DATABASE " + name);
    return name;
  }
  // A fresh, empty database; its socket URI.
  std::string CreateDatabase() { return SocketUri(NewDatabase()); }

  // Runs SQL in `db` with psql; true when it succeeded.
  bool Psql(const std::string& db, const std::string& sql) {
    return Run({Bin("psql"), "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", dir_.string(), "-p",
                std::to_string(port_), "-U", "q7r4", "-d", db, "-c", sql},
               60);
  }

  // pg_ctl stop; `immediate`: as a crash would (-m immediate).
  bool Stop(bool immediate) {
    running_ = !Run({Bin("pg_ctl"), "-D", Data(), "-m", immediate ? "immediate" : "fast", "-w",
                     "-t", "60", "stop"},
                    90);
    return !running_;
  }

  bool Start() {
    running_ = Run({Bin("pg_ctl"), "-D", Data(), "-l", (dir_ / "server.log").string(), "-w", "-t",
                    "60", "start"},
                   90);
    return running_;
  }

 private:
  static int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
  }

  std::string Bin(const std::string& name) const { return std::string(kBin) + "/" + name; }
  std::string Data() const { return (dir_ / "data").string(); }
  std::string Log(const std::string& name) const {
    std::ifstream in(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Runs `argv` (as nobody under root), its output to initdb.log or
  // command.log; false when it fails or outlasts `seconds`.
  bool Run(std::vector<std::string> argv, int seconds) const {
    const std::string log =
        (dir_ / (argv[0].find("initdb") != std::string::npos ? "initdb.log" : "command.log"))
            .string();
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0666);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      const int null = ::open("/dev/null", O_RDONLY);
      if (null >= 0) ::dup2(null, 0);
      if (asNobody_ &&
          (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0)) {
        ::_exit(126);
      }
      ::setenv("LC_ALL", "C", 1);
      ::unsetenv("PGPASSWORD");
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    if (asNobody_) (void)::chown(log.c_str(), uid_, gid_);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int status = 0;
    for (;;) {
      const pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) break;
      if (done < 0) return false;
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  std::filesystem::path dir_;
  std::string skip_;
  std::string error_;
  bool asNobody_ = false;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  int port_ = 0;
  bool running_ = false;
  int databases_ = 0;
};

// One server for a whole test program, started at its first use and
// stopped when the program ends.
inline PostgresServer& SharedPostgresServer() {
  static PostgresServer server;
  return server;
}

}  // namespace q7r4::test
