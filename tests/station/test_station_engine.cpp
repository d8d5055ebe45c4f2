// The station window over the engine: a real report-file queue beside a plan
// in a temporary folder and q7r4-sim on pseudo-terminals as the devices.
// What each tile goes through, the totals against the report, Stop and
// closing at the device boundary, a port that vanishes and returns, the rows
// in doubt and their release, the export, and a whole plan on four ports
// with swapped devices.
#include <QAccessible>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "engine/report_queue.h"
#include "ledger/ledger.h"
#include "serial/port_sources.h"
#include "sim/sim_process.h"
#include "station/default_source.h"
#include "station/station_window.h"
#include "support/temp_dir.h"

using namespace q7r4;
using namespace q7r4::station;
using engine::PortState;
using engine::StationEvent;
namespace fs = std::filesystem;

namespace {

// Generous for a machine shared with other builds.
constexpr int kWaitMs = 20000;

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void Put(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A plan of `rows` rows with the serial numbers 2001, 2002, ... and MACs.
std::string PlanText(int rows) {
  std::string text = "serial,mac\n";
  for (int i = 1; i <= rows; ++i) {
    char mac[13];
    std::snprintf(mac, sizeof mac, "0012AB34C%03X", i);
    text += std::to_string(2000 + i) + "," + mac + "\n";
  }
  return text;
}

// The counts of a report as a person reads them from the file.
engine::QueueCounts ReportCounts(const fs::path& report) {
  engine::QueueCounts counts;
  auto parsed = engine::ParseReport(Slurp(report));
  if (parsed.index() != 0) return counts;
  for (const engine::ReportLine& line : std::get<0>(parsed)) {
    ++counts.rows;
    switch (engine::StateOfResult(line.result).first) {
      case engine::RowState::Pending:
        ++counts.pending;
        break;
      case engine::RowState::Claimed:
      case engine::RowState::InFlight:
        ++counts.claimed;
        break;
      case engine::RowState::InDoubt:
        ++counts.inDoubt;
        break;
      case engine::RowState::Done:
        ++counts.done;
        break;
    }
  }
  return counts;
}

// The window's totals against the report's: a row a port has taken while it
// waits for a device is claimed in the queue and pending in the file, and the
// window counts both as pending.
bool SameTotals(const engine::QueueCounts& window, const engine::QueueCounts& report) {
  return window.rows == report.rows && window.done == report.done &&
         window.inDoubt == report.inDoubt &&
         window.pending + window.claimed == report.pending + report.claimed;
}

// What a tile went through: its state word after each event, repeats left
// out.
using Walk = QStringList;

bool Follows(const Walk& walk, const QStringList& steps) {
  int at = 0;
  for (const QString& word : walk) {
    if (at < steps.size() && word == steps[at]) ++at;
  }
  return at == steps.size();
}

QString Description(QWidget* widget) {
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
  return iface ? iface->text(QAccessible::Description) : QString();
}

// A station on a temporary folder: the plan, the settings under it, the
// simulated devices and the window.
struct Bench {
  q7r4::test::TempDir dir;
  std::vector<std::unique_ptr<sim::SimProcess>> sims;
  std::vector<std::string> paths;  // the ports' device paths, COM1 first
  std::unique_ptr<StationWindow> window;
  std::map<std::string, Walk> walks;  // by port label
  std::vector<StationEvent> events;
  int asked = 0;       // questions the window asked
  bool answer = true;  // and how they are answered
  QString lastQuestion;

  fs::path Plan() const { return dir.path() / "plan.csv"; }
  fs::path Report() const { return dir.path() / "plan.report.csv"; }
  fs::path Settings() const { return dir.path() / "trovix1.ini"; }

  explicit Bench(int rows) {
    Put(Plan(), PlanText(rows));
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
      settings += std::string(line) + "\r\n";
    }
    Put(Settings(), settings);
    fs::permissions(Settings(), fs::perms::owner_read | fs::perms::owner_write);
  }

  // A simulated device; its state file is sim-N.json.
  std::string AddSim(std::vector<std::string> args) {
    args.push_back("--state");
    args.push_back((dir.path() / ("sim-" + std::to_string(sims.size() + 1) + ".json")).string());
    sims.push_back(std::make_unique<sim::SimProcess>(Q7R4_SIM_PATH, args, true));
    paths.push_back(sims.back()->path());
    return sims.back()->path();
  }

  std::vector<engine::PortRef> Ports() const {
    std::vector<engine::PortRef> ports;
    for (std::size_t i = 0; i < paths.size(); ++i) {
      ports.push_back({"COM" + std::to_string(i + 1), paths[i]});
    }
    return ports;
  }

  // The window; with `start` the plan and ports come from the command line
  // and the run starts at once.
  void Open(bool start = true) {
    StartChoice choice;
    choice.planFile = Plan().string();
    choice.settingsFile = Settings().string();
    if (start) {
      for (const engine::PortRef& p : Ports()) choice.ports.push_back(p.label);
    }
    engine::StationOptions options;
    options.wait = true;
    options.probeInterval = std::chrono::milliseconds(50);
    std::string listed;
    for (const std::string& p : paths) listed += p + ":";
    window = std::make_unique<StationWindow>(
        MakeDefaultPlanSource(), std::make_unique<ListedPortDiscovery>(listed), choice, options);
    window->confirm = [this](const QString&, const QString& text) {
      ++asked;
      lastQuestion = text;
      return answer;
    };
    window->showError = [](const QString&) {};
    window->sounds.play = [](Sounds::Kind) {};
    QObject::connect(window.get(), &StationWindow::eventShown, [this](const StationEvent& e) {
      events.push_back(e);
      PortTile* tile = window->Tile(e.port.label);
      if (tile == nullptr) return;
      Walk& walk = walks[e.port.label];
      if (walk.isEmpty() || walk.back() != tile->Show().word) {
        walk << tile->Show().word;
      }
    });
    window->show();
  }

  // Opens the report queue as a run before this one left it.
  std::unique_ptr<engine::ReportQueue> EarlierRun() {
    return engine::ReportQueue::Open(Report().string(),
                                     PlanRows(Plan().string(), Settings().string(), Ports()),
                                     "an earlier run");
  }

  QString Word(const char* label) const {
    PortTile* tile = window->Tile(label);
    return tile ? tile->Show().word : QString();
  }
};

}  // namespace

class StationEngineTest : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase() { qRegisterMetaType<StationEvent>(); }

  // What one port's tile goes through with each kind of device in its
  // socket.
  void tileFollowsTheDeviceInItsSocket_data() {
    QTest::addColumn<QStringList>("simArgs");
    QTest::addColumn<int>("before");  // 0 nothing; 1 row 1 done; 2 row 1 left in flight
    QTest::addColumn<QStringList>("walk");
    QTest::addColumn<QString>("describes");

    QTest::newRow("two devices one after the other, each held until it leaves")
        << QStringList{"--swap-after", "1", "--swap-gap", "700"} << 0
        << QStringList{"WAITING", "WRITING", "VERIFYING", "DONE",
                       "WAITING", "WRITING", "VERIFYING", "DONE"}
        << "Row 2; Serial 2002; MAC 00:12:AB:34:C0:02";
    QTest::newRow("a device that echoes another seal is set aside")
        << QStringList{"--bad-crc"} << 0 << QStringList{"WAITING", "FAILED"} << "Error CRC";
    QTest::newRow("an empty socket waits")
        << QStringList{"--silent"} << 0 << QStringList{"WAITING"} << "WAITING";
    QTest::newRow("a device done before is not written again")
        << QStringList{"--ser", "2001"} << 1 << QStringList{"DONE ALREADY"} << "Serial 2001";
    QTest::newRow("a device that holds a row left in flight settles it")
        << QStringList{"--ser", "2001"} << 2 << QStringList{"DONE"} << "settled";
  }
  void tileFollowsTheDeviceInItsSocket() {
    QFETCH(QStringList, simArgs);
    QFETCH(int, before);
    QFETCH(QStringList, walk);
    QFETCH(QString, describes);

    Bench bench(2);
    std::vector<std::string> args;
    for (const QString& a : simArgs) args.push_back(a.toStdString());
    QVERIFY(!bench.AddSim(args).empty());
    if (before != 0) {
      auto earlier = bench.EarlierRun();
      const engine::PortRef elsewhere{"COM9", "/dev/elsewhere"};
      QCOMPARE(earlier->Take(elsewhere)->row, 1);
      earlier->MarkInFlight(1, elsewhere, {1000, 0x00A1, 0x0103});
      if (before == 1) {
        engine::RowEnd end;
        end.verified = true;
        end.port = elsewhere;
        end.device = engine::DeviceSeen{2001, 0x00A1, 0x0103};
        end.time = std::chrono::system_clock::now();
        earlier->Record(1, end);
      }
    }
    bench.Open();
    QTRY_VERIFY2_WITH_TIMEOUT(Follows(bench.walks["COM1"], walk),
                              qPrintable(bench.walks["COM1"].join(" > ")), kWaitMs);
    QTRY_VERIFY2_WITH_TIMEOUT(Description(bench.window->Tile("COM1")).contains(describes),
                              qPrintable(Description(bench.window->Tile("COM1"))), kWaitMs);
    // The totals are the report's, as a person reads the file.
    QTRY_VERIFY_WITH_TIMEOUT(
        SameTotals(bench.window->Totals().Counts(), ReportCounts(bench.Report())), kWaitMs);
  }

  // Space starts; Esc stops once the device in flight is finished: its row
  // is done, and no row is taken after it.
  void stopEndsAtTheDeviceBoundary() {
    Bench bench(6);
    bench.AddSim({"--swap-after", "1", "--swap-gap", "0", "--delay", "300"});
    bench.Open(false);
    auto* ports = bench.window->findChild<QListWidget*>("ports");
    QCOMPARE(ports->count(), 1);
    ports->item(0)->setCheckState(Qt::Checked);
    QSignalSpy opened(bench.window.get(), &StationWindow::opened);
    bench.window->OpenChosen();
    QVERIFY(opened.wait(kWaitMs));
    QVERIFY(!bench.window->Running());
    QTest::keyClick(bench.window.get(), Qt::Key_Space);
    QVERIFY(bench.window->Running());

    QTRY_COMPARE_WITH_TIMEOUT(bench.Word("COM1"), QString("WRITING"), kWaitMs);
    QSignalSpy finished(bench.window.get(), &StationWindow::runFinished);
    QTest::keyClick(bench.window.get(), Qt::Key_Escape);
    QVERIFY(finished.wait(kWaitMs));
    const engine::QueueCounts counts = ReportCounts(bench.Report());
    QCOMPARE(counts.claimed, 0);  // nothing left in flight
    QCOMPARE(counts.inDoubt, 0);
    QVERIFY(counts.done >= 1);
    QCOMPARE(counts.done + counts.pending, 6);
    const int doneAtStop = counts.done;
    QTest::qWait(600);  // the device keeps answering: nothing more is written
    QCOMPARE(ReportCounts(bench.Report()).done, doneAtStop);
    QVERIFY(SameTotals(bench.window->Totals().Counts(), ReportCounts(bench.Report())));

    // Another plan: the window lets go of this one's report and its lock.
    QVERIFY_THROWS_EXCEPTION(engine::QueueError, bench.EarlierRun());
    auto buttons = bench.window->findChildren<QPushButton*>();
    auto change = std::find_if(buttons.begin(), buttons.end(),
                               [](QPushButton* b) { return b->text() == "Change plan…"; });
    QVERIFY(change != buttons.end() && (*change)->isEnabled());
    (*change)->click();
    QVERIFY(bench.window->findChild<QListWidget*>("ports")->isVisible());
    QVERIFY(bench.EarlierRun() != nullptr);
  }

  // Closing while a device is written asks; "no" keeps the window and the
  // run; "yes" lets the device finish, then the window closes.
  void closeWhileInFlightAsksThenStops() {
    Bench bench(6);
    bench.AddSim({"--swap-after", "1", "--swap-gap", "0", "--delay", "300"});
    bench.Open();
    QTRY_COMPARE_WITH_TIMEOUT(bench.Word("COM1"), QString("WRITING"), kWaitMs);
    bench.answer = false;
    QVERIFY(!bench.window->close());
    QCOMPARE(bench.asked, 1);
    QVERIFY2(bench.lastQuestion.contains("COM1"), qPrintable(bench.lastQuestion));
    QVERIFY(bench.window->Running());

    // The run goes on: the next device is written.
    auto secondRow = [&] {
      return std::any_of(bench.events.begin(), bench.events.end(), [](const StationEvent& e) {
        return e.state == PortState::Writing && e.row == 2;
      });
    };
    QTRY_VERIFY_WITH_TIMEOUT(secondRow(), kWaitMs);
    bench.answer = true;
    QSignalSpy finished(bench.window.get(), &StationWindow::runFinished);
    bench.window->close();
    QCOMPARE(bench.asked, 2);            // row 2's device is in flight
    QVERIFY(bench.window->isVisible());  // until the device is finished
    QVERIFY(finished.wait(kWaitMs));
    QTRY_VERIFY_WITH_TIMEOUT(!bench.window->isVisible(), kWaitMs);
    const engine::QueueCounts counts = ReportCounts(bench.Report());
    QCOMPARE(counts.claimed, 0);
    QCOMPARE(counts.inDoubt, 0);
    QVERIFY(counts.done >= 2);
  }

  // A port whose path vanishes shows PORT GONE and goes on when it returns.
  void vanishedPortRecovers() {
    Bench bench(2);
    const std::string first = bench.AddSim({"--silent"});
    const fs::path link = bench.dir.path() / "ttyStation";
    fs::create_symlink(first, link);
    bench.paths = {link.string()};
    bench.Open();
    QTRY_COMPARE_WITH_TIMEOUT(bench.Word("COM1"), QString("WAITING"), kWaitMs);

    fs::remove(link);  // the adapter is pulled out
    QTRY_COMPARE_WITH_TIMEOUT(bench.Word("COM1"), QString("PORT GONE"), kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(Description(bench.window->Tile("COM1")).startsWith("PORT GONE"),
                             kWaitMs);

    const std::string second = bench.AddSim({});  // plugged in again, a device in it
    fs::create_symlink(second, link);
    QTRY_COMPARE_WITH_TIMEOUT(bench.Word("COM1"), QString("DONE"), kWaitMs);
    QVERIFY(Follows(bench.walks["COM1"], {"WAITING", "PORT GONE", "WRITING", "DONE"}));
  }

  // Rows in doubt are listed with their port and message; releasing asks,
  // naming the rows, and makes them pending again. The export is the
  // report's text.
  void rowsInDoubtAreListedAndReleased() {
    Bench bench(3);
    bench.AddSim({"--silent"});
    {
      auto earlier = bench.EarlierRun();
      const engine::PortRef port{"COM1", bench.paths[0]};
      for (int row : {1, 2}) {
        QCOMPARE(earlier->Take(port)->row, row);
        earlier->MarkInFlight(row, port, {1000, 0x00A1, 0x0103});
        engine::RowEnd end;
        end.message = "Error CRC";
        end.port = port;
        end.time = std::chrono::system_clock::now();
        earlier->Record(row, end);
      }
    }
    bench.Open();
    auto* inDoubt = bench.window->findChild<QListWidget*>("inDoubt");
    QTRY_COMPARE_WITH_TIMEOUT(inDoubt->count(), 2, kWaitMs);
    QVERIFY2(inDoubt->item(0)->text().startsWith("row 1  COM1"),
             qPrintable(inDoubt->item(0)->text()));
    QVERIFY(inDoubt->item(0)->text().endsWith("Error CRC"));
    QTRY_COMPARE_WITH_TIMEOUT(bench.window->Totals().Counts().inDoubt, 2, kWaitMs);

    // Refused at the question: nothing changes.
    bench.answer = false;
    QSignalSpy released(bench.window.get(), &StationWindow::released);
    bench.window->ReleaseRows({1, 2});
    QCOMPARE(bench.asked, 1);
    QVERIFY(bench.lastQuestion.startsWith("Release rows 1, 2?"));
    QCOMPARE(ReportCounts(bench.Report()).inDoubt, 2);

    bench.answer = true;
    bench.window->ReleaseRows({2});
    QVERIFY(bench.lastQuestion.startsWith("Release row 2?"));
    QTRY_COMPARE_WITH_TIMEOUT(released.size(), 2, kWaitMs);
    QCOMPARE(released.back().front().toString(), QString());
    QCOMPARE(ReportCounts(bench.Report()).inDoubt, 1);
    QTRY_COMPARE_WITH_TIMEOUT(inDoubt->count(), 1, kWaitMs);
    QTRY_VERIFY_WITH_TIMEOUT(
        SameTotals(bench.window->Totals().Counts(), ReportCounts(bench.Report())), kWaitMs);

    const fs::path exported = bench.dir.path() / "export.csv";
    QSignalSpy done(bench.window.get(), &StationWindow::exported);
    bench.window->ExportTo(QString::fromStdString(exported.string()));
    QVERIFY(done.wait(kWaitMs));
    QCOMPARE(done.front().front().toString(), QString());
    QCOMPARE(Slurp(exported), Slurp(bench.Report()));

    // An export that cannot be written says why.
    done.clear();
    bench.window->ExportTo(
        QString::fromStdString((bench.dir.path() / "no/such/folder.csv").string()));
    QVERIFY(done.wait(kWaitMs));
    QVERIFY(!done.front().front().toString().isEmpty());
  }

  // A plan of a ledger (a SQLite file) drawn from by the window: its rows
  // are written and the ledger holds them done; the totals are the
  // ledger's.
  void ledgerPlanIsDrawnFrom() {
    Bench bench(3);
    bench.AddSim({"--swap-after", "1", "--swap-gap", "100"});
    const std::string db = (bench.dir.path() / "line.db").string();
    {
      std::vector<ledger::PlannedRow> planned;
      for (const engine::WorkRow& w :
           PlanRows(bench.Plan().string(), bench.Settings().string(), bench.Ports())) {
        planned.push_back({w.row, w.fields, w.serial, w.mac, w.pinnedPort});
      }
      QVERIFY(ledger::Ledger::Open(db, ledger::Access::Create)->Import("line7", planned));
    }
    qputenv("XDG_STATE_HOME", QByteArray::fromStdString((bench.dir.path() / "state").string()));
    StartChoice choice;
    choice.ledger = db;
    choice.ledgerPlan = "line7";
    choice.stationName = "bench-1";
    choice.ports = {"COM1"};
    engine::StationOptions options;
    options.wait = true;
    options.probeInterval = std::chrono::milliseconds(50);
    StationWindow window(MakeDefaultPlanSource(),
                         std::make_unique<ListedPortDiscovery>(bench.paths[0]), choice, options);
    QSignalSpy finished(&window, &StationWindow::runFinished);
    QVERIFY(finished.wait(kWaitMs));
    QCOMPARE(window.Totals().Counts(), (engine::QueueCounts{3, 0, 0, 0, 3}));
    const auto status =
        ledger::Ledger::Open(db, ledger::Access::Read)->Status(std::string("line7"));
    QCOMPARE(status.front().done, 3);
  }

  // A whole plan of 12 rows on four ports whose devices are swapped after
  // each Write: every row done, every serial number on exactly one device,
  // and the window's totals equal to the report.
  void twelveRowsOnFourPortsWithSwaps() {
    Bench bench(12);
    for (int i = 1; i <= 4; ++i) {
      bench.AddSim({"--swap-after", "1", "--swap-gap", "100", "--ser", std::to_string(i * 100)});
    }
    bench.Open();
    QSignalSpy finished(bench.window.get(), &StationWindow::runFinished);
    QVERIFY(finished.wait(60000));
    const engine::QueueCounts counts = ReportCounts(bench.Report());
    QCOMPARE(counts, (engine::QueueCounts{12, 0, 0, 0, 12}));
    QCOMPARE(bench.window->Totals().Counts(), counts);
    QCOMPARE(bench.window->Totals().FailedDevices(), 0);

    std::multiset<int> written;
    for (int i = 1; i <= 4; ++i) {
      bench.sims[static_cast<std::size_t>(i - 1)]->Stop();
      QFile state(QString::fromStdString(
          (bench.dir.path() / ("sim-" + std::to_string(i) + ".json")).string()));
      QVERIFY(state.open(QIODevice::ReadOnly));
      for (const QJsonValue v :
           QJsonDocument::fromJson(state.readAll()).object()["written"].toArray()) {
        written.insert(v.toInt());
      }
    }
    std::multiset<int> planned;
    for (int s = 2001; s <= 2012; ++s) planned.insert(s);
    QCOMPARE(written, planned);
    // Every port's last device is still in its socket: its tile holds DONE.
    for (const char* label : {"COM1", "COM2", "COM3", "COM4"}) QCOMPARE(bench.Word(label), "DONE");
  }
};

QTEST_MAIN(StationEngineTest)
#include "test_station_engine.moc"
