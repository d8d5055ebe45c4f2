// The Windows-1252 codec of the fields, the tooltip and message texts, the
// field hints and the connection advice.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "app/cp1252.h"
#include "app/window_text.h"
#include "doctor/connection_doctor.h"
#include "exchange/config_block.h"
#include "sim/sample_fields.h"
#include "types/field_hints.h"
#include "types/field_table.h"

using q7r4::LinkError;
using q7r4::PortFacts;
using Cause = q7r4::LinkError::Cause;

// QTest data columns can only hold types registered this way, so these three lines let addColumn
// and QFETCH carry std::string, LinkError and PortFacts values.
Q_DECLARE_METATYPE(std::string)
Q_DECLARE_METATYPE(LinkError)
Q_DECLARE_METATYPE(PortFacts)

class TestWindowSupport : public QObject {
  Q_OBJECT
 private slots:
  // QTest runs each private slot as a test, and a slot whose name ends in _data fills the rows
  // that the slot of the same name without the suffix reads with QFETCH. Each pair below works
  // that way.
  void CodecMapsBytes_data();
  void CodecMapsBytes();
  void CodecKeepsEveryByte();
  void CodecRefuses_data();
  void CodecRefuses();
  void ValidatorRefusesWholeEdit();

  void WrapToolTipKeepsWords_data();
  void WrapToolTipKeepsWords();
  void ExceptionTextDecodedOneWay();

  void HintForEachCheckedField_data();
  void HintForEachCheckedField();

  void Advice_data();
  void Advice();
  void FactsFindHolderInProc();
  void FactsWithoutHolder();
  void FactsNameLockHolderFromLockList();
  void FactsNameLockHolderOfLiveProcesses();
  void FactsSeeNodeMode();
  void DeniedOnRootOnlyNodeAsUnprivilegedUser();
};

// Each row gives a text and a wrap width. The widths are 60 for tooltip-sized advice and 9 for a
// row that forces a break after almost every word.
void TestWindowSupport::WrapToolTipKeepsWords_data() {
  QTest::addColumn<QString>("text");
  QTest::addColumn<int>("width");
  QTest::newRow("short text stays one line") << "Error IP!" << 60;
  QTest::newRow("long advice")
      << "Permission denied on /dev/ttyUSB0 (Permission denied). The device belongs to the "
         "group \"dialout\". You are not a member of it: as root, run \"usermod -aG dialout "
         "$USER\", then log out and log in again."
      << 60;
  // The path is longer than the 60-column width on its own. The line check in
  // WrapToolTipKeepsWords lets an overlong line pass only when it holds no space, so the path must
  // stand alone rather than be cut.
  QTest::newRow("word longer than a line keeps its own")
      << "open /dev/serial/by-id/usb-Silicon_Labs_CP2102_USB_to_UART_Bridge_0001-if00-port0 "
         "failed"
      << 60;
  // Every line here is already under 60 columns, so the wrapper has nothing to break. The two
  // existing newlines must still come out as at least three lines.
  QTest::newRow("line breaks kept") << "COM1 (ttyUSB0)\nSilicon Labs\nSerial number 0001" << 60;
  // At width 9, "one two" (7 columns) may share a line, but "two three" (9 columns plus nothing)
  // is the most a line can take, and "three four" (10) may not.
  QTest::newRow("narrow") << "one two three four five six seven" << 9;
}

void TestWindowSupport::WrapToolTipKeepsWords() {
  QFETCH(QString, text);
  QFETCH(int, width);
  // The result is checked line by line, so it is split on the newlines the wrapper inserted as
  // well as those the text already had.
  const QString wrapped = q7r4::WrapToolTip(text, width);
  const QStringList lines = wrapped.split(QLatin1Char('\n'));
  for (const QString& line : lines) {
    // A line may pass the width only when it has no space, that is, when it is one word that
    // cannot be broken.
    QVERIFY2(line.size() <= width || !line.contains(QLatin1Char(' ')), qPrintable(line));
    // Breaks must replace a space, not sit beside it, so no line may begin or end with a blank.
    QVERIFY(!line.startsWith(QLatin1Char(' ')) && !line.endsWith(QLatin1Char(' ')));
  }
  // The same words in the same order; a line break of the text stays one.
  QCOMPARE(wrapped.split(QRegularExpression(QStringLiteral("\\s+"))),
           text.split(QRegularExpression(QStringLiteral("\\s+"))));
  // The original newlines must all survive. In the "line breaks kept" row there are 2 newlines, so
  // the output needs at least 3 lines.
  QVERIFY(lines.size() >= text.count(QLatin1Char('\n')) + 1);
  // A single-line text that already fits comes back untouched. For example, "Error IP!" (9
  // columns) at width 60 must equal its input exactly.
  if (text.size() <= width && !text.contains(QLatin1Char('\n'))) QCOMPARE(wrapped, text);
}

// main() and the window show what escapes alike: UTF-8 text of the system
// (a file name with an accent) decoded, anything that is no std::exception
// as an empty text.
void TestWindowSupport::ExceptionTextDecodedOneWay() {
  QString text;
  try {
    // The message carries the UTF-8 bytes C3 A9. The comparison that follows expects them as the
    // one character U+00E9, not as two Latin-1 characters.
    throw std::runtime_error("Cannot create file \"/tmp/caf\xC3\xA9/trovix1.ini\"");
  } catch (...) {
    // CurrentExceptionText is called inside catch (...) because it reads the exception currently
    // being handled; outside a handler there would be none.
    text = q7r4::CurrentExceptionText();
  }
  QCOMPARE(text, QStringLiteral("Cannot create file \"/tmp/caf") + QChar(0xE9) +
                     QStringLiteral("/trovix1.ini\""));
  try {
    // An int is not a std::exception, so no message can be taken from it, and the expected text is
    // an empty QString.
    throw 42;
  } catch (...) {
    text = q7r4::CurrentExceptionText();
  }
  QCOMPARE(text, QString());
  // SystemText applies the same UTF-8 decoding to a plain system string, here turning "caf" plus
  // C3 A9 into four characters.
  QCOMPARE(q7r4::SystemText("caf\xC3\xA9"), QStringLiteral("caf") + QChar(0xE9));
}

// Three groups of rows. Each row says whether the control must have a hint and whether that hint
// must carry a literal "e.g." example that can be fed back through the field's check.
void TestWindowSupport::HintForEachCheckedField_data() {
  QTest::addColumn<QString>("control");
  QTest::addColumn<bool>("checked");
  QTest::addColumn<bool>("literalExample");  // "e.g. <a value of the field>"
  // These eleven controls have a hint whose example is a real value of the field, so the test can
  // plant that value in the field and build a block.
  for (const char* name : {"EditIP", "EditPort", "EditLogin", "EditAPN", "EditSerial", "EditLocal",
                           "EditGate", "EditMAC", "EditDOM", "EditDNS1", "EditDNS2"}) {
    QTest::newRow(name) << name << true << true;
  }
  // These controls have a hint, but it is not checked for an example value, so only the label
  // prefix is tested for them.
  for (const char* name : {"EditPassword", "EditGPRSL", "EditGPRSP"}) {
    QTest::newRow(name) << name << true << false;
  }
  // Fields without a check, and a control name that matches no field, must get an empty hint.
  for (const char* name : {"EditDate", "EditId1", "EditSid4", "NoSuchControl"}) {
    QTest::newRow(name) << name << false << false;
  }
}

// Every field with a check has a hint that starts with its label, and the
// example a hint gives passes the field's check.
void TestWindowSupport::HintForEachCheckedField() {
  QFETCH(QString, control);
  QFETCH(bool, checked);
  QFETCH(bool, literalExample);
  const std::string name = control.toStdString();
  // FieldHint takes and returns std::string. An empty result is how "no hint" shows up in the
  // unchecked rows.
  const QString hint = QString::fromStdString(q7r4::FieldHint(name));
  if (!checked) {
    QVERIFY(hint.isEmpty());
    return;
  }
  // The field table entry supplies both the label the hint must start with and the member pointer
  // used to plant the example.
  const q7r4::FieldInfo* field = q7r4::FindFieldByControl(name);
  QVERIFY(field != nullptr);
  QVERIFY2(hint.startsWith(QString::fromStdString(std::string(field->label)) + ": "),
           qPrintable(hint));
  if (!literalExample) return;
  const QRegularExpressionMatch m =
      QRegularExpression(QStringLiteral("e\\.g\\. ([^ ,;]+)")).match(hint);
  QVERIFY2(m.hasMatch(), qPrintable(hint));
  // The sample texts are taken as a valid base, so the planted example is the only changed field,
  // and any failure of the build points at it.
  q7r4::FieldTexts fields = q7r4::sim::SampleFieldTexts();
  // The member pointer from the table writes the example into the one FieldTexts string that this
  // control edits.
  fields.*(field->member) = m.captured(1).toStdString();
  const q7r4::BlockResult built =
      q7r4::BuildConfigBlock(fields, true, q7r4::LocalDateTime{2009, 6, 1, 13, 45, 37});
  const auto* failure = std::get_if<q7r4::FieldFailure>(&built);
  // On failure the message names the example and the check's own reason. The conditional avoids
  // reading through a null failure when the check passed.
  QVERIFY2(failure == nullptr, qPrintable(m.captured(1) + " fails: " +
                                          QString::fromStdString(failure ? failure->message : "")));
}

// Each row pairs Windows-1252 bytes with the QString they must decode to. CodecMapsBytes then also
// encodes the text back and expects the same bytes.
void TestWindowSupport::CodecMapsBytes_data() {
  QTest::addColumn<std::string>("bytes");
  QTest::addColumn<QString>("text");
  QTest::newRow("ascii") << std::string("Login 1.2") << QStringLiteral("Login 1.2");
  // 0x80 decodes to the euro sign U+20AC. It lies in the 0x80–0x9F range, where Windows-1252
  // differs from Latin-1.
  QTest::newRow("euro 0x80") << std::string("\x80") << QString(QChar(0x20AC));
  QTest::newRow("quotes 0x93 0x94")
      << std::string("\x93x\x94") << QString(QChar(0x201C)) + "x" + QChar(0x201D);
  // 0x9F is the last byte of that differing range and decodes to U+0178.
  QTest::newRow("y diaeresis 0x9F") << std::string("\x9F") << QString(QChar(0x0178));
  // In the upper half, bytes equal their code points, so 0xE9 and 0xFF decode to U+00E9 and
  // U+00FF.
  QTest::newRow("latin-1 half 0xE9 0xFF")
      << std::string("\xE9\xFF") << QString(QChar(0xE9)) + QChar(0xFF);
  QTest::newRow("nbsp 0xA0") << std::string("\xA0") << QString(QChar(0xA0));
  // 0x81 has no Windows-1252 character, yet it must decode to U+0081 and encode back to 0x81, so
  // that such a byte round-trips.
  QTest::newRow("unassigned 0x81") << std::string("\x81") << QString(QChar(0x81));
}

void TestWindowSupport::CodecMapsBytes() {
  QFETCH(std::string, bytes);
  QFETCH(QString, text);
  // Both directions are checked: the decoded text must match, and encoding it must succeed and
  // give back the original bytes.
  QCOMPARE(q7r4::FromCp1252(bytes), text);
  const auto back = q7r4::ToCp1252(text);
  QVERIFY(back.has_value());
  QCOMPARE(*back, bytes);
}

// A settings file may hold any byte; writing it back must give the same bytes.
void TestWindowSupport::CodecKeepsEveryByte() {
  // Every byte value from 1 to 255 goes into one string, so a single round trip covers the whole
  // table except byte 0.
  std::string all;
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  const QString text = q7r4::FromCp1252(all);
  // Each byte must become exactly one UTF-16 unit. 255 bytes give 255 characters, so none was
  // dropped, merged or widened into a surrogate pair.
  QCOMPARE(text.size(), qsizetype{255});
  const auto back = q7r4::ToCp1252(text);
  QVERIFY(back.has_value());
  QVERIFY(*back == all);
}

// Each row holds text with at least one character that has no Windows-1252 byte. Both the encoder
// and the validator must refuse it.
void TestWindowSupport::CodecRefuses_data() {
  QTest::addColumn<QString>("text");
  QTest::newRow("cyrillic") << QStringLiteral("ab") + QChar(0x0416);
  QTest::newRow("latin extended A not in table") << QString(QChar(0x0100));
  // U+20AD sits right after the euro sign, which does map. This row makes sure the encoder matches
  // code points exactly rather than by range.
  QTest::newRow("euro's neighbour U+20AD") << QString(QChar(0x20AD));
  // An emoji outside the BMP is a surrogate pair of two UTF-16 units, and neither unit maps to a
  // byte.
  QTest::newRow("emoji (surrogate pair)") << QString::fromUtf8("\xF0\x9F\x98\x80");
  QTest::newRow("CJK") << QString(QChar(0x4E2D));
}

void TestWindowSupport::CodecRefuses() {
  QFETCH(QString, text);
  // Refusal shows as an empty optional, not as a lossy substitution.
  QVERIFY(!q7r4::ToCp1252(text).has_value());
  q7r4::Cp1252Validator validator;
  int pos = 0;
  // The validator returns Invalid when any character cannot be encoded, even when the rest of the
  // text, such as "ab" in the Cyrillic row, is fine.
  QCOMPARE(validator.validate(text, pos), QValidator::Invalid);
}

// Text made only of mapped characters is Acceptable. This includes U+00E9 from the Latin-1 half
// and the euro sign from the differing range. An empty edit is Acceptable too.
void TestWindowSupport::ValidatorRefusesWholeEdit() {
  q7r4::Cp1252Validator validator;
  int pos = 0;
  QString good = QStringLiteral("Caf") + QChar(0xE9) + QChar(0x20AC);
  QCOMPARE(validator.validate(good, pos), QValidator::Acceptable);
  QString empty;
  QCOMPARE(validator.validate(empty, pos), QValidator::Acceptable);
}

namespace {
// Builds a LinkError for the Advice rows. The path defaults to /dev/ttyUSB0 and the step is always
// "open" unless a caller changes it afterwards.
LinkError Error(Cause cause, std::string path = "/dev/ttyUSB0", std::string message = "") {
  LinkError e;
  e.cause = cause;
  e.devicePath = std::move(path);
  e.systemMessage = std::move(message);
  e.step = "open";
  return e;
}
// Builds PortFacts from group membership and an optional holder of the port. The holder pid
// defaults to 0 and ModemManager to not running.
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
// Adds the node's mode and whether its group has access, for the rows that must advise a udev
// rule.
PortFacts Facts(std::string group, bool inGroup, bool session, unsigned mode, bool admits) {
  PortFacts f = Facts(std::move(group), inGroup, session);
  f.mode = mode;
  f.groupAdmitsUsers = admits;
  return f;
}
// Facts that only name a process holding the port, with holderHasLock telling whether that process
// also holds its lock.
PortFacts Held(std::string holder, int pid, bool lock) {
  PortFacts f = Facts("", false, false, std::move(holder), pid);
  f.holderHasLock = lock;
  return f;
}
// A failure during the read step after some bytes had moved. The count decides between "wrong
// length" and silence in the advice.
LinkError Partial(Cause cause, long bytes) {
  LinkError e = Error(cause);
  e.step = "read";
  e.bytesMoved = bytes;
  return e;
}
// A Cause::Other failure at a named step with an errno. It is used to test that some errnos at
// some steps are still reported as "not a serial port".
LinkError Step(std::string path, std::string step, int err, std::string message) {
  LinkError e = Error(Cause::Other, std::move(path), std::move(message));
  e.step = std::move(step);
  e.sysErrno = err;
  return e;
}
}  // namespace

void TestWindowSupport::Advice_data() {
  QTest::addColumn<LinkError>("error");
  QTest::addColumn<PortFacts>("facts");
  QTest::addColumn<QStringList>("mustSay");
  QTest::addColumn<QStringList>("mustNotSay");

  // Cause::None is the one row where the advice must be empty; every other row must produce text.
  QTest::newRow("no failure gives no advice")
      << Error(Cause::None) << PortFacts{} << QStringList{} << QStringList{};
  // The user is not in the owning group, so the advice names the group, gives the usermod command
  // and tells the user to log in again.
  QTest::newRow("denied, not in group: join and log in again")
      << Error(Cause::PermissionDenied, "/dev/ttyUSB0", "Permission denied")
      << Facts("dialout", false, false)
      << QStringList{"Permission denied", "/dev/ttyUSB0", "\"dialout\"", "usermod -aG dialout",
                     "log out and log in again"}
      << QStringList{"You are a member"};
  // The user is in the group, but the session's groups predate joining. Only a new login is
  // needed, so usermod must not appear.
  QTest::newRow("denied, joined but session older: new login")
      << Error(Cause::PermissionDenied) << Facts("uucp", true, false)
      << QStringList{"\"uucp\"", "You are a member", "log out and log in again"}
      << QStringList{"usermod"};
  // The session already has the group, so membership is not the issue, and the advice sends the
  // user to the node's permissions with ls -l instead.
  QTest::newRow("denied, session has the group: node permissions")
      << Error(Cause::PermissionDenied) << Facts("dialout", true, true)
      << QStringList{"ls -l /dev/ttyUSB0"} << QStringList{"usermod", "log out"};
  // With nothing known about the group, the advice can only send the user to an administrator.
  QTest::newRow("denied, group unknown")
      << Error(Cause::PermissionDenied) << PortFacts{}
      << QStringList{"Permission denied", "administrator"} << QStringList{"usermod"};
  QTest::newRow("held by a named program")
      << Error(Cause::HeldByLock) << Facts("", false, false, "minicom", 4242, false)
      << QStringList{"in use by another program", "minicom", "4242", "Close that program"}
      << QStringList{"ModemManager"};
  // Busy with the holder named ModemManager gets the systemctl stop advice instead of "close that
  // program".
  QTest::newRow("held by ModemManager")
      << Error(Cause::Busy) << Facts("", false, false, "ModemManager", 77, true)
      << QStringList{"ModemManager (process 77)", "systemctl stop ModemManager"}
      << QStringList{"Close that program"};
  // No holder was found, but ModemManager is running, so it is named as the likely cause without
  // any process number.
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
  // The group is root and mode 0600 gives the group no access. Joining root would not help, so the
  // advice must be a udev rule for "dialout", not usermod -aG root.
  QTest::newRow("denied, root's device with mode 0600: udev rule, not joining root")
      << Error(Cause::PermissionDenied) << Facts("root", false, false, 0600, false)
      << QStringList{"\"root\"", "0600", "udev rule", "\"dialout\"", "administrator"}
      << QStringList{"usermod -aG root", "log out"};
  // Mode 0604 gives the group no bits (the middle digit is 0), so even members are refused. The
  // advice is a udev rule, not ls -l or usermod.
  QTest::newRow("denied, group without access: udev rule")
      << Error(Cause::PermissionDenied) << Facts("uucp", true, true, 0604, false)
      << QStringList{"udev rule", "0604"} << QStringList{"usermod", "ls -l"};
  QTest::newRow("held by another copy holding the lock")
      << Error(Cause::HeldByLock) << Held("q7r4-config", 5151, true)
      << QStringList{"q7r4-config (process 5151)", "holds its lock", "Another copy of this tool"}
      << QStringList{"q7r4-sim"};
  // A timeout after 100 bytes means the device did answer, so the advice speaks of a wrong length,
  // not of silence.
  QTest::newRow("partial reply: wrong length, not silence")
      << Partial(Cause::Timeout, 100) << PortFacts{}
      << QStringList{"answered with only 100 bytes", "wrong length"}
      << QStringList{"did not answer in time"};
  // With 0 bytes moved, the same timeout is reported as no answer, and the "only N bytes" wording
  // must not appear.
  QTest::newRow("silence: did not answer")
      << Partial(Cause::Timeout, 0) << PortFacts{} << QStringList{"did not answer in time"}
      << QStringList{"only"};
  QTest::newRow("not a terminal") << Error(Cause::NotATerminal, "/dev/urandom") << PortFacts{}
                                  << QStringList{"/dev/urandom is not a serial port"}
                                  << QStringList{"TIOCEXCL"};
  // EINVAL when setting TIOCEXCL means the node takes no terminal ioctls, so it is reported as not
  // a serial port rather than as a failed step.
  QTest::newRow("exclusive flag refused with EINVAL: not a terminal")
      << Step("/dev/urandom", "TIOCEXCL", EINVAL, "Invalid argument") << PortFacts{}
      << QStringList{"/dev/urandom is not a serial port"} << QStringList{"failed at"};
  // ENOTTY from tcgetattr on a plain file is reported the same way as the TIOCEXCL row.
  QTest::newRow("line settings refused with ENOTTY: not a terminal")
      << Step("/tmp/plain", "tcgetattr", ENOTTY, "Inappropriate ioctl for device") << PortFacts{}
      << QStringList{"/tmp/plain is not a serial port"} << QStringList{"failed at"};
  // Any other failure falls back to naming the device, the step and the system message.
  QTest::newRow("other failure names step and message")
      << Error(Cause::Other, "/dev/ttyS0", "Input/output error") << PortFacts{}
      << QStringList{"/dev/ttyS0", "open", "Input/output error"} << QStringList{};
}

void TestWindowSupport::Advice() {
  QFETCH(LinkError, error);
  QFETCH(PortFacts, facts);
  QFETCH(QStringList, mustSay);
  QFETCH(QStringList, mustNotSay);
  // ConnectionAdvice turns the error and the gathered facts into one text. Each row then checks
  // which phrases that text must and must not contain.
  const QString advice = QString::fromStdString(q7r4::ConnectionAdvice(error, facts));
  if (error.cause == Cause::None)
    QVERIFY(advice.isEmpty());
  else
    QVERIFY(!advice.isEmpty());
  // Matching is by substring, so a phrase passes wherever it appears in the advice.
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
  // Lays out /proc/<pid>/fd the way the kernel does, so GatherPortFacts can scan a temporary root
  // instead of the live one.
  const fs::path dir = proc / std::to_string(pid);
  fs::create_directories(dir / "fd");
  // The name is written with a trailing newline, as the kernel writes comm, so the reader must
  // strip it.
  std::ofstream(dir / "comm") << comm << "\n";
  int n = 0;
  // Descriptors are numbered 0, 1, ... in order. create_symlink does not need the target to exist,
  // so "socket:[1234]" works as a link target.
  for (const auto& target : fds) fs::create_symlink(target, dir / "fd" / std::to_string(n++));
}
}  // namespace

void TestWindowSupport::FactsFindHolderInProc() {
  QTemporaryDir tmp;
  QVERIFY(tmp.isValid());
  const fs::path proc = tmp.path().toStdString();
  // bash holds a different terminal and must not be taken as the holder.
  FakeProcess(proc, 100, "bash", {"/dev/pts/1"});
  FakeProcess(proc, 230, "ModemManager", {"/dev/ttyUSB7", "socket:[1234]"});
  // Only all-digit entries are processes; "self" has no fd links and must be skipped without
  // error.
  fs::create_directories(proc / "self");  // not a process number: skipped

  // The second argument is the proc root to scan, here the fake tree.
  const PortFacts facts = q7r4::GatherPortFacts("/dev/ttyUSB7", proc.string());
  QCOMPARE(facts.holderPid, 230);
  QCOMPARE(facts.holderName, std::string("ModemManager"));
  // Finding ModemManager as the holder also marks it as running.
  QVERIFY(facts.modemManagerRunning);
}

void TestWindowSupport::FactsWithoutHolder() {
  QTemporaryDir tmp;
  QVERIFY(tmp.isValid());
  const fs::path proc = tmp.path().toStdString();
  // minicom holds another port, so ttyUSB7 has no holder. minicom must not count as ModemManager
  // either.
  FakeProcess(proc, 100, "minicom", {"/dev/ttyUSB1"});

  const PortFacts facts = q7r4::GatherPortFacts("/dev/ttyUSB7", proc.string());
  QCOMPARE(facts.holderPid, 0);
  QVERIFY(facts.holderName.empty());
  QVERIFY(!facts.modemManagerRunning);
}

namespace {
// Formats a number in lower-case hex with at least two digits, for example 8 as "08" and 259 as
// "103", matching how the kernel's lock list writes device numbers.
std::string Hex(unsigned long value) {
  char text[32];
  std::snprintf(text, sizeof text, "%02lx", value);
  return text;
}
}  // namespace

// The lock's owner is named, though another process that has the device open
// comes first: the kernel's lock list names the node by its filesystem's
// device number (hexadecimal) and inode.
void TestWindowSupport::FactsNameLockHolderFromLockList() {
  QTemporaryDir tmp;
  QVERIFY(tmp.isValid());
  const fs::path proc = fs::path(tmp.path().toStdString()) / "proc";
  // A regular file stands in for the device; only its device number and inode are needed to build
  // lock lines that point at it.
  const fs::path device = fs::path(tmp.path().toStdString()) / "ttyQ7";
  std::ofstream(device) << "";
  struct stat st {};
  QCOMPARE(::stat(device.c_str(), &st), 0);
  // The lock list names a file as major:minor:inode. For example, st_dev with major 8 and minor 1
  // gives the prefix "08:01:".
  const std::string node = Hex(major(st.st_dev)) + ":" + Hex(minor(st.st_dev)) + ":";
  const std::string ino = std::to_string(st.st_ino);

  // Processes 100 and 300 both have the file open, while 200 has nothing open. Only the lock list
  // can tell 300 apart from 100.
  FakeProcess(proc, 100, "q7r4-sim", {device.string()});
  FakeProcess(proc, 200, "minicom", {});
  FakeProcess(proc, 300, "q7r4-config", {device.string()});
  std::ofstream(proc / "locks") << "1: POSIX  ADVISORY  WRITE 200 " << node
                                << std::to_string(st.st_ino + 1) << " 0 EOF\n"
                                << "2: FLOCK  ADVISORY  WRITE 300 " << node << ino << " 0 EOF\n"
                                << "2: -> FLOCK  ADVISORY  WRITE 100 " << node << ino << " 0 EOF\n"
                                << "3: OFDLCK ADVISORY  READ  -1 " << node << ino << " 0 EOF\n";

  const PortFacts facts = q7r4::GatherPortFacts(device.string(), proc.string());
  // The lock owner wins over pid 100, which also has the file open.
  QCOMPARE(facts.holderPid, 300);
  QCOMPARE(facts.holderName, std::string("q7r4-config"));
  QVERIFY(facts.holderHasLock);

  // Without a lock on it, a process that has the device open is named.
  std::ofstream(proc / "locks", std::ios::trunc)
      << "1: POSIX  ADVISORY  WRITE 200 " << node << std::to_string(st.st_ino + 1) << " 0 EOF\n";
  // With only the unrelated lock left, the first process with the file open is named instead, and
  // holderHasLock is false.
  const PortFacts opener = q7r4::GatherPortFacts(device.string(), proc.string());
  QCOMPARE(opener.holderPid, 100);
  QVERIFY(!opener.holderHasLock);
}

namespace {
// A child process that opens `path` (and locks it when `lock`), then waits to
// be killed. Its pid, or -1.
pid_t HoldOpen(const std::string& path, bool lock) {
  // The pipe makes the parent wait until the child has opened, and perhaps locked, the file before
  // returning its pid.
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int fd = ::open(path.c_str(), O_RDWR);
    // An exclusive, non-blocking flock. A failure here is not reported; the test's own assertions
    // would show it.
    if (fd >= 0 && lock) ::flock(fd, LOCK_EX | LOCK_NB);
    const char done = 1;
    (void)!::write(ready[1], &done, 1);
    // The child stays alive with the descriptor and lock held until Stop kills it.
    for (;;) ::pause();
  }
  char done = 0;
  ::close(ready[1]);
  // Success needs both a real pid and the one byte from the child; otherwise the caller gets -1.
  const bool ok = pid > 0 && ::read(ready[0], &done, 1) == 1;
  ::close(ready[0]);
  return ok ? pid : -1;
}
// SIGKILL followed by waitpid reaps the child. Negative or zero pids from a failed HoldOpen are
// ignored.
void Stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}
}  // namespace

// Against the live system: of two processes that have the device open, the
// one that holds its lock is named, not the one found first.
void TestWindowSupport::FactsNameLockHolderOfLiveProcesses() {
  QTemporaryDir tmp;
  QVERIFY(tmp.isValid());
  const std::string device = tmp.filePath(QStringLiteral("ttyQ7")).toStdString();
  std::ofstream(device) << "";
  // The non-locking opener is started first, so a scan that took the first opener would name the
  // wrong process.
  const pid_t opener = HoldOpen(device, false);
  const pid_t locker = HoldOpen(device, true);
  // Without a proc root, the live /proc and the kernel's real lock list are read.
  const PortFacts facts = q7r4::GatherPortFacts(device);
  // Both children are stopped before any assertion. A failing QVERIFY returns from the test, and
  // stopping first keeps children from outliving it.
  Stop(opener);
  Stop(locker);
  QVERIFY(opener > 0 && locker > 0);
  QCOMPARE(facts.holderPid, static_cast<int>(locker));
  QVERIFY(facts.holderHasLock);
}

// A node that only its owner may use admits nobody through its group.
void TestWindowSupport::FactsSeeNodeMode() {
  QTemporaryDir tmp;
  QVERIFY(tmp.isValid());
  const std::string device = tmp.filePath(QStringLiteral("ttyQ7")).toStdString();
  std::ofstream(device) << "";
  // Mode 0600 leaves the group bits at 0, so the group admits nobody.
  QCOMPARE(::chmod(device.c_str(), 0600), 0);
  // The temporary dir doubles as an empty proc root, so no holder is searched on the live system.
  const PortFacts facts = q7r4::GatherPortFacts(device, tmp.path().toStdString());
  QCOMPARE(facts.mode, 0600u);
  QVERIFY(!facts.groupAdmitsUsers);
  // The group is still looked up from the file's gid even though it grants no access.
  QVERIFY(!facts.groupName.empty());
}

// As a user that root's mode 0600 keeps out: the open is refused, and the
// advice is a udev rule for "dialout", not joining root's group.
void TestWindowSupport::DeniedOnRootOnlyNodeAsUnprivilegedUser() {
  // Making a root-owned node and dropping to nobody both need root, so other users skip the test.
  if (::geteuid() != 0) QSKIP("needs root to make a node only root may use and to become nobody");
  QTemporaryDir tmp;
  QVERIFY(tmp.isValid());
  // The temporary dir is opened to 0755 so nobody can reach the file; the refusal then comes from
  // the file's own 0600 mode, not from the directory.
  QCOMPARE(::chmod(QFile::encodeName(tmp.path()).constData(), 0755), 0);
  const std::string device = tmp.filePath(QStringLiteral("ttyQ7")).toStdString();
  std::ofstream(device) << "";
  QCOMPARE(::chown(device.c_str(), 0, 0), 0);
  QCOMPARE(::chmod(device.c_str(), 0600), 0);

  // The pipe carries the advice text from the dropped-privilege child back to the parent, which
  // does the checks.
  int out[2];
  QCOMPARE(::pipe(out), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    std::string advice = "could not become nobody";
    // Supplementary groups and gid are dropped before uid, since after setuid the process could no
    // longer change them. Any failure leaves the marker text.
    if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) {
      LinkError error = Error(Cause::PermissionDenied, device);
      // errno is read at once after the failed open. A successful open leaves 0, which the next
      // line turns into "open was not refused".
      error.sysErrno = ::open(device.c_str(), O_RDWR) < 0 ? errno : 0;
      error.systemMessage = std::strerror(error.sysErrno);
      // Advice is asked for only when the kernel really answered EACCES, so the checks below test
      // the real refusal.
      advice = error.sysErrno == EACCES ? q7r4::AdviceFor(error) : "open was not refused";
    }
    (void)!::write(out[1], advice.data(), advice.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string advice;
  char buffer[512];
  // The loop reads until EOF, which comes when the child exits after its single write.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    advice.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  ::waitpid(child, nullptr, 0);
  const QString text = QString::fromStdString(advice);
  // The advice must name the refusal, root's group and mode, and a udev rule for dialout.
  for (const char* part : {"Permission denied", "\"root\"", "0600", "udev rule", "\"dialout\""})
    QVERIFY2(text.contains(QLatin1String(part)), qPrintable(text));
  QVERIFY2(!text.contains(QLatin1String("usermod -aG root")), qPrintable(text));
}

// Runs the tests with a QCoreApplication, with no GUI application.
QTEST_GUILESS_MAIN(TestWindowSupport)
#include "test_window_support.moc"
