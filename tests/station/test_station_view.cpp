// What a tile, the totals and the event log show for the engine's events,
// without a window.
#include <QTest>

#include "station/station_view.h"

using namespace q7r4;
using namespace q7r4::station;
using engine::PortState;
using engine::StationEvent;
using Clock = std::chrono::system_clock;

namespace {

const engine::PortRef kCom1{"COM1", "/dev/ttyUSB0"};

StationEvent Event(PortState state, int row = 0, std::optional<std::uint16_t> serial = {}) {
  StationEvent e;
  e.port = kCom1;
  e.state = state;
  e.row = row;
  e.serial = serial;
  e.time = Clock::now();
  return e;
}

StationEvent Done(int row, std::uint16_t serial, Clock::time_point when,
                  engine::QueueCounts counts) {
  StationEvent e = Event(PortState::Done, row, serial);
  e.time = when;
  e.counts = counts;
  return e;
}

}  // namespace

class StationViewTest : public QObject {
  Q_OBJECT
 private slots:
  // A tile walks through a device's life, and each step shows its own
  // word, colour and details.
  void tileFollowsTheDevice_data() {
    QTest::addColumn<QList<int>>("states");  // PortState values applied in order
    QTest::addColumn<QString>("word");
    QTest::addColumn<QString>("headline");
    QTest::addColumn<int>("tone");
    QTest::addColumn<bool>("busy");

    auto s = [](PortState p) { return static_cast<int>(p); };
    QTest::newRow("a fresh tile waits")
        << QList<int>{} << "WAITING"
        << "WAITING — plug in a device" << int(Tone::Neutral) << false;
    QTest::newRow("writing runs the busy bar") << QList<int>{s(PortState::Writing)} << "WRITING"
                                               << "WRITING" << int(Tone::Busy) << true;
    QTest::newRow("verifying stays blue")
        << QList<int>{s(PortState::Writing), s(PortState::Verifying)} << "VERIFYING"
        << "VERIFYING" << int(Tone::Busy) << true;
    QTest::newRow("done is green and asks for the device")
        << QList<int>{s(PortState::Writing), s(PortState::Verifying), s(PortState::Done)} << "DONE"
        << "DONE — remove the device" << int(Tone::Good) << false;
    QTest::newRow("failed is red and asks to set it aside")
        << QList<int>{s(PortState::Writing), s(PortState::Failed)} << "FAILED"
        << "FAILED — set the device aside" << int(Tone::Bad) << false;
    QTest::newRow("done already is amber")
        << QList<int>{s(PortState::DoneAlready)} << "DONE ALREADY"
        << "DONE ALREADY — remove the device" << int(Tone::Amber) << false;
    QTest::newRow("the outcome gives way once the device left")
        << QList<int>{s(PortState::Writing), s(PortState::Done), s(PortState::Waiting)} << "WAITING"
        << "WAITING — plug in a device" << int(Tone::Neutral) << false;
    QTest::newRow("a vanished port")
        << QList<int>{s(PortState::Waiting), s(PortState::PortGone)} << "PORT GONE"
        << "PORT GONE — waiting for it to return" << int(Tone::Gone) << false;
    QTest::newRow("a port that returns waits again")
        << QList<int>{s(PortState::PortGone), s(PortState::Waiting)} << "WAITING"
        << "WAITING — plug in a device" << int(Tone::Neutral) << false;
    QTest::newRow("a port that cannot be opened")
        << QList<int>{s(PortState::PortFailed)} << "PORT FAILED"
        << "PORT FAILED" << int(Tone::Bad) << false;
    QTest::newRow("a port that ends keeps the outcome of the device in it")
        << QList<int>{s(PortState::Writing), s(PortState::Done), s(PortState::Finished)} << "DONE"
        << "DONE — remove the device" << int(Tone::Good) << false;
    QTest::newRow("a waiting port that ends says so")
        << QList<int>{s(PortState::Waiting), s(PortState::Finished)} << "FINISHED"
        << "FINISHED" << int(Tone::Neutral) << false;
    QTest::newRow("the queue out of reach")
        << QList<int>{s(PortState::QueueTrouble)} << "QUEUE UNREACHABLE"
        << "QUEUE UNREACHABLE — retrying" << int(Tone::Amber) << false;
  }
  void tileFollowsTheDevice() {
    QFETCH(QList<int>, states);
    QFETCH(QString, word);
    QFETCH(QString, headline);
    QFETCH(int, tone);
    QFETCH(bool, busy);
    TileModel tile;
    for (int state : states) tile.Apply(Event(static_cast<PortState>(state), 12, 2012));
    QCOMPARE(tile.Show().word, word);
    QCOMPARE(tile.Show().headline, headline);
    QCOMPARE(static_cast<int>(tile.Show().tone), tone);
    QCOMPARE(tile.Show().busy, busy);
    QVERIFY(tile.Show().Description().startsWith(word));
  }

  // A done device shows the row, serial number, MAC, the device's identity
  // and its time; the verifying step keeps the row of the write before it.
  void tileShowsTheRowAndTheDevice() {
    TileModel tile;
    StationEvent writing = Event(PortState::Writing, 12, 2012);
    writing.mac = "0012ab34cd56";
    writing.device = engine::DeviceSeen{0, 0x00A1, 0x8103};
    tile.Apply(writing);
    tile.Apply(Event(PortState::Verifying));
    QVERIFY(tile.Show().details.contains("Row 12"));
    QVERIFY(tile.Show().details.contains("Serial 2012"));

    StationEvent done = writing;
    done.state = PortState::Done;
    done.device = engine::DeviceSeen{2012, 0x00A1, 0x8103};
    done.deviceMs = 4230;
    tile.Apply(done);
    QCOMPARE(tile.Show().details, QStringList({"Row 12", "Serial 2012", "MAC 00:12:AB:34:CD:56",
                                               "ID 00A1  Ver 8103", "4.2 s"}));
    QCOMPARE(tile.Show().Description(),
             "DONE; Row 12; Serial 2012; MAC 00:12:AB:34:CD:56; ID 00A1  Ver 8103; 4.2 s");
  }

  // A failure names itself and the connection doctor's cause in the
  // description a screen reader reads; a row in doubt says so.
  void failureCarriesItsCause() {
    TileModel tile;
    StationEvent failed = Event(PortState::Failed, 13, 2013);
    failed.message = "Error CRC";
    failed.cause = "The device answered with a seal of another frame: check the cable.";
    failed.inDoubt = true;
    tile.Apply(failed);
    QCOMPARE(tile.Show().failure, "Error CRC (row 13 in doubt)");
    QCOMPARE(tile.Show().cause, QString::fromStdString(failed.cause));
    QVERIFY(tile.Show().Description().endsWith("Error CRC (row 13 in doubt); " +
                                               QString::fromStdString(failed.cause)));

    StationEvent busy = Event(PortState::PortFailed);
    busy.message = "PORT BUSY - held by q7r4-config (process 812)";
    busy.cause = "Close q7r4-config.";
    tile.Apply(busy);
    QCOMPARE(tile.Show().Description(),
             "PORT FAILED; PORT BUSY - held by q7r4-config (process 812); Close q7r4-config.");

    // The next device starts clean: no failure left over.
    tile.Apply(Event(PortState::Waiting));
    QVERIFY(tile.Show().failure.isEmpty());
    QVERIFY(tile.Show().cause.isEmpty());
    QVERIFY(tile.Show().details.isEmpty());
  }

  // The counts are the queue's, taken from the latest event that carries
  // them; failed devices are this station's own count.
  void totalsFollowTheQueue() {
    TotalsModel totals;
    totals.SetCounts({20, 20, 0, 0, 0});
    const auto start = Clock::now() - std::chrono::minutes(5);
    totals.StartRun(start);
    totals.Apply(Done(1, 2001, start + std::chrono::seconds(10), {20, 18, 1, 0, 1}));
    totals.Apply(Event(PortState::Failed, 2, 2002));  // no counts: the earlier ones stand
    StationEvent doubt = Event(PortState::Failed, 3, 2003);
    doubt.inDoubt = true;
    doubt.counts = engine::QueueCounts{20, 16, 0, 1, 3};
    totals.Apply(doubt);
    QCOMPARE(totals.Counts(), (engine::QueueCounts{20, 16, 0, 1, 3}));
    QCOMPARE(totals.FailedDevices(), 2);
    QCOMPARE(totals.ProgressPermille(), 150);
    QVERIFY(totals.Description(Clock::now())
                .startsWith("3 of 20 done, 1 in doubt, 16 pending, 2 failed devices"));
  }

  // Devices per hour count the last 15 minutes only, or the run so far
  // when it is shorter; the time left follows from the pace.
  void paceCountsTheLastQuarterHour() {
    TotalsModel totals;
    const auto now = Clock::now();
    totals.StartRun(now - std::chrono::minutes(60));
    QVERIFY(!totals.DevicesPerHour(now));
    QVERIFY(!totals.TimeLeft(now));
    // 10 devices an hour ago, out of the window; then 30 in the last 15
    // minutes.
    for (int i = 0; i < 10; ++i) {
      totals.Apply(Done(i + 1, 0, now - std::chrono::minutes(50), {100, 90 - i, 0, 0, i + 1}));
    }
    for (int i = 0; i < 30; ++i) {
      totals.Apply(
          Done(i + 11, 0, now - std::chrono::seconds(i * 29), {100, 59 - i, 1, 0, 11 + i}));
    }
    QCOMPARE(*totals.DevicesPerHour(now), 120.0);
    // 30 pending and 1 claimed left at 120 an hour: 15.5 minutes.
    QCOMPARE(totals.TimeLeft(now)->count(), 930);
    QVERIFY(totals.Description(now).endsWith("; 120 devices per hour; about 16 min left"));

    // With no row left there is no time left to tell.
    totals.Apply(Done(41, 0, now, {100, 0, 0, 0, 100}));
    QVERIFY(!totals.TimeLeft(now));
    QVERIFY(totals.Description(now).endsWith(" devices per hour"));

    // A run of five minutes counts its five minutes, not a quarter hour.
    TotalsModel young;
    young.StartRun(now - std::chrono::minutes(5));
    for (int i = 0; i < 10; ++i) young.Apply(Done(i + 1, 0, now - std::chrono::seconds(i), {}));
    QCOMPARE(*young.DevicesPerHour(now), 120.0);
  }

  void textsForPeople_data() {
    QTest::addColumn<QString>("got");
    QTest::addColumn<QString>("expected");
    QTest::newRow("mac in pairs") << MacText("0012ab34cd56") << "00:12:AB:34:CD:56";
    QTest::newRow("mac of another length as it is") << MacText("12:34") << "12:34";
    QTest::newRow("seconds") << DurationText(std::chrono::seconds(42)) << "42 s";
    QTest::newRow("minutes rounded") << DurationText(std::chrono::seconds(150)) << "3 min";
    QTest::newRow("hours") << DurationText(std::chrono::seconds(4800)) << "1 h 20 min";
  }
  void textsForPeople() {
    QFETCH(QString, got);
    QFETCH(QString, expected);
    QCOMPARE(got, expected);
  }

  // The log line names the port, row, serial number, state and message.
  void logLineNamesTheEvent() {
    StationEvent e = Event(PortState::Failed, 13, 2013);
    e.message = "Error CRC";
    const QString line = LogLine(e);
    QVERIFY(line.endsWith("  COM1  row 13  serial 2013  FAILED  Error CRC"));
    QCOMPARE(line.indexOf(':'), 2);  // starts with the time, HH:mm:ss
  }
};

QTEST_GUILESS_MAIN(StationViewTest)
#include "test_station_view.moc"
