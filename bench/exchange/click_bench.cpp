// A whole Read click (field checks, block, trace file, settings save, port,
// frame, reply, status lines) against q7r4-sim: prints the figures, asserts
// nothing.
//
//   paced click     from the call to the outcome, the simulator keeping
//                   115200-baud line time; goal: at most 1.05 times the
//                   64.06 ms that 738 bytes take on the line
//   silent device   from the call to "Error: device not answered!"
//
// Usage: bench-click [runs]   (default 15 clicks, 3 silent ones)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "exchange/exchange.h"
#include "serial/port_map.h"
#include "serial/serial_port.h"
#include "settings/key_provider.h"
#include "settings/settings_store.h"
#include "sim/sample_fields.h"
#include "sim/sim_process.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr double kLineMs = 738.0 * 10.0 * 1000.0 / 115200.0;  // 64.0625 ms

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

// Click times in milliseconds; empty when a click did not end as expected.
std::vector<double> Clicks(const std::vector<std::string>& simArgs, int runs,
                           const std::string& expectPrefix, const fs::path& dir) {
  q7r4::sim::SimProcess sim(Q7R4_SIM_PATH, simArgs, true);
  if (sim.path().empty()) {
    std::fprintf(stderr, "bench-click: q7r4-sim did not start\n");
    return {};
  }
  q7r4::PortEntry e;
  e.number = 1;
  e.devicePath = sim.path();
  e.text = "COM1 (sim)";
  q7r4::SerialPort port;
  q7r4::SerialPortLine line(port, q7r4::PortMap({e}));
  q7r4::SettingsStore store(std::make_unique<q7r4::MemoryKeyProvider>(q7r4::SecretKey::Random()),
                            dir);
  const q7r4::LocalDateTime now{2026, 12, 15, 10, 30, 0};
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    const q7r4::ExchangeOutcome out =
        q7r4::ButtonWriteClick(q7r4::sim::SampleFieldTexts(), e.text, false, now, store, line);
    const auto t1 = Clock::now();
    if (!out.labelInf || out.labelInf->rfind(expectPrefix, 0) != 0) {
      std::fprintf(stderr, "bench-click: unexpected outcome '%s'\n",
                   out.labelInf.value_or("").c_str());
      return {};
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  char tmpl[] = "/tmp/q7r4-bench-click-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;

  const std::vector<double> paced = Clicks({"--paced"}, runs, "Read OK", dir);
  const std::vector<double> silent = Clicks({"--silent"}, 3, "Error: device not answered!", dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (paced.empty() || silent.empty()) return 1;

  const double pacedMs = Median(paced);
  std::printf("Read click against the paced simulator (%d clicks)\n", runs);
  std::printf("  line time of 738 bytes   %8.2f ms\n", kLineMs);
  std::printf("  click to outcome, median %8.2f ms  (min %.2f, max %.2f)\n", pacedMs,
              *std::min_element(paced.begin(), paced.end()),
              *std::max_element(paced.begin(), paced.end()));
  std::printf("  ratio to line time       %8.3f   goal <= 1.05  %s\n", pacedMs / kLineMs,
              pacedMs / kLineMs <= 1.05 ? "met" : "MISSED");
  std::printf("Read click against a silent simulator (%zu clicks)\n", silent.size());
  std::printf("  to \"Error: device not answered!\", median %8.2f ms\n", Median(silent));
  return 0;
}
