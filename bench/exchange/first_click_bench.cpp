// The first Read click of a run next to the later ones, with the program's
// own key provider: the first click that saves a password needs the per-user
// key, and asking for it must not stall the click when the session has no
// Secret Service (or no bus at all). Prints the figures, asserts nothing.
//
//   first click       from the call to the outcome, the first of a fresh process
//   later clicks      the clicks after it in the same process
//   goal              first click within 50 ms of the later ones
// Each round runs in a process of its own (forked before anything is loaded);
// the medians over the rounds are printed.
//
// Run it in the session to be measured, e.g. on a private bus:
//   dbus-run-session -- <build>/bench/exchange/bench-first-click [rounds] [clicks]
// The key file goes to a temporary folder (XDG_CONFIG_HOME is set for it).

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "exchange/exchange.h"
#include "serial/port_list.h"
#include "serial/serial_link.h"
#include "settings/key_provider.h"
#include "settings/settings_store.h"
#include "sim/sample_fields.h"
#include "sim/sim_process.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// One round in this (fresh) process: the click times in ms, empty on failure.
std::vector<double> Round(int runs) {
  char tmpl[] = "/tmp/q7r4-bench-first-XXXXXX";
  if (!::mkdtemp(tmpl)) return {};
  const fs::path dir = tmpl;
  ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);

  q7r4::sim::SimProcess sim(Q7R4_SIM_PATH, {}, true);
  if (sim.path().empty()) {
    std::fprintf(stderr, "bench-first-click: q7r4-sim did not start\n");
    return {};
  }
  q7r4::PortEntry e;
  e.number = 1;
  e.devicePath = sim.path();
  e.text = "COM1 (sim)";
  q7r4::SerialLink link;
  link.SetPortMap(q7r4::PortMap({e}));
  q7r4::SerialLinkLine line(link);

  std::vector<double> ms;
  {
    q7r4::SettingsStore store(q7r4::MakeDefaultKeyProvider(), dir);
    store.ReadSettingsFile();
    const q7r4::LocalDateTime now{2026, 12, 15, 10, 30, 0};
    for (int i = 0; i < runs; ++i) {
      const auto t0 = Clock::now();
      const q7r4::ExchangeOutcome out =
          q7r4::ButtonWriteClick(q7r4::sim::SampleFieldTexts(), e.text, false, now, store, line);
      const auto t1 = Clock::now();
      if (!out.labelInf || out.labelInf->rfind("Read OK", 0) != 0) {
        std::fprintf(stderr, "bench-first-click: unexpected outcome '%s'\n",
                     out.labelInf.value_or(out.messageBox.value_or("")).c_str());
        return {};
      }
      ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
  }
  link.ClosePort();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  q7r4::PreventBusAutolaunch();  // as the program does
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int runs = argc > 2 ? std::max(2, std::atoi(argv[2])) : 10;

  std::vector<double> firsts, laters;
  for (int r = 0; r < rounds; ++r) {
    int pipe[2];
    if (::pipe(pipe) != 0) return 1;
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(pipe[0]);
      const std::vector<double> ms = Round(runs);
      double pair[2] = {-1, -1};
      if (!ms.empty()) {
        pair[0] = ms.front();
        pair[1] = Median(std::vector<double>(ms.begin() + 1, ms.end()));
      }
      const bool sent = ::write(pipe[1], pair, sizeof pair) == static_cast<ssize_t>(sizeof pair);
      ::_exit(sent ? 0 : 1);
    }
    ::close(pipe[1]);
    double pair[2] = {-1, -1};
    const bool got = ::read(pipe[0], pair, sizeof pair) == static_cast<ssize_t>(sizeof pair);
    ::close(pipe[0]);
    ::waitpid(child, nullptr, 0);
    if (!got || pair[0] < 0) return 1;
    firsts.push_back(pair[0]);
    laters.push_back(pair[1]);
  }

  const double first = Median(firsts);
  const double later = Median(laters);
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::printf("Read clicks against the unpaced simulator, session bus %s\n",
              q7r4::SessionBusPresent() ? (bus ? bus : "(runtime dir)") : "none");
  std::printf("  first click, median      %8.2f ms  (%d rounds, max %.2f)\n", first, rounds,
              *std::max_element(firsts.begin(), firsts.end()));
  std::printf("  later clicks, median     %8.2f ms  (%d clicks a round)\n", later, runs - 1);
  std::printf("  difference               %8.2f ms  goal <= 50  %s\n", first - later,
              first - later <= 50.0 ? "met" : "MISSED");
  return 0;
}
