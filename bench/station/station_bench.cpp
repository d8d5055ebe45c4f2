// Figures of the station window, printed, not asserted:
//   - CPU of the whole program (window and port threads) while four ports
//     wait for devices that never come (goal: below 1% of one core);
//   - how late the window's event loop answers while four unpaced simulated
//     devices, swapped after each Write, run a plan of 2,000 rows: a timer
//     that fires every 5 ms records its own lateness (goal: 16 ms at the
//     99th percentile).
//
//   bench-station [rows]     (QT_QPA_PLATFORM=offscreen unless set)
#include <sys/resource.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "serial/port_sources.h"
#include "sim/sim_process.h"
#include "station/default_source.h"
#include "station/station_window.h"

namespace fs = std::filesystem;
using namespace q7r4;
using namespace q7r4::station;

namespace {

// Sums user and system CPU time of the whole process, all threads included, adding seconds and
// microseconds separately; for example 1 s 900000 us of user time plus 0 s 200000 us of system
// time gives 1 + 1.1 = 2.1 s.
double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void Put(const fs::path& path, const std::string& text) {
  // Binary mode keeps the "\r\n" line ends of the settings exactly as written.
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A folder with a plan of `rows` rows and the settings under it.
fs::path MakeFolder(int rows) {
  // mkdtemp creates the folder and fills in the XXXXXX in place, so the buffer must stay writable;
  // on failure an empty path is returned.
  std::string tmpl = (fs::temp_directory_path() / "bench-station-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return {};
  const fs::path dir = tmpl;
  std::string plan = "serial\n";
  // The plan is a "serial" header followed by numbers counting up from 10001; for example rows = 3
  // gives 10001, 10002 and 10003.
  for (int i = 1; i <= rows; ++i) plan += std::to_string(10000 + i) + "\n";
  Put(dir / "plan.csv", plan);
  std::string settings;
  for (const char* line : {"192.0.2.10",
                           "5000",
                           "technician",
                           "demo-password",
                           "internet",
                           "1234",
                           "255.0.0.0",
                           "255.0.0.0",
                           "025100:10100",
                           "020910:10100",
                           "000000:10101",
                           "FFFFFF:10102",
                           "0012AB34CD56",
                           "device.example.net",
                           "1.1.1.1",
                           "8.8.8.8",
                           "",
                           "",
                           "01.06.09",
                           "0"}) {
    // Each of the twenty settings lines, the empty ones included, ends in "\r\n".
    settings += std::string(line) + "\r\n";
  }
  Put(dir / "trovix1.ini", settings);
  // The settings file is left readable and writable by its owner only.
  fs::permissions(dir / "trovix1.ini", fs::perms::owner_read | fs::perms::owner_write);
  return dir;
}

// Owns one measurement's temporary folder, its four simulators and the window.
struct Run {
  fs::path dir;
  std::vector<std::unique_ptr<sim::SimProcess>> sims;
  std::unique_ptr<StationWindow> window;

  // dir is declared first, so the folder exists before the constructor body builds paths from it.
  Run(int rows, const std::vector<std::string>& simArgs) : dir(MakeFolder(rows)) {
    std::string listed;
    StartChoice choice;
    choice.planFile = (dir / "plan.csv").string();
    choice.settingsFile = (dir / "trovix1.ini").string();
    for (int i = 1; i <= 4; ++i) {
      std::vector<std::string> args = simArgs;
      args.push_back("--ser");
      // The simulators get --ser values 1000, 2000, 3000 and 4000.
      args.push_back(std::to_string(i * 1000));
      sims.push_back(std::make_unique<sim::SimProcess>(Q7R4_SIM_PATH, args, true));
      // Each simulator's terminal path is appended with a ':' after it, so the list handed to
      // ListedPortDiscovery ends in a colon.
      listed += sims.back()->path() + ":";
      choice.ports.push_back("COM" + std::to_string(i));
    }
    engine::StationOptions options;
    options.wait = true;
    window = std::make_unique<StationWindow>(
        MakeDefaultPlanSource(), std::make_unique<ListedPortDiscovery>(listed), choice, options);
    // Sounds are switched off so the measurement doesn't play them.
    window->sounds.enabled = false;
    window->show();
  }
  ~Run() {
    // The window goes before the simulators it talks to, and the folder is removed last; the
    // error_code overload keeps a failed removal from throwing.
    window.reset();
    sims.clear();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

void WaitingCpu() {
  // Forty rows on silent simulators: after up to 10 s for opened and 2 s to settle, the CPU used
  // over 10 s of wall time is divided by that time, so 0.05 s over 10.0 s gives 0.5%.
  Run run(40, {"--silent"});
  QSignalSpy opened(run.window.get(), &StationWindow::opened);
  opened.wait(10000);
  QTest::qWait(2000);  // settled into waiting
  const double cpu0 = CpuSeconds();
  QElapsedTimer wall;
  wall.start();
  QTest::qWait(10000);
  const double share = (CpuSeconds() - cpu0) / (static_cast<double>(wall.elapsed()) / 1000.0);
  std::printf("four ports waiting for devices: %.2f%% of one core (goal below 1%%): %s\n",
              share * 100.0, share < 0.01 ? "met" : "NOT met");
}

void Lateness(int rows) {
  Run run(rows, {"--swap-after", "1", "--swap-gap", "0"});
  std::vector<double> late;
  late.reserve(100000);
  QElapsedTimer clock;
  QTimer tick;
  tick.setTimerType(Qt::PreciseTimer);
  tick.setInterval(5);
  // Zero marks the first tick, which only sets the baseline; each later tick records how far it
  // fired past the previous tick plus 5 ms, clamped at zero, so firing at 7.3 ms against an
  // expected 5.0 ms records 2.3 ms.
  qint64 expected = 0;
  QObject::connect(&tick, &QTimer::timeout, [&] {
    const qint64 now = clock.nsecsElapsed();
    if (expected != 0)
      late.push_back(static_cast<double>(std::max<qint64>(0, now - expected)) / 1e6);
    expected = now + 5'000'000;
  });
  QSignalSpy finished(run.window.get(), &StationWindow::runFinished);
  clock.start();
  tick.start();
  // Waits up to ten minutes for the run to finish; the figures are printed either way.
  const bool ended = finished.wait(600000);
  const double seconds = static_cast<double>(clock.elapsed()) / 1000.0;
  tick.stop();
  std::sort(late.begin(), late.end());
  // Takes the lower nearest rank of the sorted list: with 1000 samples, q = 0.99 picks index 989.
  auto at = [&](double q) {
    return late.empty() ? 0.0
                        : late[static_cast<std::size_t>(q * static_cast<double>(late.size() - 1))];
  };
  const engine::QueueCounts counts = run.window->Totals().Counts();
  std::printf("%d rows on four unpaced simulators: %s, %d done in %.1f s (%.0f devices/s)\n", rows,
              ended ? "finished" : "NOT finished", counts.done, seconds,
              static_cast<double>(counts.done) / seconds);
  std::printf(
      "event loop lateness over %zu ticks: median %.2f ms, p99 %.2f ms, max %.2f ms "
      "(goal p99 at most 16 ms): %s\n",
      late.size(), at(0.5), at(0.99), late.empty() ? 0.0 : late.back(),
      at(0.99) <= 16.0 ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
  // The platform has to be chosen before QApplication exists, and only when the caller hasn't set
  // one.
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  // Registered so StationEvent can travel through queued signal connections.
  qRegisterMetaType<engine::StationEvent>();
  // atoi gives 0 for text that isn't a number, and any count that isn't positive falls back to
  // 2000 below.
  const int rows = argc > 1 ? std::atoi(argv[1]) : 2000;
  WaitingCpu();
  Lateness(rows > 0 ? rows : 2000);
  return 0;
}
