// bench-ctl: q7r4ctl against paced and unpaced q7r4-sim.
//
//   1. four ports at once: a batch of four rows on four paced simulators,
//      against one row on one (one device's Write plus verifying Read);
//      goal: at most 1.15 times;
//   2. station mode: 40 rows on four paced, swapping simulators (gap 0),
//      against 10 rows on one; goal: at most 1.1 times ten devices' time;
//   3. q7r4ctl read against an unpaced simulator: process start to exit
//      beside the exchange itself (the "ms" of --json); goal: within 15 ms;
//   4. the libraries a running q7r4ctl has mapped: no Qt Gui or Widgets;
//   5. the report's cost per device, in process: recording a row in flight
//      (before its Write frame) in a report of 1,000 rows, goal: at most
//      2 ms (median); and every report call of one device (take, in flight,
//      record, counts) in a report of 10,000 rows, goal: at most 10 ms.
//
//   <build>/bench/ctl/bench-ctl [runs]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/report_queue.h"
#include "settings/settings_format.h"
#include "sim/sample_fields.h"
#include "sim/sim_process.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using q7r4::sim::SimProcess;

fs::path g_dir;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteSettings() {
  q7r4::FieldTexts f = q7r4::sim::SampleFieldTexts();
  f.ComboBox1Index = 0;
  WriteFile(g_dir / "trovix1.ini", q7r4::JoinLines(q7r4::SettingsLinesOf(f)));
}

void WritePlan(int rows) {
  std::string text = "serial,mac\n";
  for (int k = 1; k <= rows; ++k) {
    char line[64];
    std::snprintf(line, sizeof line, "%d,0011223344%02X\n", 2000 + k, k);
    text += line;
  }
  WriteFile(g_dir / "plan.csv", text);
  fs::remove(g_dir / "plan.report.csv");
}

pid_t Spawn(const std::vector<std::string>& args) {
  std::vector<std::string> all = {Q7R4CTL_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addchdir_np(&actions, g_dir.c_str());
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, (g_dir / "out").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Runs q7r4ctl to its end; its wall time in ms, or -1 when it failed.
double TimeRun(const std::vector<std::string>& args) {
  const auto start = Clock::now();
  const pid_t pid = Spawn(args);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  const double ms = Ms(Clock::now() - start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

std::vector<std::unique_ptr<SimProcess>> StartSims(int count,
                                                   const std::vector<std::string>& args) {
  std::vector<std::unique_ptr<SimProcess>> sims;
  for (int k = 0; k < count; ++k) {
    sims.push_back(std::make_unique<SimProcess>(Q7R4_SIM_PATH, args, true));
    if (sims.back()->path().empty()) {
      std::fprintf(stderr, "q7r4-sim did not start\n");
      std::exit(1);
    }
  }
  return sims;
}

std::string PortList(const std::vector<std::unique_ptr<SimProcess>>& sims, int count) {
  std::string list;
  for (int k = 0; k < count; ++k)
    list += (k ? "," : "") + sims[static_cast<std::size_t>(k)]->path();
  return list;
}

// A batch of `rows` on the first `ports` simulators, median of `runs`.
double BatchMs(const std::vector<std::unique_ptr<SimProcess>>& sims, int ports, int rows, bool wait,
               int runs) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    WritePlan(rows);
    std::vector<std::string> args = {"batch", "plan.csv", "--ports", PortList(sims, ports)};
    if (wait) args.push_back("--wait");
    const double ms = TimeRun(args);
    if (ms < 0) {
      std::fprintf(stderr, "batch failed\n");
      std::exit(1);
    }
    times.push_back(ms);
  }
  return Median(times);
}

// What one synced append of a report line costs on the disk under g_dir:
// the floor of any record that survives a power loss. Median, in ms.
double SyncFloorMs() {
  const fs::path path = g_dir / "sync-floor";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (fd < 0) return -1;
  const std::string line(90, 'x');
  std::vector<double> times;
  for (int k = 0; k < 100; ++k) {
    const auto start = Clock::now();
    if (::write(fd, line.data(), line.size()) < 0 || ::fdatasync(fd) != 0) break;
    times.push_back(Ms(Clock::now() - start));
  }
  ::close(fd);
  fs::remove(path);
  return Median(times);
}

// The report calls of `devices` devices in a report of `rows` rows: the
// median of the in-flight record and of all calls of one device, in ms.
std::pair<double, double> ReportCost(int rows, int devices) {
  using namespace q7r4::engine;
  std::vector<WorkRow> work;
  for (int k = 1; k <= rows; ++k) {
    WorkRow w;
    w.row = k;
    w.fields = q7r4::sim::SampleFieldTexts();
    w.serial = static_cast<std::uint16_t>(k);
    w.fields.EditSerial = std::to_string(k);
    work.push_back(std::move(w));
  }
  const fs::path report = g_dir / ("cost-" + std::to_string(rows) + ".report.csv");
  auto queue = ReportQueue::Open(report.string(), work, "bench-ctl");
  const PortRef port{"COM1", "/dev/ttyUSB0"};
  std::vector<double> inFlight, whole;
  for (int d = 0; d < devices; ++d) {
    const auto start = Clock::now();
    const std::optional<WorkRow> row = queue->Take(port);
    if (!row) break;
    const auto marking = Clock::now();
    queue->MarkInFlight(row->row, port, DeviceSeen{0, 1, 0x0103});
    inFlight.push_back(Ms(Clock::now() - marking));
    RowEnd end;
    end.verified = true;
    end.port = port;
    end.device = DeviceSeen{*row->serial, 1, 0x0103};
    end.time = std::chrono::system_clock::now();
    queue->Record(row->row, end);
    queue->Count();
    whole.push_back(Ms(Clock::now() - start));
  }
  return {Median(inFlight), Median(whole)};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  char tmpl[] = "/tmp/q7r4-bench-ctl-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  g_dir = tmpl;
  WriteSettings();

  {
    // A fresh device after each one: a device that holds a row's serial
    // number already is never written again.
    const auto sims = StartSims(4, {"--paced", "--swap-after", "1", "--swap-gap", "0"});
    const double one = BatchMs(sims, 1, 1, false, runs);
    const double four = BatchMs(sims, 4, 4, false, runs);
    std::printf("four ports at once (paced, median of %d):\n", runs);
    std::printf("  one row on one port (Write + verifying Read): %7.1f ms\n", one);
    std::printf(
        "  four rows on four ports:                      %7.1f ms  = %.2fx (goal <= 1.15x)\n", four,
        four / one);
  }
  {
    const auto sims = StartSims(4, {"--paced", "--swap-after", "1", "--swap-gap", "0"});
    const int stationRuns = std::max(1, runs / 2);
    const double ten = BatchMs(sims, 1, 10, true, stationRuns);
    const double forty = BatchMs(sims, 4, 40, true, stationRuns);
    std::printf("station mode (paced, swap gap 0, median of %d):\n", stationRuns);
    std::printf("  10 rows on one port (ten devices):            %7.1f ms  (%.1f ms a device)\n",
                ten, ten / 10);
    std::printf(
        "  40 rows on four ports:                        %7.1f ms  = %.2fx (goal <= 1.1x)\n", forty,
        forty / ten);
  }
  {
    const auto sims = StartSims(1, {});
    std::vector<double> wall, exchange;
    for (int r = 0; r < runs * 4; ++r) {
      const double ms = TimeRun({"read", "--json", "--port", sims[0]->path()});
      const QJsonObject o =
          QJsonDocument::fromJson(QByteArray::fromStdString(ReadFile(g_dir / "out"))).object();
      if (ms < 0 || !o["ok"].toBool()) {
        std::fprintf(stderr, "read failed\n");
        return 1;
      }
      wall.push_back(ms);
      exchange.push_back(o["ms"].toDouble());
    }
    const double w = Median(wall), x = Median(exchange);
    std::printf("q7r4ctl read, unpaced simulator (median of %d):\n", runs * 4);
    std::printf(
        "  process start to exit %.1f ms, exchange %.1f ms: %.1f ms around it (goal <= 15 ms)\n", w,
        x, w - x);
  }
  {
    // A read of a silent device keeps the process alive for a while.
    const auto sims = StartSims(1, {"--silent"});
    const pid_t pid = Spawn({"read", "--port", sims[0]->path()});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::string maps = ReadFile("/proc/" + std::to_string(pid) + "/maps");
    std::set<std::string> qt;
    std::istringstream lines(maps);
    for (std::string line; std::getline(lines, line);) {
      const std::size_t at = line.find("libQt6");
      if (at != std::string::npos) qt.insert(line.substr(line.rfind('/') + 1));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    std::printf("libraries of a running q7r4ctl (/proc/%d/maps):", static_cast<int>(pid));
    bool gui = false;
    for (const std::string& lib : qt) {
      std::printf(" %s", lib.c_str());
      gui = gui || lib.find("Gui") != std::string::npos || lib.find("Widgets") != std::string::npos;
    }
    std::printf("\n  Qt Gui or Widgets loaded: %s\n", gui ? "YES" : "no");
  }
  {
    const auto [inFlight, small] = ReportCost(1000, 200);
    const auto [inFlightLarge, whole] = ReportCost(10000, 200);
    std::printf("the report's cost per device (median of 200 devices):\n");
    std::printf("  one synced line on this disk (the floor of a durable record): %.2f ms\n",
                SyncFloorMs());
    std::printf("  in flight, report of 1,000 rows:   %6.2f ms (goal <= 2 ms)\n", inFlight);
    std::printf("  every call, report of 1,000 rows:  %6.2f ms\n", small);
    std::printf("  in flight, report of 10,000 rows:  %6.2f ms\n", inFlightLarge);
    std::printf("  every call, report of 10,000 rows: %6.2f ms (goal <= 10 ms)\n", whole);
  }
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return 0;
}
