// The Windows-1252 codec of the fields and the connection advice.
#include <QTemporaryDir>
#include <QTest>
#include <filesystem>
#include <fstream>

#include "doctor/connection_doctor.h"
#include "app/cp1252.h"

using q7r4::LinkError;
using q7r4::PortFacts;
using Cause = q7r4::LinkError::Cause;

Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(LinkError)
Q_DECLARE_METATYPE(PortFacts)

class TestWindowSupport : public QObject {
  Q_OBJECT
 private slots:
  void CodecMapsBytes_data();
  void CodecMapsBytes();
  void CodecKeepsEveryByte();
  void CodecRefuses_data();
  void CodecRefuses();
  void ValidatorRefusesWholeEdit();

  void Advice_data();
  void Advice();
  void FactsFindHolderInProc();
  void FactsWithoutHolder();
};

void TestWindowSupport::CodecMapsBytes_data() {
  QTest::addColumn<std::string>("bytes");
  QTest::addColumn<QString>("text");
  QTest::newRow("ascii") << std::string("Login 1.2") << QStringLiteral("Login 1.2");
  QTest::newRow("euro 0x80") << std::string("\x80") << QString(QChar(0x20AC));
  QTest::newRow("quotes 0x93 0x94")
      << std::string("\x93x\x94") << QString(QChar(0x201C)) + "x" + QChar(0x201D);
  QTest::newRow("y diaeresis 0x9F") << std::string("\x9F") << QString(QChar(0x0178));
  QTest::newRow("latin-1 half 0xE9 0xFF")
      << std::string("\xE9\xFF") << QString(QChar(0xE9)) + QChar(0xFF);
  QTest::newRow("nbsp 0xA0") << std::string("\xA0") << QString(QChar(0xA0));
  QTest::newRow("unassigned 0x81") << std::string("\x81") << QString(QChar(0x81));
}

void TestWindowSupport::CodecMapsBytes() {
  QFETCH(std::string, bytes);
  QFETCH(QString, text);
  QCOMPARE(q7r4::FromCp1252(bytes), text);
  const auto back = q7r4::ToCp1252(text);
  QVERIFY(back.has_value());
  QCOMPARE(*back, bytes);
}

// A settings file may hold any byte; writing it back must give the same bytes.
void TestWindowSupport::CodecKeepsEveryByte() {
  std::string all;
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  const QString text = q7r4::FromCp1252(all);
  QCOMPARE(text.size(), qsizetype{255});
  const auto back = q7r4::ToCp1252(text);
  QVERIFY(back.has_value());
  QVERIFY(*back == all);
}

void TestWindowSupport::CodecRefuses_data() {
  QTest::addColumn<QString>("text");
  QTest::newRow("cyrillic") << QStringLiteral("ab") + QChar(0x0416);
  QTest::newRow("latin extended A not in table") << QString(QChar(0x0100));
  QTest::newRow("euro's neighbour U+20AD") << QString(QChar(0x20AD));
  QTest::newRow("emoji (surrogate pair)") << QString::fromUtf8("\xF0\x9F\x98\x80");
  QTest::newRow("CJK") << QString(QChar(0x4E2D));
}

void TestWindowSupport::CodecRefuses() {
  QFETCH(QString, text);
  QVERIFY(!q7r4::ToCp1252(text).has_value());
  q7r4::Cp1252Validator validator;
  int pos = 0;
  QCOMPARE(validator.validate(text, pos), QValidator::Invalid);
}

void TestWindowSupport::ValidatorRefusesWholeEdit() {
  q7r4::Cp1252Validator validator;
  int pos = 0;
  QString good = QStringLiteral("Caf") + QChar(0xE9) + QChar(0x20AC);
  QCOMPARE(validator.validate(good, pos), QValidator::Acceptable);
  QString empty;
  QCOMPARE(validator.validate(empty, pos), QValidator::Acceptable);
}

namespace {
LinkError Error(Cause cause, std::string path = "/dev/ttyUSB0", std::string message = "") {
  LinkError e;
  e.cause = cause;
  e.devicePath = std::move(path);
  e.systemMessage = std::move(message);
  e.step = "open";
  return e;
}
PortFacts Facts(std::string group, bool inGroup, bool session, std::string holder = "", int pid = 0,
                bool mm = false) {
  PortFacts f;
  f.groupName = std::move(group);
  f.userInGroup = inGroup;
  f.sessionHasGroup = session;
  f.holderName = std::move(holder);
  f.holderPid = pid;
  f.modemManagerRunning = mm;
  return f;
}
}  // namespace

void TestWindowSupport::Advice_data() {
  QTest::addColumn<LinkError>("error");
  QTest::addColumn<PortFacts>("facts");
  QTest::addColumn<QStringList>("mustSay");
  QTest::addColumn<QStringList>("mustNotSay");

  QTest::newRow("no failure gives no advice")
      << Error(Cause::None) << PortFacts{} << QStringList{} << QStringList{};
  QTest::newRow("denied, not in group: join and log in again")
      << Error(Cause::PermissionDenied, "/dev/ttyUSB0", "Permission denied")
      << Facts("dialout", false, false)
      << QStringList{"Permission denied", "/dev/ttyUSB0", "\"dialout\"", "usermod -aG dialout",
                     "log out and log in again"}
      << QStringList{"You are a member"};
  QTest::newRow("denied, joined but session older: new login")
      << Error(Cause::PermissionDenied) << Facts("uucp", true, false)
      << QStringList{"\"uucp\"", "You are a member", "log out and log in again"}
      << QStringList{"usermod"};
  QTest::newRow("denied, session has the group: node permissions")
      << Error(Cause::PermissionDenied) << Facts("dialout", true, true)
      << QStringList{"ls -l /dev/ttyUSB0"} << QStringList{"usermod", "log out"};
  QTest::newRow("denied, group unknown")
      << Error(Cause::PermissionDenied) << PortFacts{}
      << QStringList{"Permission denied", "administrator"} << QStringList{"usermod"};
  QTest::newRow("held by a named program")
      << Error(Cause::HeldByLock) << Facts("", false, false, "minicom", 4242, false)
      << QStringList{"in use by another program", "minicom", "4242", "Close that program"}
      << QStringList{"ModemManager"};
  QTest::newRow("held by ModemManager")
      << Error(Cause::Busy) << Facts("", false, false, "ModemManager", 77, true)
      << QStringList{"ModemManager (process 77)", "systemctl stop ModemManager"}
      << QStringList{"Close that program"};
  QTest::newRow("held, holder unknown, ModemManager running")
      << Error(Cause::Busy) << Facts("", false, false, "", 0, true)
      << QStringList{"in use by another program", "ModemManager is running",
                     "systemctl stop ModemManager"}
      << QStringList{"process"};
  QTest::newRow("device gone during the exchange")
      << Error(Cause::DeviceGone, "/dev/ttyACM0") << PortFacts{}
      << QStringList{"/dev/ttyACM0", "went away", "Plug it in again"} << QStringList{};
  QTest::newRow("no such device") << Error(Cause::NoSuchDevice, "/dev/ttyUSB3",
                                           "No such file or directory")
                                  << PortFacts{}
                                  << QStringList{"No such device", "/dev/ttyUSB3",
                                                 "No such file or directory", "plugged in"}
                                  << QStringList{};
  QTest::newRow("other failure names step and message")
      << Error(Cause::Other, "/dev/ttyS0", "Input/output error") << PortFacts{}
      << QStringList{"/dev/ttyS0", "open", "Input/output error"} << QStringList{};
}

void TestWindowSupport::Advice() {
  QFETCH(LinkError, error);
  QFETCH(PortFacts, facts);
  QFETCH(QStringList, mustSay);
  QFETCH(QStringList, mustNotSay);
  const QString advice = QString::fromStdString(q7r4::ConnectionAdvice(error, facts));
  if (error.cause == Cause::None)
    QVERIFY(advice.isEmpty());
  else
    QVERIFY(!advice.isEmpty());
  for (const QString& s : mustSay) {
    QVERIFY2(advice.contains(s), qPrintable("missing \"" + s + "\" in: " + advice));
  }
  for (const QString& s : mustNotSay) {
    QVERIFY2(!advice.contains(s), qPrintable("unexpected \"" + s + "\" in: " + advice));
  }
}

namespace {
namespace fs = std::filesystem;
// A process entry of a fake /proc: its name and the targets of its descriptors.
void FakeProcess(const fs::path& proc, int pid, const std::string& comm,
                 const std::vector<std::string>& fds) {
  const fs::path dir = proc / std::to_string(pid);
  fs::create_directories(dir / "fd");
  std::ofstream(dir / "comm") << comm << "\n";
  int n = 0;
  for (const auto& target : fds) fs::create_symlink(target, dir / "fd" / std::to_string(n++));
}
}  // namespace

void TestWindowSupport::FactsFindHolderInProc() {
  QTemporaryDir tmp;
  QVERIFY(tmp.isValid());
  const fs::path proc = tmp.path().toStdString();
  FakeProcess(proc, 100, "bash", {"/dev/pts/1"});
  FakeProcess(proc, 230, "ModemManager", {"/dev/ttyUSB7", "socket:[1234]"});
  fs::create_directories(proc / "self");  // not a process number: skipped

  const PortFacts facts = q7r4::GatherPortFacts("/dev/ttyUSB7", proc.string());
  QCOMPARE(facts.holderPid, 230);
  QCOMPARE(facts.holderName, std::string("ModemManager"));
  QVERIFY(facts.modemManagerRunning);
}

void TestWindowSupport::FactsWithoutHolder() {
  QTemporaryDir tmp;
  QVERIFY(tmp.isValid());
  const fs::path proc = tmp.path().toStdString();
  FakeProcess(proc, 100, "minicom", {"/dev/ttyUSB1"});

  const PortFacts facts = q7r4::GatherPortFacts("/dev/ttyUSB7", proc.string());
  QCOMPARE(facts.holderPid, 0);
  QVERIFY(facts.holderName.empty());
  QVERIFY(!facts.modemManagerRunning);
}

QTEST_GUILESS_MAIN(TestWindowSupport)
#include "test_window_support.moc"
