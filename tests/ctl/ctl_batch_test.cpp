// q7r4ctl batch against several q7r4-sim at once: ports in parallel, the
// report, resuming after a kill, and station mode with devices that come
// and go.

#include <gtest/gtest.h>

#include "ctl/csv.h"
#include "ctl_fixture.h"

namespace q7r4::ctl::test {
namespace {

using Records = std::vector<CsvRecord>;

class BatchTest : public CtlTest {
 protected:
  // A plan of `rows` devices with serial numbers 1001, 1002, ... and MACs.
  void WritePlan(int rows, const std::string& extraHeader = {},
                 const std::vector<std::string>& extra = {}) {
    std::string text = "serial,mac" + extraHeader + "\n";
    for (int k = 1; k <= rows; ++k) {
      char mac[16];
      std::snprintf(mac, sizeof mac, "0011223344%02X", k);
      text += std::to_string(1000 + k) + "," + mac;
      if (!extra.empty()) text += "," + extra[static_cast<std::size_t>(k - 1)];
      text += "\n";
    }
    AtomicWriteFile(Path("plan.csv"), text);
  }

  Records Report() const {
    auto parsed = ParseCsv(Slurp(Path("plan.report.csv")));
    if (!std::holds_alternative<Records>(parsed)) return {};
    return std::get<Records>(parsed);
  }

  int DoneRows() const {
    int done = 0;
    for (const CsvRecord& r : Report()) done += r.size() == 6 && r[3] == "done";
    return done;
  }

  std::vector<std::string> Batch(const std::vector<std::string>& ports,
                                 std::vector<std::string> more = {}) {
    std::string list;
    for (const std::string& p : ports) list += (list.empty() ? "" : ",") + p;
    std::vector<std::string> args = {"batch", "plan.csv",   "--ports",
                                     list,    "--settings", settings_.string()};
    args.insert(args.end(), more.begin(), more.end());
    return args;
  }
};

TEST_F(BatchTest, FourPortsAtOnceEachTakeTheirRowInOrder) {
  std::vector<std::string> ports;
  for (const char* name : {"a", "b", "c", "d"}) ports.push_back(StartSim(name).path());
  WritePlan(4);
  const CtlRun r = Run(Batch(ports, {"--json"}));
  EXPECT_EQ(r.status, 0) << r.err;

  const Records report = Report();
  ASSERT_EQ(report.size(), 5u);
  EXPECT_EQ(report[0], (CsvRecord{"row", "port", "device", "result", "serial", "time"}));
  for (std::size_t k = 0; k < 4; ++k) {
    const CsvRecord& line = report[k + 1];
    EXPECT_EQ(line[0], std::to_string(k + 1));
    EXPECT_EQ(line[1], ports[k]);
    EXPECT_EQ(line[2], ports[k]);
    EXPECT_EQ(line[3], "done");
    EXPECT_EQ(line[4], std::to_string(1001 + k));
    EXPECT_EQ(line[5].size(), 20u) << line[5];
    EXPECT_EQ(line[5].back(), 'Z');
  }
  const char* names[] = {"a", "b", "c", "d"};
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(Written(names[k]), std::vector<int>{1001 + k}) << names[k];
    EXPECT_EQ(JsonObject(Slurp(State(names[k])))["mac"].toString(),
              QString::asprintf("0011223344%02X", k + 1));
  }

  // --json: one object per event, the states in order per port, a summary.
  std::map<std::string, std::vector<std::string>> states;
  QJsonObject summary;
  std::size_t start = 0;
  for (std::size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
    const QJsonObject o = JsonObject(r.out.substr(start, end - start));
    ASSERT_FALSE(o.isEmpty()) << r.out.substr(start, end - start);
    if (o["event"] == "summary") {
      summary = o;
      continue;
    }
    EXPECT_EQ(o["event"].toString(), "row");
    EXPECT_EQ(o["rows"].toInt(), 4);
    states[o["port"].toString().toStdString()].push_back(o["state"].toString().toStdString());
  }
  for (const std::string& p : ports) {
    EXPECT_EQ(states[p], (std::vector<std::string>{"writing", "verifying", "done"})) << p;
  }
  EXPECT_EQ(summary["done"].toInt(), 4);
  EXPECT_EQ(summary["pending"].toInt(), 0);
  EXPECT_EQ(summary["report"].toString(), "plan.report.csv");
}

TEST_F(BatchTest, WithoutWaitEachPortTakesOneDeviceAndTheNextRunGoesOn) {
  // Each device is swapped for a fresh one after its Write and verifying
  // Read, as a person at the bench would between two runs.
  const std::string port = StartSim("a", {"--swap-after", "1"}).path();
  WritePlan(3);
  CtlRun r = Run(Batch({port}));
  EXPECT_EQ(r.status, 1) << "rows are still pending";
  Records report = Report();
  ASSERT_EQ(report.size(), 4u);
  EXPECT_EQ(report[1][3], "done");
  EXPECT_EQ(report[2], (CsvRecord{"2", "", "", "pending", "1002", ""}));
  EXPECT_NE(r.out.find("1 of 3 rows done, 0 failed, 2 pending"), std::string::npos) << r.out;

  r = Run(Batch({port}));
  EXPECT_EQ(r.status, 1);
  r = Run(Batch({port}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Written("a"), (std::vector<int>{1001, 1002, 1003})) << "no done row written again";
  r = Run(Batch({port}));
  EXPECT_EQ(r.status, 0) << "a finished plan sends nothing";
  EXPECT_EQ(Written("a").size(), 3u);
}

TEST_F(BatchTest, ADeviceFinishedInAnEarlierRunIsNotWrittenAgain) {
  const std::string port = StartSim("a").path();  // the same device stays on
  WritePlan(2);
  EXPECT_EQ(Run(Batch({port})).status, 1);
  const CtlRun r = Run(Batch({port}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("the device on the port is row 1's (serial number 1001), done already"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(Written("a"), std::vector<int>{1001});
  EXPECT_EQ(Report()[2][3], "pending");
}

TEST_F(BatchTest, PinnedRowsGoToTheirPortOnly) {
  const std::string a = StartSim("a").path();
  const std::string b = StartSim("b").path();
  WritePlan(2, ",port", {b, a});
  const CtlRun r = Run(Batch({a, b}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Written("a"), std::vector<int>{1002});
  EXPECT_EQ(Written("b"), std::vector<int>{1001});
}

TEST_F(BatchTest, ARefusedPlanSendsNothingAndWritesNoReport) {
  const std::string port = StartSim("a").path();
  AtomicWriteFile(Path("plan.csv"),
                  "serial,mac\n1001,001122334401\n1002,0011223344\n1001,001122334403\n");
  const CtlRun r = Run(Batch({port}));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("row 3, column serial: serial number 1001 is also in row 1"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("row 2, column mac: Error: bad MAC length!"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(Record("a")));
  EXPECT_FALSE(fs::exists(Path("plan.report.csv")));
}

TEST_F(BatchTest, TheReportNeverReplacesThePlanOrTheSettings) {
  const std::string port = StartSim("a").path();
  WritePlan(1);
  const std::string plan = Slurp(Path("plan.csv"));
  const std::string settings = Slurp(settings_);
  for (const std::string& report : {std::string("plan.csv"), settings_.string()}) {
    const CtlRun r = Run(Batch({port}, {"--report", report}));
    EXPECT_EQ(r.status, 2) << report;
    EXPECT_NE(r.err.find("itself"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Slurp(Path("plan.csv")), plan);
  EXPECT_EQ(Slurp(settings_), settings);
  EXPECT_FALSE(fs::exists(Record("a")));
}

TEST_F(BatchTest, TheReportOfAnotherPlanIsRefused) {
  const std::string port = StartSim("a").path();
  WritePlan(2);
  AtomicWriteFile(
      Path("plan.report.csv"),
      "row,port,device,result,serial,time\r\n1,,,pending,9999,\r\n2,,,pending,1002,\r\n");
  const CtlRun r = Run(Batch({port}));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("report of another plan"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(Record("a")));
}

TEST_F(BatchTest, AFailedDeviceIsReportedWithTheWindowsMessage) {
  const std::string good = StartSim("a").path();
  const std::string bad = StartSim("b", {"--bad-crc"}).path();
  WritePlan(2);
  const CtlRun r = Run(Batch({good, bad}));
  EXPECT_EQ(r.status, 1);
  const Records report = Report();
  ASSERT_EQ(report.size(), 3u);
  EXPECT_EQ(report[1][3], "done");
  EXPECT_EQ(report[2][3], "Error CRC");
  EXPECT_NE(r.out.find("failed: Error CRC"), std::string::npos) << r.out;
}

TEST_F(BatchTest, StationWaitsUntilTheDeviceHasGoneBeforeTheNextRow) {
  // Each device goes silent for 400 ms after its verifying Read, then a
  // fresh one answers.
  const std::string port = StartSim("a", {"--swap-after", "1", "--swap-gap", "400"}).path();
  WritePlan(2);
  const CtlRun r = Run(Batch({port}, {"--wait"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Written("a"), (std::vector<int>{1001, 1002})) << "one row per device";
  EXPECT_EQ(JsonObject(Slurp(State("a")))["device"].toInt(), 2);
  EXPECT_EQ(DoneRows(), 2);
}

TEST_F(BatchTest, StationNeverWritesTheSameDeviceTwiceAndStopsCleanOnCtrlC) {
  const std::string port = StartSim("a").path();  // never swapped
  WritePlan(2);
  const pid_t ctl = Start(Batch({port}, {"--wait"}));
  ASSERT_TRUE(WaitUntil([&] { return DoneRows() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(700));  // a few probes
  kill(ctl, SIGINT);
  const CtlRun r = Finish(ctl);
  EXPECT_EQ(r.status, 1) << "a row is still pending";
  EXPECT_EQ(Written("a"), std::vector<int>{1001});
  const Records report = Report();
  ASSERT_EQ(report.size(), 3u);
  EXPECT_EQ(report[2][3], "pending");
}

TEST_F(BatchTest, StationTakesTheNextRowWhenThePortVanishesAndComesBack) {
  // The port is a link that first leads to one device, then nowhere, then
  // to another: a USB adapter pulled out and a new one plugged in.
  const std::string first = StartSim("a").path();
  const fs::path link = Path("ttyUSB-station");
  fs::create_symlink(first, link);
  WritePlan(2);
  const pid_t ctl = Start(Batch({link.string()}, {"--wait"}));
  ASSERT_TRUE(WaitUntil([&] { return DoneRows() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  fs::remove(link);
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  const std::string second = StartSim("b").path();
  fs::create_symlink(second, link);
  const CtlRun r = Finish(ctl);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Written("a"), std::vector<int>{1001});
  EXPECT_EQ(Written("b"), std::vector<int>{1002});
}

TEST_F(BatchTest, ResumeAfterSigkillWritesNoRowTwiceAndLosesNone) {
  // Two stations whose devices think 15 ms before each answer and are
  // swapped after each device.
  const std::vector<std::string> swap = {"--swap-after", "1", "--swap-gap", "0", "--delay", "15"};
  const std::string a = StartSim("a", swap).path();
  const std::string b = StartSim("b", swap).path();
  constexpr int kRows = 12;
  WritePlan(kRows);
  const pid_t ctl = Start(Batch({a, b}, {"--wait"}));
  ASSERT_TRUE(WaitUntil([&] { return DoneRows() >= 4; }));
  kill(ctl, SIGKILL);
  EXPECT_EQ(Finish(ctl).status, 128 + SIGKILL);
  const Records killed = Report();
  ASSERT_EQ(killed.size(), kRows + 1u) << "the report is whole after a kill";
  ASSERT_LT(DoneRows(), kRows) << "killed too late to show anything";

  const CtlRun r = Run(Batch({a, b}, {"--wait"}));
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(DoneRows(), kRows);

  std::map<int, int> writes;
  for (const char* sim : {"a", "b"}) {
    for (const int serial : Written(sim)) ++writes[serial];
  }
  for (int k = 1; k <= kRows; ++k) {
    const int serial = 1000 + k;
    const bool doneBeforeKill = killed[static_cast<std::size_t>(k)][3] == "done";
    EXPECT_GE(writes[serial], 1) << "row " << k << " lost";
    // Only a row in flight at the kill (written, not yet recorded) goes again.
    EXPECT_LE(writes[serial], doneBeforeKill ? 1 : 2) << "row " << k;
  }
  int twice = 0;
  for (const auto& [serial, count] : writes) twice += count > 1;
  EXPECT_LE(twice, 2) << "at most one device in flight per port";
}

}  // namespace
}  // namespace q7r4::ctl::test
