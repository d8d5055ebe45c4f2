// Three stations on one plan, each a q7r4ctl process with two simulated
// ports whose devices are swapped the moment they are done; stations killed
// (SIGKILL) at random moments and started again, and, on PostgreSQL, the
// server stopped as a crash stops it and started again mid-run. Afterwards
// the simulators' states are the truth: no serial number on two devices,
// and the ledger's export says where each one went.

#include <signal.h>

#include <random>
#include <set>

#include "ctl/csv.h"
#include "ctl_fixture.h"
#include "support/postgres_server.h"

namespace q7r4::ctl::test {
namespace {

enum class Kind { Sqlite, Postgres };

constexpr int kStations = 3;
constexpr int kRows = 60;
constexpr int kKills = 20;

class LedgerCrashTest : public CtlTest, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    CtlTest::SetUp();
    if (GetParam() == Kind::Sqlite) {
      ledger_ = Path("line.db").string();
      return;
    }
    q7r4::test::PostgresServer& s = q7r4::test::SharedPostgresServer();
    if (!s.SkipReason().empty()) GTEST_SKIP() << s.SkipReason();
    ASSERT_TRUE(s.Error().empty()) << s.Error();
    ledger_ = s.CreateDatabase();
  }

  std::string Sim(int station, int port) const {
    return "s" + std::to_string(station) + "p" + std::to_string(port);
  }

  pid_t StartStation(int station) {
    const std::string ports = paths_[static_cast<std::size_t>(station) * 2] + "," +
                              paths_[static_cast<std::size_t>(station) * 2 + 1];
    // Each station is a PC of its own: its own state folder for the journal.
    return Start({"batch", "--ledger", ledger_, "--plan", "line", "--ports", ports, "--station",
                  "st" + std::to_string(station), "--wait", "--json"},
                 {{"XDG_STATE_HOME", Path("state" + std::to_string(station)).string()}});
  }

  // Every planned serial number -> the simulators whose devices took it.
  std::map<int, std::vector<std::string>> Devices() const {
    std::map<int, std::vector<std::string>> where;
    for (int s = 0; s < kStations; ++s) {
      for (int p = 0; p < 2; ++p) {
        for (const int serial : Written(Sim(s, p))) {
          where[serial].push_back(
              paths_[static_cast<std::size_t>(s) * 2 + static_cast<std::size_t>(p)]);
        }
      }
    }
    return where;
  }

  std::vector<CsvRecord> Export() {
    const CtlRun r = Run({"ledger", "export", "--ledger", ledger_});
    EXPECT_EQ(r.status, 0) << r.err;
    auto parsed = ParseCsv(r.out);
    return std::get<std::vector<CsvRecord>>(parsed);
  }

  std::string ledger_;
  std::vector<std::string> paths_;
};

TEST_P(LedgerCrashTest, KilledStationsAndACrashedServerPutNoSerialOnTwoDevices) {
  std::string plan = "serial,mac\r\n";
  for (int k = 1; k <= kRows; ++k) {
    char mac[13];
    std::snprintf(mac, sizeof mac, "0011224400%02X", k);
    plan += std::to_string(5000 + k) + "," + mac + "\r\n";
  }
  AtomicWriteFile(Path("line.csv"), plan);
  // Two imports of the plan at once: one stores it, the other finds it there.
  const pid_t first = Start({"ledger", "import", "line.csv", "--ledger", ledger_, "--settings",
                             settings_.string(), "--json"});
  const pid_t second = Start({"ledger", "import", "line.csv", "--ledger", ledger_, "--settings",
                              settings_.string(), "--json"});
  EXPECT_EQ(Finish(first).status, 0);
  EXPECT_EQ(Finish(second).status, 0);
  const CtlRun again =
      Run({"ledger", "import", "line.csv", "--ledger", ledger_, "--settings", settings_.string()});
  EXPECT_EQ(again.out, "the plan line is already imported; nothing changed\n") << again.err;

  // Devices that think 40 ms before each answer, swapped at once when done;
  // fresh devices report serial numbers far from the plan's.
  for (int s = 0; s < kStations; ++s) {
    for (int p = 0; p < 2; ++p) {
      paths_.push_back(StartSim(Sim(s, p), {"--swap-after", "1", "--swap-gap", "0", "--delay", "40",
                                            "--ser", std::to_string(100 * (s * 2 + p + 1))})
                           .path());
    }
  }
  std::vector<pid_t> stations;
  for (int s = 0; s < kStations; ++s) stations.push_back(StartStation(s));

  std::mt19937 random(20261215);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  int kills = 0;
  bool serverCrashed = false;
  while (kills < kKills && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(60 + random() % 250));
    const auto victim = static_cast<std::size_t>(random() % kStations);
    if (::kill(stations[victim], SIGKILL) == 0) {
      ::waitpid(stations[victim], nullptr, 0);
      ++kills;
    } else {
      ::waitpid(stations[victim], nullptr, 0);  // it had ended: no rows left for it
    }
    if (GetParam() == Kind::Postgres && !serverCrashed && kills == kKills / 2) {
      q7r4::test::PostgresServer& server = q7r4::test::SharedPostgresServer();
      ASSERT_TRUE(server.Stop(true));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      ASSERT_TRUE(server.Start());
      serverCrashed = true;
    }
    stations[victim] = StartStation(static_cast<int>(victim));
  }
  EXPECT_GE(kills, kKills / 2) << "the run ended before enough stations were killed";
  for (const pid_t pid : stations) Finish(pid);

  // A station killed while its verifying Read was out leaves its row in
  // doubt: the simulator answers that Read and swaps the device at once, so
  // no device ever reports the row again, and the ledger rightly cannot
  // tell. The operator releases only the rows no device holds, and a last
  // run finishes them.
  std::map<int, std::vector<std::string>> devices = Devices();
  std::vector<std::string> unheld;
  for (const CsvRecord& r : Export()) {
    if (r.size() > 6 && r[2] == "in doubt" && devices.count(std::stoi(r[6])) == 0) {
      unheld.push_back(r[1]);
    }
  }
  if (!unheld.empty()) {
    std::string rows;
    for (const std::string& r : unheld) rows += (rows.empty() ? "" : ",") + r;
    const CtlRun released =
        Run({"ledger", "release", "--ledger", ledger_, "--plan", "line", "--row", rows});
    EXPECT_EQ(released.status, 0) << released.err;
  }
  for (int s = 0; s < kStations; ++s) stations[static_cast<std::size_t>(s)] = StartStation(s);
  for (const pid_t pid : stations) Finish(pid);

  devices = Devices();
  for (const auto& [serial, on] : devices) {
    EXPECT_EQ(on.size(), 1u) << "serial number " << serial << " on " << on.size() << " devices";
  }
  int done = 0;
  int doubted = 0;
  const std::vector<CsvRecord> exported = Export();
  ASSERT_EQ(exported.size(), kRows + 1u);
  for (std::size_t k = 1; k < exported.size(); ++k) {
    const CsvRecord& r = exported[k];
    const int serial = std::stoi(r[6]);
    ASSERT_EQ(devices.count(serial), 1u)
        << "row " << r[1] << " (serial " << serial << ") is on no device: " << r[2] << " " << r[10];
    if (r[2] == "done") {
      ++done;
      EXPECT_EQ(r[5], devices[serial][0]) << "the export names the device that holds row " << r[1];
    } else {
      // On its device, but its record was lost with the station: in doubt.
      EXPECT_EQ(r[2], "in doubt") << "row " << r[1];
      ++doubted;
    }
  }
  EXPECT_EQ(done + doubted, kRows);
  std::printf("%d kills, %d rows done, %d in doubt on their devices\n", kills, done, doubted);
}

INSTANTIATE_TEST_SUITE_P(Engines, LedgerCrashTest, ::testing::Values(Kind::Sqlite, Kind::Postgres),
                         [](const ::testing::TestParamInfo<Kind>& p) {
                           return p.param == Kind::Sqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
}  // namespace q7r4::ctl::test
