// Three stations on one plan, each a q7r4ctl process with two simulated
// ports, and an operator who swaps a device the moment its station shows it
// done; stations killed (SIGKILL) at random moments and started again, and,
// on PostgreSQL, the server stopped as a crash stops it and started again
// mid-run. Afterwards the simulators' states are the truth: no serial number
// on two devices, every row done, and the ledger's export says where each
// one went.

#include <signal.h>

#include <QJsonObject>
#include <fstream>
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
    const auto s = static_cast<std::size_t>(station);
    const std::string ports = paths_[s * 2] + "," + paths_[s * 2 + 1];
    // Each run's events in a file of its own, for the operator to follow.
    screens_.resize(std::max(screens_.size(), s + 1));
    screens_[s] = {Path("st" + std::to_string(station) + "." + std::to_string(++runs_) + ".out")};
    // Each station is a PC of its own: its own state folder for the journal.
    return Start({"batch", "--ledger", ledger_, "--plan", "line", "--ports", ports, "--station",
                  "st" + std::to_string(station), "--wait", "--json"},
                 {{"XDG_STATE_HOME", Path("state" + std::to_string(station)).string()}}, {},
                 screens_[s].path);
  }

  // The operator: reads what each station shows, and takes a device away
  // (SIGUSR1 to its simulator) once the station shows it done, never before.
  // A station killed before it could show a device done finds it still there.
  void Operate() {
    for (Screen& screen : screens_) {
      std::ifstream in(screen.path, std::ios::binary);
      in.seekg(static_cast<std::streamoff>(screen.read));
      std::string line;
      while (std::getline(in, line) && !in.eof()) {
        screen.read += line.size() + 1;
        const QJsonObject e = JsonObject(line);
        const QString state = e["state"].toString();
        if (state != "done" && state != "done already") continue;
        const std::string port = e["port"].toString().toStdString();
        for (std::size_t k = 0; k < paths_.size(); ++k) {
          if (paths_[k] == port) ::kill(simPids_[k], SIGUSR1);
        }
      }
    }
  }

  // Operates until every station has ended (or 60 s have passed).
  void FinishAll(std::vector<pid_t>& stations) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      Operate();
      bool running = false;
      for (pid_t& pid : stations) {
        if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
          running = true;
        } else {
          pid = -1;
        }
      }
      if (!running) return;
      if (std::chrono::steady_clock::now() > end) {
        ADD_FAILURE() << "stations still running after 60 s; killed";
        for (const pid_t pid : stations) {
          if (pid > 0 && ::kill(pid, SIGKILL) == 0) ::waitpid(pid, nullptr, 0);
        }
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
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

  struct Screen {
    fs::path path;
    std::size_t read = 0;  // bytes of it the operator has seen
  };

  std::string ledger_;
  std::vector<std::string> paths_;
  std::vector<pid_t> simPids_;
  std::vector<Screen> screens_;
  int runs_ = 0;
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

  // Devices that think 40 ms before each answer; fresh devices report
  // serial numbers far from the plan's.
  for (int s = 0; s < kStations; ++s) {
    for (int p = 0; p < 2; ++p) {
      const sim::SimProcess& sim =
          StartSim(Sim(s, p), {"--delay", "40", "--ser", std::to_string(100 * (s * 2 + p + 1))});
      paths_.push_back(sim.path());
      simPids_.push_back(sim.pid());
    }
  }
  std::vector<pid_t> stations;
  for (int s = 0; s < kStations; ++s) stations.push_back(StartStation(s));

  std::mt19937 random(20261215);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(40);
  int kills = 0;
  bool serverCrashed = false;
  while (kills < kKills && std::chrono::steady_clock::now() < deadline) {
    const auto next = std::chrono::steady_clock::now() +
                      std::chrono::milliseconds(60 + static_cast<int>(random() % 250));
    while (std::chrono::steady_clock::now() < next) {
      Operate();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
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
  FinishAll(stations);

  // A station killed between marking a row in flight and sending its Write
  // leaves the row in doubt with no device holding it: the ledger rightly
  // cannot tell that from a Write that went out. The operator, who can see
  // the devices, releases only those rows, and a last run finishes them.
  // A row whose device took its Write is settled by the restarted station's
  // first read of that device, which the operator left in place.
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
  FinishAll(stations);

  devices = Devices();
  for (const auto& [serial, on] : devices) {
    EXPECT_EQ(on.size(), 1u) << "serial number " << serial << " on " << on.size() << " devices";
  }
  int done = 0;
  const std::vector<CsvRecord> exported = Export();
  ASSERT_EQ(exported.size(), kRows + 1u);
  for (std::size_t k = 1; k < exported.size(); ++k) {
    const CsvRecord& r = exported[k];
    const int serial = std::stoi(r[6]);
    ASSERT_EQ(devices.count(serial), 1u)
        << "row " << r[1] << " (serial " << serial << ") is on no device: " << r[2] << " " << r[10];
    EXPECT_EQ(r[2], "done") << "row " << r[1] << ": " << r[10];
    EXPECT_EQ(r[5], devices[serial][0]) << "the export names the device that holds row " << r[1];
    done += r[2] == "done" ? 1 : 0;
  }
  std::printf("%d kills, %zu rows released by the operator, %d of %d rows done\n", kills,
              unheld.size(), done, kRows);
}

INSTANTIATE_TEST_SUITE_P(Engines, LedgerCrashTest, ::testing::Values(Kind::Sqlite, Kind::Postgres),
                         [](const ::testing::TestParamInfo<Kind>& p) {
                           return p.param == Kind::Sqlite ? "Sqlite" : "Postgres";
                         });

}  // namespace
}  // namespace q7r4::ctl::test
