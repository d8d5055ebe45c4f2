// The program's start in a session with and without a bus: no bus is ever
// launched for it, and the keyring library is neither loaded nor asked where
// no Secret Service can answer; the key then comes from the key file.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include "settings/key_provider.h"

using namespace q7r4;

namespace {

// Whether a library whose file name contains `name` is mapped into this process.
bool Mapped(const char* name) {
  QFile maps(QStringLiteral("/proc/self/maps"));
  if (!maps.open(QIODevice::ReadOnly)) qFatal("cannot read /proc/self/maps");
  return maps.readAll().contains(name);
}

// A listening Unix socket at `path`, as a session bus leaves it; -1 on failure.
int ListenAt(const QString& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const QByteArray bytes = QFile::encodeName(path);
  if (fd < 0 || bytes.size() >= static_cast<qsizetype>(sizeof addr.sun_path)) return -1;
  std::copy(bytes.begin(), bytes.end(), addr.sun_path);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

class TestSessionBus : public QObject {
  Q_OBJECT
 private slots:
  void BusFromEnvironment_data();
  void BusFromEnvironment();
  void NoBusGoesStraightToKeyFile();
  void BusWithoutSecretServiceLeavesKeyringAlone_data();
  void BusWithoutSecretServiceLeavesKeyringAlone();
};

void TestSessionBus::BusFromEnvironment_data() {
  QTest::addColumn<QByteArray>("address");  // "-": unset
  QTest::addColumn<QString>("runtimeBus");  // what $XDG_RUNTIME_DIR/bus is: none, socket, file
  QTest::addColumn<bool>("present");
  QTest::newRow("nothing: no bus") << QByteArray("-") << "none" << false;
  QTest::newRow("empty address: no bus") << QByteArray("") << "none" << false;
  QTest::newRow("address given") << QByteArray("unix:path=/run/user/1000/bus") << "none" << true;
  QTest::newRow("disabled address: no bus") << QByteArray("disabled:") << "socket" << false;
  QTest::newRow("socket in the runtime folder") << QByteArray("-") << "socket" << true;
  QTest::newRow("plain file in the runtime folder") << QByteArray("-") << "file" << false;
}

// Where there is no bus, the address is set to one that names none, so that
// neither Qt nor the keyring library starts one; a bus that is there is left
// as it is.
void TestSessionBus::BusFromEnvironment() {
  QFETCH(QByteArray, address);
  QFETCH(QString, runtimeBus);
  QFETCH(bool, present);
  QTemporaryDir runtime;
  QVERIFY(runtime.isValid());
  const QString bus = runtime.filePath(QStringLiteral("bus"));
  int listening = -1;
  if (runtimeBus == QLatin1String("socket")) {
    listening = ListenAt(bus);
    QVERIFY(listening >= 0);
  } else if (runtimeBus == QLatin1String("file")) {
    QFile file(bus);
    QVERIFY(file.open(QIODevice::WriteOnly));
  }
  qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
  if (address == "-")
    qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  else
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);

  QCOMPARE(SessionBusPresent(), present);
  PreventBusAutolaunch();
  const QByteArray after = qgetenv("DBUS_SESSION_BUS_ADDRESS");
  if (present) {
    QCOMPARE(after, address == "-" ? QByteArray() : address);
  } else {
    QCOMPARE(after, QByteArray(kNoBus));
    QVERIFY(!SessionBusPresent());
  }
  if (listening >= 0) ::close(listening);
}

void TestSessionBus::NoBusGoesStraightToKeyFile() {
  QTemporaryDir home;
  QVERIFY(home.isValid());
  qunsetenv("DBUS_SESSION_BUS_ADDRESS");
  qunsetenv("XDG_RUNTIME_DIR");
  PreventBusAutolaunch();

  std::optional<SecretKey> key;
  QCOMPARE(KeyringKeyStore().Lookup(key), KeyringResult::Unavailable);
  DefaultKeyProvider provider(KeyringKeyStore(),
                              KeyFileStore(home.filePath(QStringLiteral("key")).toStdString()));
  provider.KeyForWriting();
  QVERIFY(!provider.KeyringInUse());
  QVERIFY(QFile::exists(home.filePath(QStringLiteral("key"))));
  QVERIFY2(!Mapped("libsecret"), "the keyring library was loaded without a bus");
}

void TestSessionBus::BusWithoutSecretServiceLeavesKeyringAlone_data() {
  QTest::addColumn<QString>("policy");
  QTest::newRow("bus without a Secret Service")
      << "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
         "<allow own=\"*\"/>";
  // No rule lets a client receive: the bus drops even the answer to a new
  // connection's greeting, which its library would wait 25 s for.
  QTest::newRow("bus that drops its answers")
      << "<allow send_destination=\"*\"/><allow own=\"*\"/>";
}

// A private bus on which no Secret Service runs or can be started: the bus is
// asked, the keyring library is not loaded, and the key file is used.
void TestSessionBus::BusWithoutSecretServiceLeavesKeyringAlone() {
  QFETCH(QString, policy);
  if (QStandardPaths::findExecutable(QStringLiteral("dbus-daemon")).isEmpty())
    QSKIP("dbus-daemon is not installed (scripts/install-deps.sh installs it)");
  QTemporaryDir dir;
  QVERIFY(dir.isValid());
  QFile config(dir.filePath(QStringLiteral("session.conf")));
  QVERIFY(config.open(QIODevice::WriteOnly));
  config.write(
      QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
                     "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                     "<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                     "<servicedir>%1</servicedir><policy context=\"default\">%2</policy>"
                     "</busconfig>\n")
          .arg(dir.path(), policy)
          .toUtf8());
  config.close();
  QProcess daemon;
  daemon.start(QStringLiteral("dbus-daemon"),
               {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                QStringLiteral("--print-address=1")});
  QVERIFY(daemon.waitForStarted(5000));
  for (int i = 0; i < 50 && !daemon.canReadLine(); ++i) daemon.waitForReadyRead(100);
  const QByteArray address = daemon.readLine().trimmed();
  QVERIFY2(address.startsWith("unix:"), address.constData());
  qputenv("DBUS_SESSION_BUS_ADDRESS", address);

  std::optional<SecretKey> key;
  const KeyringResult result = KeyringKeyStore().Lookup(key);
  DefaultKeyProvider provider(KeyringKeyStore(),
                              KeyFileStore(dir.filePath(QStringLiteral("key")).toStdString()));
  provider.KeyForWriting();
  const bool secretLoaded = Mapped("libsecret");
  const bool gioLoaded = Mapped("libgio");
  daemon.terminate();
  daemon.waitForFinished(5000);

  QCOMPARE(result, KeyringResult::Unavailable);
  QVERIFY(!provider.KeyringInUse());
  QVERIFY(QFile::exists(dir.filePath(QStringLiteral("key"))));
  QVERIFY2(gioLoaded, "the bus was not asked");
  QVERIFY2(!secretLoaded, "the keyring library was loaded though no Secret Service can answer");
}

QTEST_GUILESS_MAIN(TestSessionBus)
#include "test_session_bus.moc"
