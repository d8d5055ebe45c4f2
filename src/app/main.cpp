// q7r4-config: configures a Q7R4 telemetry device over a serial port.
#include <q7r4/app_info.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QStandardPaths>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "app/default_backend.h"
#include "app/main_window.h"
#include "app/window_text.h"
#include "serial/exclusive_release.h"
#include "settings/key_provider.h"
#include "types/core_files.h"

namespace {

QString SystemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

// The folder the desktop entry starts the program in, so that "trovix1.ini"
// and "rrr.txt" have a home of their own instead of whatever folder the
// launcher happens to be in: $XDG_DATA_HOME/q7r4-config (by default
// ~/.local/share/q7r4-config), made with mode 0700 on first use. Makes it the
// working folder; returns why that failed, or an empty text.
QString EnterDataFolder() {
  const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (base.isEmpty()) return QStringLiteral("no folder for user data is known (HOME is not set)");
  const QString folder = base + QStringLiteral("/q7r4-config");
  const QByteArray path = QFile::encodeName(folder);
  if (!QDir().mkpath(base)) return QStringLiteral("cannot create the folder %1").arg(base);
  if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST)
    return QStringLiteral("cannot create the folder %1: %2").arg(folder, SystemError(errno));
  if (::chdir(path.constData()) != 0)
    return QStringLiteral("cannot work in the folder %1: %2").arg(folder, SystemError(errno));
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  q7r4::PreventBusAutolaunch();  // before Qt or the keyring looks for a session bus
  q7r4::ForbidCoreFiles();
  q7r4::InstallExclusiveReleaseOnExit();
  QApplication::setApplicationName(QStringLiteral("q7r4-config"));
  QApplication::setApplicationVersion(QStringLiteral(Q7R4_VERSION));
  QApplication::setDesktopFileName(QStringLiteral(Q7R4_APP_ID));

  // Only the desktop entry passes --data-folder; started from a terminal the
  // program keeps its files in the working folder.
  QCommandLineParser parser;
  parser.setApplicationDescription(
      QStringLiteral("Configures a Q7R4 field telemetry device over a serial port."));
  const QCommandLineOption help = parser.addHelpOption();
  const QCommandLineOption version = parser.addVersionOption();
  const QCommandLineOption dataFolder(
      QStringLiteral("data-folder"),
      QStringLiteral("Keep trovix1.ini and rrr.txt in $XDG_DATA_HOME/q7r4-config "
                     "(~/.local/share/q7r4-config) instead of the working folder."));
  parser.addOption(dataFolder);

  // Help and version need no display, so they are answered before the
  // window system is reached.
  QStringList arguments;
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  if (parser.parse(arguments) && (parser.isSet(help) || parser.isSet(version))) {
    const QString text = parser.isSet(help)
                             ? parser.helpText().replace(QStringLiteral("<executable_name>"),
                                                         QStringLiteral("q7r4-config"))
                             : QStringLiteral("q7r4-config %1\n").arg(QStringLiteral(Q7R4_VERSION));
    std::fputs(qPrintable(text), stdout);
    return 0;
  }

  QApplication app(argc, argv);
  parser.process(app);
  if (parser.isSet(dataFolder)) {
    const QString error = EnterDataFolder();
    if (!error.isEmpty()) {
      std::fprintf(stderr, "q7r4-config: %s\n", qPrintable(error));
      QMessageBox::critical(nullptr, QLatin1String(q7r4::kWindowCaption), error);
      return 1;
    }
  }

  // A failure while the window is built (the default settings cannot be
  // written, the ports cannot be listed) is shown, and the program ends
  // normally.
  try {
    q7r4::TForm1 Form1(q7r4::MakeDefaultBackend());
    Form1.CenterOnScreen();
    Form1.show();
    QApplication::exec();
  } catch (...) {
    QMessageBox::critical(nullptr, QLatin1String(q7r4::kWindowCaption),
                          q7r4::CurrentExceptionText());
  }
  return 0;
}
