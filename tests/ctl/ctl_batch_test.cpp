// q7r4ctl batch against several q7r4-sim at once: ports in parallel, the
// report, resuming after kills, one run per report, and station mode with
// devices that come and go.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "ctl/csv.h"
#include "ctl_fixture.h"

namespace q7r4::ctl::test {
namespace {

using Records = std::vector<CsvRecord>;

// The last JSON object of a run's output, one object a line.
QJsonObject LastObject(const std::string& out) {
  // The last line that starts with "{" is the final event. If there is no such line, the whole
  // output is parsed, as when the run printed one object.
  const std::size_t start = out.rfind("\n{");
  return JsonObject(out.substr(start == std::string::npos ? 0 : start + 1));
}

// Each test writes plan.csv into the fixture's directory and runs q7r4ctl batch against
// simulators. The report is read from plan.report.csv next to the plan.
class BatchTest : public CtlTest {
 protected:
  // A plan of `rows` devices with serial numbers 1001, 1002, ... and MACs.
  void WritePlan(int rows, const std::string& extraHeader = {},
                 const std::vector<std::string>& extra = {}) {
    // extraHeader is appended to "serial,mac", so pinned-port tests can add a column whose values
    // come from extra.
    std::string text = "serial,mac" + extraHeader + "\n";
    for (int k = 1; k <= rows; ++k) {
      char mac[16];
      // Row k gets the MAC "0011223344" plus k in two upper-case hex digits, for example row 1
      // gives 001122334401.
      std::snprintf(mac, sizeof mac, "0011223344%02X", k);
      text += std::to_string(1000 + k) + "," + mac;
      // extra holds one value per row, so extra[k - 1] belongs to row k.
      if (!extra.empty()) text += "," + extra[static_cast<std::size_t>(k - 1)];
      text += "\n";
    }
    AtomicWriteFile(Path("plan.csv"), text);
  }

  Records Report() const {
    auto parsed = ParseCsv(Slurp(Path("plan.report.csv")));
    // A missing or unparsable report reads as no records, so waits that poll DoneRows simply keep
    // waiting.
    if (!std::holds_alternative<Records>(parsed)) return {};
    return std::get<Records>(parsed);
  }

  int DoneRows() const {
    int done = 0;
    // Only full 9-field lines with result "done" count. The header's result column says "result",
    // so it never counts.
    for (const CsvRecord& r : Report()) done += r.size() == 9 && r[3] == "done";
    return done;
  }

  // The serial numbers every simulator's devices took, counted.
  std::map<int, int> Writes(const std::vector<std::string>& sims) const {
    std::map<int, int> writes;
    for (const std::string& sim : sims) {
      for (const int serial : Written(sim)) ++writes[serial];
    }
    return writes;
  }

  std::vector<std::string> Batch(const std::vector<std::string>& ports,
                                 std::vector<std::string> more = {}) {
    // Ports are joined with commas, matching the --ports list format.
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
  // --json makes the run print one JSON object per line, which the second half of this test
  // checks.
  const CtlRun r = Run(Batch(ports, {"--json"}));
  EXPECT_EQ(r.status, 0) << r.err;

  const Records report = Report();
  // One header plus one line per plan row, in plan order, and the four rows each went to a
  // different port.
  ASSERT_EQ(report.size(), 5u);
  EXPECT_EQ(report[0], (CsvRecord{"row", "port", "device", "result", "serial", "time", "id", "ver",
                                  "fields"}));
  for (std::size_t k = 0; k < 4; ++k) {
    const CsvRecord& line = report[k + 1];
    EXPECT_EQ(line[0], std::to_string(k + 1));
    EXPECT_EQ(line[1], ports[k]);
    EXPECT_EQ(line[2], ports[k]);
    EXPECT_EQ(line[3], "done");
    EXPECT_EQ(line[4], std::to_string(1001 + k));
    // A UTC time in the form 2009-06-01T13:45:37Z has 20 characters and ends with Z.
    EXPECT_EQ(line[5].size(), 20u) << line[5];
    EXPECT_EQ(line[5].back(), 'Z');
    EXPECT_EQ(line[6], "0001") << "the device's ID";
    EXPECT_EQ(line[7], "0103") << "its firmware version";
    // The fields column holds a 16-character digest of the row's field texts.
    EXPECT_EQ(line[8].size(), 16u) << "the digest of the row's field texts";
  }
  const char* names[] = {"a", "b", "c", "d"};
  for (int k = 0; k < 4; ++k) {
    // Each simulator received exactly one Write, with its row's serial number, and stored that
    // row's MAC.
    EXPECT_EQ(Written(names[k]), std::vector<int>{1001 + k}) << names[k];
    EXPECT_EQ(JsonObject(Slurp(State(names[k])))["mac"].toString(),
              QString::asprintf("0011223344%02X", k + 1));
  }

  // --json: one object per event with its UTC time, the states in order per
  // port, serial numbers as numbers, and an end event.
  std::map<std::string, std::vector<std::string>> states;
  QJsonObject summary;
  std::size_t start = 0;
  // The output is parsed one line at a time; every line must be a JSON object stamped with a UTC
  // time.
  for (std::size_t end; (end = r.out.find('\n', start)) != std::string::npos; start = end + 1) {
    const QJsonObject o = JsonObject(r.out.substr(start, end - start));
    ASSERT_FALSE(o.isEmpty()) << r.out.substr(start, end - start);
    EXPECT_TRUE(o["time"].toString().endsWith('Z')) << r.out.substr(start, end - start);
    // The end event is kept as the run summary and left out of the per-port state lists.
    if (o["event"] == "end") {
      summary = o;
      continue;
    }
    EXPECT_EQ(o["event"].toString(), "row");
    EXPECT_EQ(o["rows"].toInt(), 4);
    if (o["state"] == "done") {
      EXPECT_TRUE(o["serial"].isDouble());
    }
    states[o["port"].toString().toStdString()].push_back(o["state"].toString().toStdString());
  }
  for (const std::string& p : ports) {
    // Every port must go through the same five states in this order, with no repeat and no skip.
    EXPECT_EQ(states[p],
              (std::vector<std::string>{"waiting", "writing", "verifying", "done", "finished"}))
        << p;
  }
  EXPECT_EQ(summary["done"].toInt(), 4);
  EXPECT_EQ(summary["pending"].toInt(), 0);
  EXPECT_EQ(summary["interrupted"].toBool(), false);
  EXPECT_EQ(summary["report"].toString(), "plan.report.csv");
}

TEST_F(BatchTest, WithoutWaitEachPortTakesOneDeviceAndTheNextRunGoesOn) {
  // Each device is swapped for a fresh one after its Write and verifying
  // Read, as a person at the bench would between two runs.
  const std::string port = StartSim("a", {"--swap-after", "1"}).path();
  WritePlan(3);
  CtlRun r = Run(Batch({port}));
  // Without --wait, each port takes one device and stops, so two rows stay pending and the exit
  // status is 1.
  EXPECT_EQ(r.status, 1) << "rows are still pending";
  Records report = Report();
  ASSERT_EQ(report.size(), 4u);
  EXPECT_EQ(report[1][3], "done");
  // A pending line keeps only its row number and serial; port, device, time and the rest stay
  // empty.
  EXPECT_EQ(report[2], (CsvRecord{"2", "", "", "pending", "1002", "", "", "", ""}));
  EXPECT_NE(r.out.find("1 of 3 rows done, 0 in doubt, 2 pending"), std::string::npos) << r.out;

  // The second run does row 2, and the third does row 3 and exits 0. A fourth run on the finished
  // plan sends nothing.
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
  // With no swap, the second run meets the device that already carries serial 1001. It must refuse
  // to write it again and leave row 2 pending.
  const std::string port = StartSim("a").path();  // the same device stays on
  WritePlan(2);
  EXPECT_EQ(Run(Batch({port})).status, 1);
  const CtlRun r = Run(Batch({port}));
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("DONE ALREADY  serial 1001  - remove the device"), std::string::npos)
      << r.out;
  EXPECT_EQ(Written("a"), std::vector<int>{1001});
  EXPECT_EQ(Report()[2][3], "pending");
}

TEST_F(BatchTest, PinnedRowsGoToTheirPortOnly) {
  const std::string a = StartSim("a").path();
  const std::string b = StartSim("b").path();
  // Row 1 is pinned to port b and row 2 to port a, the opposite of the --ports order.
  WritePlan(2, ",port", {b, a});
  const CtlRun r = Run(Batch({a, b}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Written("a"), std::vector<int>{1002});
  EXPECT_EQ(Written("b"), std::vector<int>{1001});
}

TEST_F(BatchTest, ARefusedPlanSendsNothingAndWritesNoReport) {
  const std::string port = StartSim("a").path();
  // Row 3 repeats serial 1001 and row 2's MAC has only 10 hex digits. Both errors must be
  // reported, not just the first.
  AtomicWriteFile(Path("plan.csv"),
                  "serial,mac\n1001,001122334401\n1002,0011223344\n1001,001122334403\n");
  const CtlRun r = Run(Batch({port}));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("row 3, column serial: serial number 1001 is also in row 1"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("row 2, mac: \"0011223344\" - Error: bad MAC length!\n    mac: 12 "
                       "hexadecimal digits"),
            std::string::npos)
      << r.err;
  // No record on the simulator and no report file: a refused plan touches neither.
  EXPECT_FALSE(fs::exists(Record("a")));
  EXPECT_FALSE(fs::exists(Path("plan.report.csv")));
}

TEST_F(BatchTest, TheReportNeverReplacesThePlanOrTheSettings) {
  const std::string port = StartSim("a").path();
  WritePlan(1);
  const std::string plan = Slurp(Path("plan.csv"));
  const std::string settings = Slurp(settings_);
  // A report path equal to the plan or to the settings file is refused with exit 2, and neither
  // file is changed.
  for (const std::string& report : {std::string("plan.csv"), settings_.string()}) {
    const CtlRun r = Run(Batch({port}, {"--report", report}));
    EXPECT_EQ(r.status, 2) << report;
    EXPECT_NE(r.err.find("itself"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Slurp(Path("plan.csv")), plan);
  EXPECT_EQ(Slurp(settings_), settings);
  EXPECT_FALSE(fs::exists(Record("a")));
}

TEST_F(BatchTest, TheReportOfAnotherPlanIsRefusedNamingTheRow) {
  const std::string port = StartSim("a").path();
  WritePlan(2);
  // A report of the previous version whose done row has another serial
  // number; its pending rows may differ.
  AtomicWriteFile(Path("plan.report.csv"),
                  "row,port,device,result,serial,time\r\n1,COM1,/dev/a,done,9999,t\r\n"
                  "2,,,pending,7777,\r\n");
  const CtlRun r = Run(Batch({port}));
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("row 1 of the report"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(Record("a")));
}

TEST_F(BatchTest, AFailedDeviceIsReportedWithTheWindowsMessage) {
  const std::string good = StartSim("a").path();
  // --bad-crc makes this simulator fail the probe, so its row must stay pending and no Write frame
  // reaches it.
  const std::string bad = StartSim("b", {"--bad-crc"}).path();
  WritePlan(2);
  const CtlRun r = Run(Batch({good, bad}));
  EXPECT_EQ(r.status, 1);
  const Records report = Report();
  ASSERT_EQ(report.size(), 3u);
  EXPECT_EQ(report[1][3], "done");
  EXPECT_EQ(report[2][3], "pending") << "its probe failed: no Write frame went out";
  EXPECT_TRUE(Written("b").empty());
  EXPECT_NE(r.out.find("FAILED  Error CRC  - set the device aside"), std::string::npos) << r.out;
}

TEST_F(BatchTest, StationWaitsUntilTheDeviceHasGoneBeforeTheNextRow) {
  // Each device goes silent for 400 ms after its verifying Read, then a
  // fresh one answers.
  const std::string port = StartSim("a", {"--swap-after", "1", "--swap-gap", "400"}).path();
  WritePlan(2);
  const CtlRun r = Run(Batch({port}, {"--wait"}));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Written("a"), (std::vector<int>{1001, 1002})) << "one row per device";
  // The simulator's state counts two devices, so each row went to a separate one.
  EXPECT_EQ(JsonObject(Slurp(State("a")))["device"].toInt(), 2);
  EXPECT_EQ(DoneRows(), 2);
}

TEST_F(BatchTest, StationNeverWritesTheSameDeviceTwiceAndStopsCleanOnEachSignal) {
  // Ctrl-C, SIGTERM and a closed terminal end the run alike.
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    // The report is removed before each signal's pass, so every pass starts the plan over on a
    // fresh simulator.
    fs::remove(Path("plan.report.csv"));
    const std::string name = "s" + std::to_string(signal);
    // The device is never swapped, so after row 1 the station can only keep probing the same
    // device and must not give it row 2.
    const std::string port = StartSim(name).path();  // never swapped
    WritePlan(2);
    const pid_t ctl = Start(Batch({port}, {"--wait", "--json"}));
    ASSERT_TRUE(WaitUntil([&] { return DoneRows() == 1; }));
    // About 700 ms of probes against the finished device before the signal arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(700));  // a few probes
    kill(ctl, signal);
    const CtlRun r = Finish(ctl);
    // Each signal ends the run the same way: exit 1 for the pending row, and an end event marked
    // interrupted.
    EXPECT_EQ(r.status, 1) << "a row is still pending";
    EXPECT_EQ(Written(name), std::vector<int>{1001});
    const Records report = Report();
    ASSERT_EQ(report.size(), 3u);
    EXPECT_EQ(report[2][3], "pending");
    const std::string last = r.out.substr(r.out.rfind("\n{") + 1);
    const QJsonObject end = JsonObject(last);
    EXPECT_EQ(end["event"].toString(), "end") << last;
    EXPECT_TRUE(end["interrupted"].toBool()) << last;
    EXPECT_EQ(end["pending"].toInt(), 1);
  }
}

// The station is given the link, not the simulator path. Removing and re-pointing the link acts as
// pulling one adapter and plugging in another.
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

TEST_F(BatchTest, ThirtyKillsAtRandomPointsPutNoSerialNumberOnTwoDevices) {
  // Two stations whose devices think 15 ms before each answer and are
  // swapped for fresh ones at once after each device.
  const std::vector<std::string> swap = {"--swap-after", "1", "--swap-gap", "0", "--delay", "15"};
  const std::string a = StartSim("a", swap).path();
  const std::string b = StartSim("b", swap).path();
  constexpr int kRows = 200;
  WritePlan(kRows);
  // The seed is random but printed through SCOPED_TRACE, so a failing sequence of kill times can
  // be replayed.
  const unsigned seed = static_cast<unsigned>(std::random_device{}());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (int kill = 0; kill < 30; ++kill) {
    const pid_t ctl = Start(Batch({a, b}, {"--wait"}));
    // Each run lives a random 30 to 250 ms before SIGKILL.
    std::this_thread::sleep_for(
        std::chrono::milliseconds(std::uniform_int_distribution<int>(30, 250)(random)));
    ::kill(ctl, SIGKILL);
    // Finish reports death by signal as 128 plus the signal number, 137 for SIGKILL.
    EXPECT_EQ(Finish(ctl).status, 128 + SIGKILL);
    // Killed before its report was made, or the report is whole.
    if (fs::exists(Path("plan.report.csv"))) {
      ASSERT_EQ(Report().size(), kRows + 1u) << "the report is whole after a kill";
    }
  }

  // A run to the end: every row done, or in doubt with its device gone.
  CtlRun r = Run(Batch({a, b}, {"--wait"}));
  std::map<int, int> writes = Writes({"a", "b"});
  std::string release;
  for (const CsvRecord& line : Report()) {
    if (line[0] == "row") continue;
    ASSERT_TRUE(line[3] == "done" || line[3].rfind("in doubt", 0) == 0) << line[0] << line[3];
    // The operator releases the rows in doubt that no device holds.
    if (line[3] != "done" && writes[std::stoi(line[4])] == 0) {
      release += (release.empty() ? "" : ",") + line[0];
    }
  }
  if (!release.empty()) {
    // --release takes the comma list of row numbers and turns those rows back to pending before
    // the final run.
    r = Run({"batch", "plan.csv", "--settings", settings_.string(), "--release", release});
    EXPECT_EQ(r.status, 0) << r.err;
    r = Run(Batch({a, b}, {"--wait"}));
  }
  writes = Writes({"a", "b"});
  for (int k = 1; k <= kRows; ++k) {
    // The core check: each of the 200 serial numbers reached exactly one device across both
    // stations.
    EXPECT_EQ(writes[1000 + k], 1) << "serial number " << 1000 + k << " on one device, no more";
  }
  for (const CsvRecord& line : Report()) {
    if (line[0] != "row") {
      EXPECT_TRUE(line[3] == "done" || line[3].rfind("in doubt", 0) == 0) << line[0];
    }
  }
}

TEST_F(BatchTest, ASecondRunOnTheSameReportIsRefusedAndSendsNothing) {
  const std::string a = StartSim("a").path();  // the same device stays on
  const std::string b = StartSim("b").path();
  WritePlan(3);
  // The first run keeps the report busy with --wait. The second run is started while row 1 is
  // already done.
  const pid_t first = Start(Batch({a}, {"--wait"}));
  ASSERT_TRUE(WaitUntil([&] { return DoneRows() == 1; }));
  const CtlRun second = Run(Batch({b}, {"--wait"}));
  EXPECT_EQ(second.status, 2);
  // The refusal names the report, the pid and the command of the run that holds it, and the exit
  // status is 2.
  EXPECT_EQ(second.err, "q7r4ctl: the report plan.report.csv is in use by process " +
                            std::to_string(first) + " (q7r4ctl batch); one run per report\n");
  EXPECT_FALSE(fs::exists(Record("b"))) << "nothing reached the second run's device";
  kill(first, SIGINT);
  EXPECT_EQ(Finish(first).status, 1);
  EXPECT_EQ(Written("a"), std::vector<int>{1001});
}

TEST_F(BatchTest, APlanWithoutSerialNumbersIsRefusedUnlessSameSerialIsAsked) {
  const std::string port = StartSim("a").path();
  // The plan has only a mac column, so every row would take the serial from the settings.
  AtomicWriteFile(Path("plan.csv"), "mac\n001122334401\n001122334402\n");
  CtlRun r = Run(Batch({port}, {"--json"}));
  EXPECT_EQ(r.status, 2);
  // With --json, the refusal itself is printed as one JSON object carrying the message and the
  // exit code.
  const QJsonObject error = JsonObject(r.out);
  EXPECT_EQ(error["error"].toString().toStdString(),
            "the plan sets no serial number, so every device would get " +
                sim::SampleFieldTexts().EditSerial +
                " from the settings file; add a serial column, or pass --same-serial to write "
                "them all with one serial number");
  EXPECT_EQ(error["exit"].toInt(), 2);
  EXPECT_FALSE(fs::exists(Record("a")));

  // --same-serial allows the plan. The one never-swapped device takes row 1, and row 2 stays
  // pending, so the exit status is 1.
  r = Run(Batch({port}, {"--same-serial"}));
  EXPECT_EQ(r.status, 1) << r.err << "one device, two rows";
  EXPECT_EQ(DoneRows(), 1);
}

TEST_F(BatchTest, ReleaseMakesRowsInDoubtPendingAndRefusesDoneRows) {
  const std::string port = StartSim("a", {"--swap-after", "1"}).path();
  WritePlan(3);
  ASSERT_EQ(Run(Batch({port})).status, 1);  // row 1 done
  const CsvRecord done = Report()[1];
  // The report is rewritten by hand: row 1 is done as written, row 2 is in doubt after a CRC
  // error, and row 3 is pending.
  AtomicWriteFile(Path("plan.report.csv"), "row,port,device,result,serial,time,id,ver,fields\r\n" +
                                               CsvLine(done) +
                                               "2,COM1,/dev/a,in doubt: Error CRC,1002,t,0001,"
                                               "0103,\r\n3,,,pending,1003,,,,\r\n");
  const std::vector<std::string> release = {"batch", "plan.csv", "--settings", settings_.string(),
                                            "--release"};
  std::vector<std::string> args = release;
  // A list that includes a done row is refused as a whole, so even row 2 stays in doubt.
  args.push_back("2,1");
  CtlRun r = Run(args);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("row 1 is done"), std::string::npos) << r.err;
  EXPECT_EQ(Report()[2][3], "in doubt: Error CRC") << "nothing released";

  args = release;
  args.push_back("2");
  r = Run(args);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Report()[2][3], "pending");
  // Once released, row 2 is written by the next run, leaving serials 1001 and 1002 on the device.
  EXPECT_EQ(Run(Batch({port})).status, 1);
  EXPECT_EQ(Written("a"), (std::vector<int>{1001, 1002})) << "the released row is written";
}

TEST_F(BatchTest, APasswordThatCannotBeOpenedIsRefusedBeforeAnythingIsSent) {
  FieldTexts f = sim::SampleFieldTexts();
  // The password field carries an ENC1 value that this setup cannot open. The run must stop before
  // any port is used.
  f.EditPassword = "ENC1:0123456789abcdef:" + std::string(64, 'A');
  WriteSettings(f);
  const std::string port = StartSim("a").path();
  WritePlan(2);
  CtlRun r = Run(Batch({port}, {"--json"}));
  EXPECT_EQ(r.status, 2) << r.out << r.err;
  const QJsonObject error = LastObject(r.out);
  // The last JSON object names the password field, and its cause mentions the Q7R4_PASSWORD
  // environment variable.
  EXPECT_EQ(error["field"].toString(), "password") << r.out;
  EXPECT_NE(error["cause"].toString().indexOf("Q7R4_PASSWORD"), -1) << r.out;
  EXPECT_FALSE(fs::exists(Record("a")));
  EXPECT_FALSE(fs::exists(Path("plan.report.csv")));

  // With Q7R4_PASSWORD set in the environment, the same plan runs. One unswapped device gives one
  // done row and exit 1.
  r = Run(Batch({port}), {{"Q7R4_PASSWORD", "from-the-environment"}});
  EXPECT_EQ(r.status, 1) << r.err << "one device, two rows";
  EXPECT_EQ(Written("a"), std::vector<int>{1001});
}

TEST_F(BatchTest, ADeviceWrittenButNotRecordedStopsTheRunAndIsNamed) {
  // A 300 ms delay per answer keeps the row "in flight" long enough for the test to catch it.
  const std::string port = StartSim("a", {"--delay", "300"}).path();  // a slow device
  WritePlan(2);
  const pid_t ctl = Start(Batch({port}, {"--json"}));
  ASSERT_TRUE(WaitUntil([&] {
    const Records report = Report();
    return report.size() == 3 && report[1][3] == "in flight";
  }));
  // The report's place taken by a folder while the device is written: no
  // one, root included, can replace it now.
  fs::remove(Path("plan.report.csv"));
  // A directory now stands where the report file was, so the run cannot record the finished row.
  fs::create_directories(Path("plan.report.csv") / "in-the-way");
  const CtlRun r = Finish(ctl);
  EXPECT_EQ(r.status, 1);
  const QJsonObject end = LastObject(r.out);
  // The end event lists each device written but not recorded, with its serial and port.
  const QJsonArray unrecorded = end["unrecorded"].toArray();
  ASSERT_EQ(unrecorded.size(), 1) << r.out;
  EXPECT_EQ(unrecorded[0].toObject()["serial"].toInt(), 1001);
  EXPECT_EQ(unrecorded[0].toObject()["port"].toString().toStdString(), port);
  EXPECT_EQ(Written("a"), std::vector<int>{1001});

  // The next run finds the row by the journal or by the device itself, and
  // writes it to no other device.
  fs::remove_all(Path("plan.report.csv"));
  EXPECT_EQ(Run(Batch({port})).status, 1);
  EXPECT_EQ(Written("a"), std::vector<int>{1001});
  EXPECT_EQ(Report()[1][3], "done");
}

TEST_F(BatchTest, EveryPortIsCheckedBeforeAnythingIsSent) {
  const std::string good = StartSim("a").path();
  AtomicWriteFile(Path("plain-file"), "x");
  WritePlan(2);
  struct Case {
    std::string port;
    const char* error;
  };
  // A missing path, a plain file and /dev/null each must be refused with their own reason.
  const Case cases[] = {
      {Path("missing").string(), "No such file or directory"},
      {Path("plain-file").string(), "is not a character device"},
      {"/dev/null", "cannot be used"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port);
    // The names carry stray spaces around them. The error must still name the bad port, and the
    // good port must get nothing either.
    const CtlRun r = Run(Batch({good + " ", " " + c.port}));
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.port), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Record("a"))) << "nothing sent on the good port either";
  }
}

}  // namespace
}  // namespace q7r4::ctl::test
