// Serial round trip against q7r4-sim: prints the figures, asserts nothing.
//
//   round trip: from the start of the 501-byte write to the end of the
//               237-byte read, median of several runs
//     unpaced   the link's own overhead (the simulator answers at once)
//     paced     the simulator keeps 115200-baud line time; goal: at most
//               1.03 times the 64.06 ms that 738 bytes take on the line
//   silent device: how long the 237-byte read takes to fail; goal: its
//               documented total limit plus at most 10 ms
//
// Usage: bench-serial [runs]   (default 25 round trips, 3 silent reads)

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "serial/read_timer.h"
#include "serial/serial_port.h"
#include "sim/sim_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using q7r4::sim::SimProcess;

constexpr double kLineMs = 738.0 * 10.0 * 1000.0 / 115200.0;  // 64.0625 ms

std::array<unsigned char, 501> Frame() {
  std::array<unsigned char, 501> f{};
  f[0] = 0x03;
  for (int i = 1; i <= 498; ++i) f[static_cast<std::size_t>(i)] = (i % 2) ? 'f' : '0';
  f[499] = 0x0A;
  f[500] = 0x0D;
  return f;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2.0;
}

bool OpenSim(const SimProcess& sim, q7r4::SerialPort& port) {
  if (sim.path().empty() || !port.Open(sim.path())) {
    std::fprintf(stderr, "bench-serial: cannot open the simulator's terminal: %s\n",
                 port.LastError().systemMessage.c_str());
    return false;
  }
  return true;
}

// Round trips in milliseconds; empty on a failed exchange.
std::vector<double> RoundTrips(const std::vector<std::string>& simArgs, int runs) {
  SimProcess sim(Q7R4_SIM_PATH, simArgs, true);
  q7r4::SerialPort port;
  if (!OpenSim(sim, port)) return {};
  const auto frame = Frame();
  std::array<unsigned char, 237> reply{};
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    int written = 0;
    int read = 0;
    const auto t0 = Clock::now();
    const bool ok = port.Write(frame.data(), 501, &written) && port.Read(reply.data(), 237, &read);
    const auto t1 = Clock::now();
    // The simulator's default version word: a reply, not stale bytes.
    if (ok && (reply[1] != 0x81 || reply[2] != 0x03)) {
      std::fprintf(stderr, "bench-serial: the reply is not the simulator's\n");
      return {};
    }
    if (!ok) {
      std::fprintf(stderr, "bench-serial: exchange failed: %s\n",
                   port.LastError().systemMessage.c_str());
      return {};
    }
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  return ms;
}

std::vector<double> SilentReads(int runs) {
  SimProcess sim(Q7R4_SIM_PATH, {"--silent"}, true);
  q7r4::SerialPort port;
  if (!OpenSim(sim, port)) return {};
  std::array<unsigned char, 237> reply{};
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    int read = 0;
    const auto t0 = Clock::now();
    port.Read(reply.data(), 237, &read);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return ms;
}

void Print(const char* what, const std::vector<double>& ms) {
  std::printf("%-34s median %9.3f ms   min %9.3f   max %9.3f   (%zu runs)\n", what, Median(ms),
              *std::min_element(ms.begin(), ms.end()), *std::max_element(ms.begin(), ms.end()),
              ms.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 25;
  const int silentRuns = std::min(runs, 3);

  const std::vector<double> unpaced = RoundTrips({}, runs);
  const std::vector<double> paced = RoundTrips({"--paced"}, runs);
  const std::vector<double> silent = SilentReads(silentRuns);
  if (unpaced.empty() || paced.empty() || silent.empty()) return 1;

  const double ratio = Median(paced) / kLineMs;
  const double limitMs =
      std::chrono::duration<double, std::milli>(q7r4::ReadTimer::TotalLimit(237)).count();
  const double overshoot = Median(silent) - limitMs;

  std::printf("serial round trip, 501 bytes out and 237 back, against q7r4-sim\n");
  Print("unpaced (link overhead)", unpaced);
  Print("paced at 115200 baud", paced);
  std::printf("%-34s %.4f of %.2f ms line time (goal <= 1.03: %s)\n", "paced ratio", ratio, kLineMs,
              ratio <= 1.03 ? "met" : "MISSED");
  Print("silent device, read fails after", silent);
  std::printf("%-34s %+.3f ms over the %.0f ms limit (goal <= 10 ms: %s)\n", "silent overshoot",
              overshoot, limitMs, overshoot <= 10.0 ? "met" : "MISSED");
  return 0;
}
