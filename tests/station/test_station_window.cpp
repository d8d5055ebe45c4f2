// The station window fed with the engine's events: every tile and the totals
// read by name and description as a screen reader reads them, the sounds,
// and the live port list against simulated devices that come and go.
#include <QAbstractButton>
#include <QAccessible>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <cstdlib>

#include "serial/port_sources.h"
#include "sim/sim_process.h"
#include "station/station_window.h"

using namespace q7r4;
using namespace q7r4::station;
using engine::PortState;
using engine::StationEvent;

namespace {

// Opens a plan that is only a title: these tests drive the tiles with
// events of their own, no queue behind them.
struct TitleOnlySource : PlanSource {
  OpenedPlan OpenPlanFile(const std::string& plan, const std::string&,
                          const std::vector<engine::PortRef>&) override {
    OpenedPlan opened;
    opened.title = plan;
    return opened;
  }
  OpenedPlan OpenLedger(const std::string&, const std::string&, const std::string&,
                        const std::vector<engine::PortRef>&) override {
    throw std::runtime_error("no ledger here");
  }
  std::vector<std::string> LedgerPlans(const std::string&) override { return {}; }
  std::unique_ptr<engine::DeviceLink> OpenLink(const engine::PortRef&) override { return {}; }
};

std::string SimPath() { return Q7R4_SIM_PATH; }

// An adapter at `name` in `dir`: a link to the device `target`.
std::string Plug(const QTemporaryDir& dir, const char* name, const std::string& target) {
  const QString link = dir.filePath(QString::fromUtf8(name));
  QFile::link(QString::fromStdString(target), link);
  return link.toStdString();
}

QString Description(QWidget* widget) {
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
  return iface ? iface->text(QAccessible::Description) : QString();
}
QString AccessibleName(QWidget* widget) {
  QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget);
  return iface ? iface->text(QAccessible::Name) : QString();
}

StationEvent Event(const char* label, const std::string& device, PortState state, int row = 0,
                   std::optional<std::uint16_t> serial = {}) {
  StationEvent e;
  e.port = {label, device};
  e.state = state;
  e.row = row;
  e.serial = serial;
  e.time = std::chrono::system_clock::now();
  return e;
}

QStringList PortTexts(QListWidget* list) {
  QStringList texts;
  for (int i = 0; i < list->count(); ++i) texts << list->item(i)->text();
  return texts;
}

}  // namespace

class StationWindowTest : public QObject {
  Q_OBJECT

  // Two simulated devices listed as the station's ports.
  std::unique_ptr<sim::SimProcess> simA_, simB_;
  std::unique_ptr<StationWindow> window_;

  void OpenWindow() {
    simA_ = std::make_unique<sim::SimProcess>(SimPath(), std::vector<std::string>{}, true);
    simB_ = std::make_unique<sim::SimProcess>(SimPath(), std::vector<std::string>{}, true);
    QVERIFY(!simA_->path().empty() && !simB_->path().empty());
    StartChoice choice;
    choice.planFile = "line7.csv";
    choice.ports = {"COM1", "COM2"};
    engine::StationOptions options;
    window_ = std::make_unique<StationWindow>(
        std::make_unique<TitleOnlySource>(),
        std::make_unique<ListedPortDiscovery>(simA_->path() + ":" + simB_->path()), choice,
        options);
    window_->show();
    QSignalSpy opened(window_.get(), &StationWindow::opened);
    QVERIFY(opened.wait(10000));
    QCOMPARE(opened.front().front().toString(), QString());
    QVERIFY(window_->Tile("COM1") && window_->Tile("COM2"));
  }

 private slots:
  void cleanup() {
    window_.reset();
    simA_.reset();
    simB_.reset();
  }

  // Tiles are named "Port COM1"; the description holds the state word, the
  // row's identity and, on a failure, the failure and its cause.
  void tilesSayTheirStateToScreenReaders() {
    OpenWindow();
    PortTile* com1 = window_->Tile("COM1");
    PortTile* com2 = window_->Tile("COM2");
    QCOMPARE(AccessibleName(com1), "Port COM1");
    QCOMPARE(Description(com1), "WAITING");

    const std::string a = simA_->path();
    const std::string b = simB_->path();
    window_->ShowEvent(Event("COM1", a, PortState::Writing, 1, 2001));
    QTRY_COMPARE(Description(com1), "WRITING; Row 1; Serial 2001");
    StationEvent failed = Event("COM2", b, PortState::Failed, 2, 2002);
    failed.message = "Error: device not answered!";
    failed.cause = "Nothing answered on the line: seat the device in its socket.";
    window_->ShowEvent(failed);
    QTRY_COMPARE(Description(com2),
                 "FAILED; Row 2; Serial 2002; Error: device not answered!; Nothing answered on the "
                 "line: seat the device in its socket.");
    // The failure's label carries the same text for a screen reader.
    const auto labels = com2->findChildren<QLabel*>();
    const bool failureLabel = std::any_of(labels.begin(), labels.end(), [](QLabel* l) {
      return l->accessibleName() == "Port COM2 failure" &&
             l->accessibleDescription().contains("seat the device");
    });
    QVERIFY(failureLabel);

    StationEvent done = Event("COM1", a, PortState::Done, 1, 2001);
    done.counts = engine::QueueCounts{12, 10, 0, 0, 2};
    window_->ShowEvent(done);
    QTRY_COMPARE(Description(com1), "DONE; Row 1; Serial 2001");
    QCOMPARE(Description(com2).left(6), "FAILED");  // each tile keeps its own state

    // The totals element is named and its description holds the figures.
    QWidget* totals = nullptr;
    for (QWidget* w : window_->findChildren<QWidget*>()) {
      if (w->accessibleName() == "Totals") totals = w;
    }
    QVERIFY(totals);
    QTRY_VERIFY2(
        Description(totals).startsWith("2 of 12 done, 0 in doubt, 10 pending, 1 failed device"),
        qPrintable(Description(totals)));

    // Every label and button, of the start panel and the tiles too, has a
    // name a screen reader can say.
    for (QWidget* w : window_->findChildren<QWidget*>()) {
      if (qobject_cast<QLabel*>(w) == nullptr && qobject_cast<QAbstractButton*>(w) == nullptr) {
        continue;
      }
      QVERIFY2(!AccessibleName(w).isEmpty(), w->metaObject()->className());
    }

    // Buttons are named as labelled.
    for (const char* label : {"Start", "Stop", "Export…", "Release…"}) {
      const auto buttons = window_->findChildren<QPushButton*>();
      QVERIFY2(std::any_of(buttons.begin(), buttons.end(),
                           [&](QPushButton* p) {
                             return p->text() == label && AccessibleName(p) == label &&
                                    !p->accessibleDescription().isEmpty();
                           }),
               label);
    }
  }

  // One sound for each done and each failed device, another for each; none
  // for the other states, and none at all with the check box off.
  void soundsForDoneAndFailed() {
    OpenWindow();
    std::vector<Sounds::Kind> played;
    window_->sounds.play = [&](Sounds::Kind kind) { played.push_back(kind); };
    const std::string a = simA_->path();
    for (PortState s :
         {PortState::Writing, PortState::Verifying, PortState::Done, PortState::Waiting,
          PortState::DoneAlready, PortState::Failed, PortState::PortFailed}) {
      window_->ShowEvent(Event("COM1", a, s, 1));
    }
    QCOMPARE(played, (std::vector<Sounds::Kind>{Sounds::Kind::Done, Sounds::Kind::Failed}));

    auto* sound = window_->findChild<QCheckBox*>();
    QVERIFY(sound && sound->text() == "Sound");
    sound->setChecked(false);
    window_->ShowEvent(Event("COM1", a, PortState::Done, 1));
    window_->ShowEvent(Event("COM1", a, PortState::Failed, 1));
    QCOMPARE(played.size(), 2u);
  }

  // An adapter that is pulled out takes its entry with it within about a
  // second; one plugged back in at the same path appears again. The ports
  // are links to simulators' terminals: a terminal's own number may be
  // taken at once by another program's new terminal.
  void portListFollowsDevicesThatComeAndGo() {
    simA_ = std::make_unique<sim::SimProcess>(SimPath(), std::vector<std::string>{}, true);
    simB_ = std::make_unique<sim::SimProcess>(SimPath(), std::vector<std::string>{}, true);
    QTemporaryDir dir;
    const std::string a = Plug(dir, "ttyA", simA_->path());
    const std::string gone = Plug(dir, "ttyB", simB_->path());
    StationWindow window(std::make_unique<TitleOnlySource>(),
                         std::make_unique<ListedPortDiscovery>(a + ":" + gone), StartChoice{},
                         engine::StationOptions{});
    window.show();
    auto* list = window.findChild<QListWidget*>("ports");
    QVERIFY(list && list->accessibleName() == "Ports");
    QCOMPARE(list->count(), 2);
    QVERIFY(list->item(1)->text().startsWith(QStringLiteral("COM2  %1").arg(gone.c_str())));

    QFile::remove(QString::fromStdString(gone));  // the adapter is pulled out
    QTRY_COMPARE_WITH_TIMEOUT(list->count(), 1, 5000);
    QVERIFY(PortTexts(list).front().startsWith("COM1  "));

    // Plugged back in at the same path, it comes back.
    Plug(dir, "ttyB", simB_->path());
    QTRY_COMPARE_WITH_TIMEOUT(list->count(), 2, 5000);
  }

  // A ticked port stays ticked while the list changes around it.
  void tickedPortsStayTicked() {
    simA_ = std::make_unique<sim::SimProcess>(SimPath(), std::vector<std::string>{}, true);
    simB_ = std::make_unique<sim::SimProcess>(SimPath(), std::vector<std::string>{}, true);
    QTemporaryDir dir;
    const std::string a = Plug(dir, "ttyA", simA_->path());
    const std::string b = Plug(dir, "ttyB", simB_->path());
    StationWindow window(std::make_unique<TitleOnlySource>(),
                         std::make_unique<ListedPortDiscovery>(a + ":" + b), StartChoice{},
                         engine::StationOptions{});
    auto* list = window.findChild<QListWidget*>("ports");
    list->item(1)->setCheckState(Qt::Checked);
    QFile::remove(QString::fromStdString(a));
    QTRY_COMPARE_WITH_TIMEOUT(list->count(), 1, 5000);
    QCOMPARE(list->item(0)->checkState(), Qt::Checked);
  }

  // Open without a ticked port, or without a plan, says what is missing.
  void openSaysWhatIsMissing() {
    StationWindow window(std::make_unique<TitleOnlySource>(),
                         std::make_unique<ListedPortDiscovery>(""), StartChoice{},
                         engine::StationOptions{});
    QSignalSpy opened(&window, &StationWindow::opened);
    window.OpenChosen();
    QCOMPARE(opened.size(), 1);
    QCOMPARE(opened.front().front().toString(), "tick at least one port");
  }
};

QTEST_MAIN(StationWindowTest)
#include "test_station_window.moc"
