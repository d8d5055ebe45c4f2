// bench-line: a line of stations on one PostgreSQL ledger, against the same
// ports each running a batch with a report file of its own.
//
//   1. STATIONS q7r4ctl processes (batch --ledger --plan --wait), PORTS ports
//      each, draw one plan of ROWS rows (serial numbers and MACs) from one
//      PostgreSQL server (the bench's own, fsync on, reached over TCP on this
//      machine); every port is an unpaced q7r4-sim whose device is swapped
//      the moment it is done. Wall time, devices per second, the serial
//      numbers found on two devices (the simulators' state files are the
//      truth) and the rows done per `ledger status` and `ledger export`;
//   2. the same number of ports on fresh simulators, each running a batch of
//      its own share of the rows with a report file, all at once: wall time
//      and devices per second;
//   3. the ledger's devices per second over the report files'; goal >= 0.8.
//
//   <build>/bench/ledger/bench-line [STATIONS [PORTS [ROWS]]]   (8 4 4000)

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ctl/csv.h"
#include "settings/settings_format.h"
#include "sim/sample_fields.h"
#include "sim/sim_process.h"
#include "support/postgres_server.h"
#include "support/temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using q7r4::sim::SimProcess;

// Fresh devices report serial numbers from here up, each simulator in a
// range of its own; the plan's serial numbers stay below.
constexpr int kFirstDeviceSerial = 32768;
constexpr int kMaxRows = 30000;

struct Scale {
  int stations = 8;
  int ports = 4;  // per station
  int rows = 4000;
  int Sims() const { return stations * ports; }
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// CPU seconds (user + system) in a /proc/PID/stat text: the process's own,
// plus, with `children`, those of its children that it waited for.
double CpuOfStat(const std::string& stat, bool children) {
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string field; fields >> field;) f.push_back(field);
  // From the state on: utime is the 12th, stime, cutime and cstime follow.
  if (f.size() < 15) return 0;
  double ticks = std::stod(f[11]) + std::stod(f[12]);
  if (children) ticks += std::stod(f[13]) + std::stod(f[14]);
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double CpuOfProcess(pid_t pid) {
  return CpuOfStat(ReadFile("/proc/" + std::to_string(pid) + "/stat"), false);
}

// The CPU seconds the PostgreSQL server on `port` has spent so far: its
// postmaster, the backends it has reaped and the processes it runs now.
double ServerCpu(int port) {
  std::error_code ec;
  pid_t postmaster = -1;
  std::map<pid_t, std::string> stats;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const std::string stat = ReadFile(entry.path() / "stat");
    if (stat.find("(postgres)") == std::string::npos) continue;
    stats[pid] = stat;
    std::string cmdline = ReadFile(entry.path() / "cmdline");
    std::replace(cmdline.begin(), cmdline.end(), '\0', '\n');
    const std::size_t d = cmdline.find("\n-D\n");
    if (d == std::string::npos) continue;
    const std::string data = cmdline.substr(d + 4, cmdline.find('\n', d + 4) - d - 4);
    if (ReadFile(fs::path(data) / "postgresql.auto.conf")
            .find("port = " + std::to_string(port) + "\n") != std::string::npos) {
      postmaster = pid;
    }
  }
  if (postmaster < 0) return 0;
  double cpu = CpuOfStat(stats[postmaster], true);
  for (const auto& [pid, stat] : stats) {
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == postmaster) cpu += CpuOfStat(stat, false);
  }
  return cpu;
}

// Starts q7r4ctl in `dir`, its output to `out` and `err`; its pid.
pid_t Spawn(const fs::path& dir, const std::vector<std::string>& args, const fs::path& out,
            const fs::path& err) {
  std::vector<std::string> all = {Q7R4CTL_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + std::string(Q7R4CTL_PATH));
  return pid;
}

// Waits for `pid` to end; its exit status, and the CPU seconds it spent
// added to `cpu`.
int Wait(pid_t pid, double* cpu = nullptr) {
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid) return -1;
  if (cpu != nullptr) {
    *cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs q7r4ctl to its end; its standard output. A failure throws, naming
// the command and what it said.
std::string Capture(const fs::path& dir, const std::vector<std::string>& args) {
  const fs::path out = dir / "capture.out";
  const fs::path err = dir / "capture.err";
  const int rc = Wait(Spawn(dir, args, out, err));
  if (rc != 0) {
    throw std::runtime_error("q7r4ctl " + args[0] + " " + args[1] + " exited " +
                             std::to_string(rc) + ": " + ReadFile(err));
  }
  return ReadFile(out);
}

// The simulators of one run: `count` unpaced devices swapped after each
// Write, each keeping every serial number written in its state file.
class Sims {
 public:
  Sims(const fs::path& dir, const std::string& tag, int count) {
    const int span = (65536 - kFirstDeviceSerial) / count;
    for (int k = 0; k < count; ++k) {
      states_.push_back(dir / (tag + "-sim" + std::to_string(k) + ".state.json"));
      const std::vector<std::string> args = {
          "--swap-after", "1",
          "--swap-gap",   "0",
          "--ser",        std::to_string(kFirstDeviceSerial + k * span),
          "--state",      states_.back().string()};
      sims_.push_back(std::make_unique<SimProcess>(Q7R4_SIM_PATH, args, true));
      if (sims_.back()->path().empty()) throw std::runtime_error("q7r4-sim did not start");
    }
  }

  // The terminals of simulators [first, first + count), comma-separated.
  std::string Ports(int first, int count) const {
    std::string list;
    for (int k = first; k < first + count; ++k)
      list += (list.empty() ? "" : ",") + sims_[static_cast<std::size_t>(k)]->path();
    return list;
  }

  // Stops the simulators; their state files stay. The CPU seconds they spent.
  double Stop() {
    double cpu = 0;
    for (const auto& sim : sims_) cpu += CpuOfProcess(sim->pid());
    sims_.clear();
    return cpu;
  }

  // Every serial number written -> how many Writes took it, over all
  // simulators (each device takes one Write before it is swapped).
  std::map<int, int> Written() const {
    std::map<int, int> times;
    for (const fs::path& state : states_) {
      const QJsonObject o =
          QJsonDocument::fromJson(QByteArray::fromStdString(ReadFile(state))).object();
      for (const auto& v : o["written"].toArray()) ++times[v.toInt()];
    }
    return times;
  }

  const std::vector<fs::path>& States() const { return states_; }

 private:
  std::vector<std::unique_ptr<SimProcess>> sims_;
  std::vector<fs::path> states_;
};

struct Outcome {
  double seconds = 0;
  int devices = 0;  // Writes the simulators took
  int twice = 0;    // serial numbers written to more than one device
  std::vector<int> exits;
  // CPU seconds spent by the q7r4ctl processes, the simulators and the
  // PostgreSQL server (none for the report files).
  double ctlCpu = 0;
  double simCpu = 0;
  double serverCpu = 0;
  double PerSecond() const { return seconds > 0 ? devices / seconds : 0; }
};

struct Command {
  std::vector<std::string> args;
  fs::path out;  // its standard output; standard error beside it as .err
};

// Starts every command at once and waits for all of them; what they came
// to on `sims`, which are stopped.
Outcome RunAll(const fs::path& dir, const std::vector<Command>& commands, Sims& sims,
               int serverPort) {
  Outcome o;
  const double serverBefore = serverPort > 0 ? ServerCpu(serverPort) : 0;
  std::vector<pid_t> pids;
  const auto start = Clock::now();
  for (const Command& c : commands) {
    fs::path err = c.out;
    pids.push_back(Spawn(dir, c.args, c.out, err.replace_extension(".err")));
  }
  for (const pid_t pid : pids) o.exits.push_back(Wait(pid, &o.ctlCpu));
  o.seconds = Seconds(Clock::now() - start);
  if (serverPort > 0) o.serverCpu = ServerCpu(serverPort) - serverBefore;
  o.simCpu = sims.Stop();
  for (const auto& [serial, times] : sims.Written()) {
    o.devices += times;
    if (times > 1) ++o.twice;
  }
  return o;
}

std::string ExitsText(const std::vector<int>& exits) {
  std::map<int, int> count;
  for (const int e : exits) ++count[e];
  std::string text;
  for (const auto& [code, n] : count)
    text += (text.empty() ? "" : ", ") + std::to_string(n) + " exit " + std::to_string(code);
  return text;
}

// The plan's rows [first, first + count) as a plan file: serial number k
// and a MAC of its own on row k.
std::string PlanText(int first, int count) {
  std::string text = "serial,mac\r\n";
  for (int k = first; k < first + count; ++k) {
    char mac[13];
    std::snprintf(mac, sizeof mac, "02%010X", k);
    text += std::to_string(k) + "," + mac + "\r\n";
  }
  return text;
}

// A serial number on two devices is a fault of the ledger: what shows it
// is copied to a folder that stays.
void KeepEvidence(const fs::path& dir, const Sims& sims, const std::string& ledger) {
  std::string tmpl = (fs::temp_directory_path() / "q7r4-bench-line-fault-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return;
  const fs::path keep = tmpl;
  std::error_code ec;
  for (const fs::path& state : sims.States()) fs::copy_file(state, keep / state.filename(), ec);
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string ext = entry.path().extension().string();
    if (ext == ".out" || ext == ".err")
      fs::copy_file(entry.path(), keep / entry.path().filename(), ec);
  }
  try {
    WriteFile(keep / "ledger-export.csv", Capture(dir, {"ledger", "export", "--ledger", ledger}));
  } catch (const std::exception& e) {
    WriteFile(keep / "ledger-export.err", e.what());
  }
  std::printf("   the simulators' states, the stations' output and the export are kept in %s\n",
              keep.c_str());
}

void PrintOutcome(const Outcome& o, const char* processes) {
  std::printf("   wall time:                       %.2f s\n", o.seconds);
  std::printf("   devices per second:              %.1f (%d devices written)\n", o.PerSecond(),
              o.devices);
  std::printf("   serial numbers on two devices: %d\n", o.twice);
  std::printf("   %s: %s\n", processes, ExitsText(o.exits).c_str());
  const double per = o.devices > 0 ? 1000.0 / o.devices : 0;
  std::printf(
      "   CPU per device:                  %.2f ms (q7r4ctl %.2f, simulators %.2f, "
      "PostgreSQL %.2f; %ld cores)\n",
      (o.ctlCpu + o.simCpu + o.serverCpu) * per, o.ctlCpu * per, o.simCpu * per, o.serverCpu * per,
      sysconf(_SC_NPROCESSORS_ONLN));
}

Outcome LedgerRun(const fs::path& dir, const Scale& scale, q7r4::test::PostgresServer& server) {
  const std::string ledger = server.TcpUri(server.NewDatabase());
  WriteFile(dir / "line.csv", PlanText(1, scale.rows));
  const auto importing = Clock::now();
  Capture(dir, {"ledger", "import", (dir / "line.csv").string(), "--ledger", ledger, "--name",
                "line", "--settings", (dir / "station.ini").string()});
  std::printf("   ledger import of %d rows: %.2f s\n", scale.rows,
              Seconds(Clock::now() - importing));

  Sims sims(dir, "ledger", scale.Sims());
  std::vector<Command> stations;
  for (int s = 0; s < scale.stations; ++s) {
    const std::string name = "st" + std::to_string(s + 1);
    stations.push_back({{"batch", "--ledger", ledger, "--plan", "line", "--ports",
                         sims.Ports(s * scale.ports, scale.ports), "--station", name, "--wait"},
                        dir / (name + ".out")});
  }
  const Outcome o = RunAll(dir, stations, sims, server.Port());
  PrintOutcome(o, "stations");

  const QJsonArray plans =
      QJsonDocument::fromJson(
          QByteArray::fromStdString(
              Capture(dir, {"ledger", "status", "--ledger", ledger, "--plan", "line", "--json"})))
          .object()["plans"]
          .toArray();
  const QJsonObject status = plans.isEmpty() ? QJsonObject() : plans[0].toObject();
  std::printf(
      "   rows done per ledger status:     %d of %d (pending %d, claimed %d, in doubt %d)\n",
      status["done"].toInt(), status["rows"].toInt(), status["pending"].toInt(),
      status["claimed"].toInt(), status["in_doubt"].toInt());
  const auto records =
      q7r4::ctl::ParseCsv(Capture(dir, {"ledger", "export", "--ledger", ledger, "--plan", "line"}));
  int done = 0;
  int rows = 0;
  if (const auto* r = std::get_if<std::vector<q7r4::ctl::CsvRecord>>(&records)) {
    for (std::size_t k = 1; k < r->size(); ++k) {
      ++rows;
      if ((*r)[k].size() > 2 && (*r)[k][2] == "done") ++done;
    }
  }
  std::printf("   rows done per ledger export:     %d of %d\n", done, rows);
  if (o.twice > 0) KeepEvidence(dir, sims, ledger);
  return o;
}

Outcome ReportRun(const fs::path& dir, const Scale& scale) {
  const int parts = scale.Sims();
  Sims sims(dir, "report", parts);
  std::vector<Command> batches;
  int first = 1;
  for (int p = 0; p < parts; ++p) {
    const int count = scale.rows / parts + (p < scale.rows % parts ? 1 : 0);
    const std::string plan = (dir / ("part" + std::to_string(p + 1))).string();
    WriteFile(plan + ".csv", PlanText(first, count));
    first += count;
    batches.push_back({{"batch", plan + ".csv", "--report", plan + ".report.csv", "--ports",
                        sims.Ports(p, 1), "--settings", (dir / "station.ini").string(), "--wait"},
                       plan + ".out"});
  }
  const Outcome o = RunAll(dir, batches, sims, 0);
  PrintOutcome(o, "batches");
  return o;
}

int Number(const char* text, const char* what, int most) {
  char* end = nullptr;
  const long n = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || n < 1 || n > most) {
    throw std::invalid_argument(std::string(what) + ": a number from 1 to " + std::to_string(most) +
                                ", not \"" + text + "\"");
  }
  return static_cast<int>(n);
}

int Bench(int argc, char** argv) {
  if (argc > 4) {
    std::fprintf(stderr, "usage: bench-line [STATIONS [PORTS [ROWS]]]   (default 8 4 4000)\n");
    return 2;
  }
  Scale scale;
  if (argc > 1) scale.stations = Number(argv[1], "STATIONS", 16);
  if (argc > 2) scale.ports = Number(argv[2], "PORTS", 8);
  if (argc > 3) scale.rows = Number(argv[3], "ROWS", kMaxRows);
  if (scale.Sims() > 64) throw std::invalid_argument("at most 64 ports in all");

  q7r4::test::TempDir dir;
  q7r4::test::PostgresServer server(true);
  if (!server.SkipReason().empty() || !server.Error().empty()) {
    std::fprintf(stderr, "bench-line: no PostgreSQL server: %s%s\n", server.SkipReason().c_str(),
                 server.Error().c_str());
    return 1;
  }
  // What the stations read from the environment is the bench's own.
  setenv("PGPASSWORD", q7r4::test::PostgresServer::kPassword, 1);
  setenv("XDG_STATE_HOME", (dir.path() / "state").c_str(), 1);
  for (const char* name : {"Q7R4_LEDGER", "Q7R4_PORTS", "Q7R4_PASSWORD", "Q7R4_GPRS_PASSWORD"})
    unsetenv(name);
  q7r4::FieldTexts fields = q7r4::sim::SampleFieldTexts();
  fields.ComboBox1Index = 0;
  WriteFile(dir.path() / "station.ini", q7r4::JoinLines(q7r4::SettingsLinesOf(fields)));

  std::printf(
      "1. %d stations x %d ports on one PostgreSQL ledger (TCP, fsync on), a plan of %d rows, "
      "unpaced simulators, swaps of 0 ms\n",
      scale.stations, scale.ports, scale.rows);
  std::fflush(stdout);
  const Outcome ledger = LedgerRun(dir.path(), scale, server);
  const int share = scale.rows / scale.Sims();
  const std::string each =
      std::to_string(share) +
      (scale.rows % scale.Sims() == 0 ? "" : " or " + std::to_string(share + 1));
  std::printf(
      "2. the same %d ports, fresh simulators, each a batch of its own with a report file "
      "(%s rows each)\n",
      scale.Sims(), each.c_str());
  std::fflush(stdout);
  const Outcome report = ReportRun(dir.path(), scale);
  const double ratio = report.PerSecond() > 0 ? ledger.PerSecond() / report.PerSecond() : 0;
  std::printf("3. devices per second, ledger / report files: %.2f (goal: ratio >= 0.8)\n", ratio);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Bench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-line: %s\n", e.what());
    return 1;
  }
}
