// The window with the program's backend: settings file in a folder of the
// test's own, the serial link, and the simulated device on a pseudo-terminal.
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "app/default_backend.h"
#include "app/main_window.h"
#include "settings/key_provider.h"
#include "settings/settings_store.h"
#include "sim/sim_process.h"

using namespace q7r4;

class TestWindowExchange : public QObject {
  Q_OBJECT
 private slots:
  void initTestCase();
  void init();
  void cleanup();
  void cleanupTestCase();

  void NoPortsGivesNotSelected();
  void ReadAndWriteAgainstSimulator_data();
  void ReadAndWriteAgainstSimulator();
  void MacErrorShowsBoxAndKeepsStatusLines_data();
  void MacErrorShowsBoxAndKeepsStatusLines();
  void FieldErrorAfterReadKeepsSecondLine();
  void ClosingWritesNothing();
  void MissingDeviceIsExplained();
  void PartialReplyExplainedAsSuch();
  void NotASerialPortIsExplained();
  void DateLineOfFileNotApplied();
  void UnopenedPasswordGuardsWrite();

 private:
  // A window over the folder of this test, with the ports given.
  void Open(const QByteArray& ports);
  template <typename T = QWidget>
  T* Child(const char* name) {
    auto* w = form->findChild<T*>(QLatin1String(name));
    if (w == nullptr) qFatal("no control %s", name);
    return w;
  }
  QString Inf() { return Child<QLabel>("LabelInf")->text(); }
  QString Inf1() { return Child<QLabel>("LabelInf1")->text(); }
  QByteArray FileBytes(const char* name) {
    QFile f(QDir::current().filePath(QLatin1String(name)));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  }
  void ReadOk();

  std::unique_ptr<sim::SimProcess> sim;
  QByteArray simPty;
  QTemporaryDir home;
  std::unique_ptr<QTemporaryDir> folder;
  QString startFolder;
  std::unique_ptr<TForm1> form;
  QStringList messages;
};

void TestWindowExchange::initTestCase() {
  QVERIFY(home.isValid());
  qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
  startFolder = QDir::currentPath();

  sim = std::make_unique<sim::SimProcess>(
      Q7R4_SIM_PATH,
      std::vector<std::string>{"--ver", "0x8103", "--id", "0x1234", "--ser", "258", "--usr1",
                               "0x0001", "--usr2", "0x00AB", "--dl", "5", "--dt", "0x0A0B0C"});
  simPty = QByteArray::fromStdString(sim->path());
  QVERIFY2(simPty.startsWith("/dev/"), simPty.constData());
}

void TestWindowExchange::cleanupTestCase() { sim.reset(); }

void TestWindowExchange::init() {
  folder = std::make_unique<QTemporaryDir>();
  QVERIFY(folder->isValid());
  QVERIFY(QDir::setCurrent(folder->path()));
  messages.clear();
}

void TestWindowExchange::cleanup() {
  form.reset();
  QDir::setCurrent(startFolder);
  folder.reset();
}

void TestWindowExchange::Open(const QByteArray& ports) {
  qputenv("Q7R4_PORTS", ports);
  form = std::make_unique<TForm1>(MakeDefaultBackend());
  form->showMessage = [this](const QString& text) { messages << text; };
  form->show();
  // The defaults leave the password empty, which no request accepts.
  Child<QLineEdit>("EditPassword")->setText(QStringLiteral("s3cret"));
  // The device reports the serial number of the last Write; keep it fixed.
  Child<QLineEdit>("EditSerial")->setText(QStringLiteral("258"));
}

void TestWindowExchange::ReadOk() {
  Child<QPushButton>("ButtonTest")->click();
  QCOMPARE(Inf(), QStringLiteral("Read OK  Ver: 0103 (Q7R4)  ID: 1234 Ser: 258"));
  QCOMPARE(Inf1(), QStringLiteral("Usr: 000100AB   DL: 0005   DT: 0A0B0C"));
}

// No port: the click stops before the settings are saved.
void TestWindowExchange::NoPortsGivesNotSelected() {
  Open("");
  auto* combo = Child<QComboBox>("ComboBox1");
  QCOMPARE(combo->count(), 0);
  QCOMPARE(combo->currentIndex(), -1);
  const QByteArray settings = FileBytes("trovix1.ini");
  QVERIFY(!settings.isEmpty());  // the defaults were written at start

  Child<QLineEdit>("EditLogin")->setText(QStringLiteral("changed"));
  Child<QPushButton>("ButtonTest")->click();
  QCOMPARE(Inf(), QStringLiteral("Error: COMport not selected!"));
  QCOMPARE(Inf1(), QString());
  QCOMPARE(FileBytes("trovix1.ini"), settings);
  QCOMPARE(FileBytes("rrr.txt").size(), 749);
}

void TestWindowExchange::ReadAndWriteAgainstSimulator_data() {
  QTest::addColumn<QString>("button");
  QTest::addColumn<QString>("word");
  QTest::newRow("Read") << "ButtonTest"
                        << "Read OK";
  QTest::newRow("Write") << "ButtonWrite"
                         << "Write OK";
}

void TestWindowExchange::ReadAndWriteAgainstSimulator() {
  QFETCH(QString, button);
  QFETCH(QString, word);
  Open(simPty);
  QCOMPARE(Child<QComboBox>("ComboBox1")->currentIndex(), 0);
  form->findChild<QPushButton*>(button)->click();
  QCOMPARE(Inf(), word + QStringLiteral("  Ver: 0103 (Q7R4)  ID: 1234 Ser: 258"));
  QCOMPARE(Inf1(), QStringLiteral("Usr: 000100AB   DL: 0005   DT: 0A0B0C"));
  QVERIFY(messages.isEmpty());
  QVERIFY(Child<QLabel>("LabelInf")->toolTip().isEmpty());
  // The click saved the fields, the typed password protected.
  const QByteArray settings = FileBytes("trovix1.ini");
  QCOMPARE(settings.count("\r\n"), 20);
  QVERIFY(!settings.contains("s3cret"));
}

void TestWindowExchange::MacErrorShowsBoxAndKeepsStatusLines_data() {
  QTest::addColumn<QString>("mac");
  QTest::addColumn<QString>("message");
  QTest::newRow("colons") << "00:11:22:33:44:55"
                          << "Error: bad MAC length!";
  QTest::newRow("zero half") << "000000123456"
                             << "Error: bad MAC!";
}

void TestWindowExchange::MacErrorShowsBoxAndKeepsStatusLines() {
  QFETCH(QString, mac);
  QFETCH(QString, message);
  Open(simPty);
  ReadOk();
  const QByteArray settings = FileBytes("trovix1.ini");
  Child<QLineEdit>("EditMAC")->setText(mac);
  Child<QPushButton>("ButtonWrite")->click();
  QCOMPARE(messages, QStringList{message});
  QCOMPARE(Inf(), QStringLiteral("Read OK  Ver: 0103 (Q7R4)  ID: 1234 Ser: 258"));
  QCOMPARE(Inf1(), QStringLiteral("Usr: 000100AB   DL: 0005   DT: 0A0B0C"));
  QCOMPARE(FileBytes("trovix1.ini"), settings);
}

void TestWindowExchange::FieldErrorAfterReadKeepsSecondLine() {
  Open(simPty);
  ReadOk();
  Child<QLineEdit>("EditIP")->setText(QStringLiteral("192.168.1"));
  Child<QPushButton>("ButtonWrite")->click();
  QCOMPARE(Inf(), QStringLiteral("Error IP!"));
  QCOMPARE(Inf1(), QStringLiteral("Usr: 000100AB   DL: 0005   DT: 0A0B0C"));
  QVERIFY(messages.isEmpty());
}

// Fields edited after the last exchange are not saved by closing.
void TestWindowExchange::ClosingWritesNothing() {
  Open(simPty);
  ReadOk();
  const QByteArray settings = FileBytes("trovix1.ini");
  const QByteArray trace = FileBytes("rrr.txt");
  Child<QLineEdit>("EditLogin")->setText(QStringLiteral("edited"));
  QVERIFY(form->close());
  form.reset();
  QCOMPARE(FileBytes("trovix1.ini"), settings);
  QCOMPARE(FileBytes("rrr.txt"), trace);

  Open(simPty);
  QCOMPARE(Child<QLineEdit>("EditLogin")->text(), QStringLiteral("login"));
}

// The status line keeps its short text; the tooltip says what is wrong, and
// the next exchange that reaches a port clears it.
void TestWindowExchange::MissingDeviceIsExplained() {
  Open("/dev/q7r4-no-such-tty:" + simPty);
  auto* combo = Child<QComboBox>("ComboBox1");
  QCOMPARE(combo->count(), 2);
  const int missing = combo->findText(QStringLiteral("q7r4-no-such-tty"), Qt::MatchContains);
  QVERIFY(missing >= 0);
  combo->setCurrentIndex(missing);
  Child<QPushButton>("ButtonTest")->click();
  QCOMPARE(Inf(), QStringLiteral("Error opening COMport!"));
  const QString tip = Child<QLabel>("LabelInf")->toolTip();
  QVERIFY2(tip.contains(QStringLiteral("/dev/q7r4-no-such-tty")), qPrintable(tip));

  combo->setCurrentIndex(1 - missing);
  ReadOk();
  QVERIFY(Child<QLabel>("LabelInf")->toolTip().isEmpty());
}

// A device that sends part of its reply and falls silent: the status line
// and its tooltip both speak of the answer's length.
void TestWindowExchange::PartialReplyExplainedAsSuch() {
  sim::SimProcess partial(Q7R4_SIM_PATH, {"--partial", "100"}, true);
  QVERIFY(!partial.path().empty());
  Open(QByteArray::fromStdString(partial.path()));
  Child<QPushButton>("ButtonTest")->click();
  QCOMPARE(Inf(), QStringLiteral("Error: bad answer length!"));
  const QString tip = Child<QLabel>("LabelInf")->toolTip().replace(QLatin1Char('\n'), ' ');
  QVERIFY2(tip.contains(QStringLiteral("only 100 bytes")), qPrintable(tip));
  QVERIFY2(!tip.contains(QStringLiteral("did not answer in time")), qPrintable(tip));
}

void TestWindowExchange::NotASerialPortIsExplained() {
  Open("/dev/urandom");
  Child<QPushButton>("ButtonTest")->click();
  QCOMPARE(Inf(), QStringLiteral("Error opening COMport!"));
  const QString tip = Child<QLabel>("LabelInf")->toolTip().replace(QLatin1Char('\n'), ' ');
  QVERIFY2(tip.contains(QStringLiteral("/dev/urandom is not a serial port")), qPrintable(tip));
}

// Whatever line 18 of the file holds, the date keeps its design text and the
// next save stores that.
void TestWindowExchange::DateLineOfFileNotApplied() {
  Open(simPty);
  form.reset();
  QFile file(QStringLiteral("trovix1.ini"));
  QVERIFY(file.open(QIODevice::ReadOnly));
  QList<QByteArray> lines = file.readAll().split('\n');
  file.close();
  lines[18] = "31.12.99\r";
  QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
  file.write(lines.join('\n'));
  file.close();

  Open(simPty);
  ReadOk();
  QCOMPARE(FileBytes("trovix1.ini").split('\n').value(18), QByteArray("01.06.09\r"));
}

// A password line written under another key cannot be opened here: its
// field shows empty, and a Write that would erase the device's password is
// refused until the field is edited. Read goes on as usual.
void TestWindowExchange::UnopenedPasswordGuardsWrite() {
  Open(simPty);
  form.reset();
  {
    SettingsStore foreign(std::make_unique<MemoryKeyProvider>(SecretKey::Random()));
    FieldTexts fields = foreign.ReadSettingsFile();
    fields.EditGPRSP = "gpass";
    fields.ComboBox1Index = 0;
    foreign.WriteSettingsFile(fields);
  }
  Open(simPty);
  QCOMPARE(Child<QLineEdit>("EditGPRSP")->text(), QString());
  const QByteArray settings = FileBytes("trovix1.ini");
  const QByteArray trace = FileBytes("rrr.txt");

  Child<QPushButton>("ButtonWrite")->click();
  QCOMPARE(messages.size(), 1);
  QVERIFY2(messages[0].contains(QStringLiteral("\"GprsPassw\"")), qPrintable(messages[0]));
  QCOMPARE(Inf(), QStringLiteral("Ready..."));
  QCOMPARE(FileBytes("trovix1.ini"), settings);
  QCOMPARE(FileBytes("rrr.txt"), trace);

  ReadOk();
  QCOMPARE(messages.size(), 1);

  // Cleared on purpose: the Write goes ahead.
  QTest::keyClick(Child<QLineEdit>("EditGPRSP"), Qt::Key_Backspace);
  Child<QPushButton>("ButtonWrite")->click();
  QCOMPARE(Inf(), QStringLiteral("Write OK  Ver: 0103 (Q7R4)  ID: 1234 Ser: 258"));
  QCOMPARE(messages.size(), 1);
}

QTEST_MAIN(TestWindowExchange)
#include "test_window_exchange.moc"
