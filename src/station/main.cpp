// q7r4-station: a window for the line operator. One tile per port shows the
// state of the device in it; the engine's stations write the plan's rows.
#include <q7r4/app_info.h>
#include <sys/resource.h>

#include <QApplication>
#include <QCommandLineParser>
#include <QMessageBox>
#include <QProcessEnvironment>
#include <cstdio>

#include "serial/exclusive_release.h"
#include "settings/key_provider.h"
#include "station/default_source.h"
#include "station/station_window.h"

namespace {

// The program name used in usage errors, help and version output, whatever name the binary was
// invoked by.
constexpr const char* kProgram = "q7r4-station";

// "COM1, COM2,/dev/ttyUSB3" as its items, spaces around commas dropped.
std::vector<std::string> SplitPorts(const QString& text) {
  std::vector<std::string> ports;
  // SkipEmptyParts drops ",,", and the trimmed check drops parts made only of spaces: "COM1,
  // ,COM2" gives COM1 and COM2.
  for (const QString& part : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
    const QString trimmed = part.trimmed();
    if (!trimmed.isEmpty()) ports.push_back(trimmed.toStdString());
  }
  return ports;
}

// Exit status 2 marks a command-line error, distinct from the 0 returned for help and version.
int UsageError(const QString& text) {
  std::fprintf(stderr, "%s: %s\nTry '%s --help'.\n", kProgram, qPrintable(text), kProgram);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  // A crash leaves no plain password of the plan's rows on disk.
  const rlimit noCore{0, 0};
  ::setrlimit(RLIMIT_CORE, &noCore);
  q7r4::PreventBusAutolaunch();
  q7r4::InstallExclusiveReleaseOnExit();
  // These names are set on the class before any QApplication exists; the command line is handled
  // before the application object is made.
  QApplication::setApplicationName(QString::fromLatin1(kProgram));
  QApplication::setApplicationVersion(QStringLiteral(Q7R4_VERSION));
  QApplication::setDesktopFileName(QStringLiteral(Q7R4_STATION_ID));

  QCommandLineParser parser;
  parser.setApplicationDescription(QStringLiteral(
      "Writes a plan's rows into Q7R4 devices on several ports at once, one tile per port."));
  const QCommandLineOption help = parser.addHelpOption();
  const QCommandLineOption version = parser.addVersionOption();
  parser.addPositionalArgument(QStringLiteral("PLAN.csv"),
                               QStringLiteral("The plan; its report is kept beside it."),
                               QStringLiteral("[PLAN.csv]"));
  const QCommandLineOption ledger(QStringLiteral("ledger"),
                                  QStringLiteral("Draw the rows from this ledger: a SQLite file or "
                                                 "a postgresql:// URI (default: $Q7R4_LEDGER)."),
                                  QStringLiteral("LEDGER"));
  const QCommandLineOption plan(QStringLiteral("plan"),
                                QStringLiteral("The ledger's plan to draw rows from."),
                                QStringLiteral("NAME"));
  const QCommandLineOption ports(QStringLiteral("ports"),
                                 QStringLiteral("The ports to give a tile, comma-separated: COM1 "
                                                "or a device path."),
                                 QStringLiteral("PORT[,PORT...]"));
  const QCommandLineOption station(QStringLiteral("station"),
                                   QStringLiteral("This station's name in the ledger (default: "
                                                  "the host name)."),
                                   QStringLiteral("STATION"));
  const QCommandLineOption settings(
      QStringLiteral("settings"),
      QStringLiteral("The settings file whose field texts stand "
                     "under a plan file's rows (default: trovix1.ini)."),
      QStringLiteral("FILE"), QStringLiteral("trovix1.ini"));
  parser.addOptions({ledger, plan, ports, station, settings});

  QStringList arguments;
  // With no QApplication object yet, the list is built from argv by hand and handed to parse()
  // rather than process(), which would exit on its own.
  for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
  if (!parser.parse(arguments)) return UsageError(parser.errorText());
  if (parser.isSet(help)) {
    // With no application object, Qt's help text shows a placeholder for the program name, which
    // is replaced here by kProgram.
    std::fputs(qPrintable(parser.helpText().replace(QStringLiteral("<executable_name>"),
                                                    QString::fromLatin1(kProgram))),
               stdout);
    return 0;
  }
  if (parser.isSet(version)) {
    std::printf("%s %s\n", kProgram, Q7R4_VERSION);
    return 0;
  }

  q7r4::station::StartChoice choice;
  const QStringList positional = parser.positionalArguments();
  // A second positional argument is refused rather than ignored.
  if (positional.size() > 1) return UsageError(QStringLiteral("one plan file at most"));
  if (!positional.isEmpty()) choice.planFile = positional.front().toStdString();
  choice.ledger = parser.value(ledger).toStdString();
  // The environment variable is consulted only when --ledger is empty and --plan is given, so a
  // plan file alone never conflicts with Q7R4_LEDGER.
  if (choice.ledger.empty() && parser.isSet(plan)) {
    choice.ledger =
        QProcessEnvironment::systemEnvironment().value(QStringLiteral("Q7R4_LEDGER")).toStdString();
  }
  choice.ledgerPlan = parser.value(plan).toStdString();
  if (!choice.planFile.empty() && !choice.ledger.empty()) {
    return UsageError(QStringLiteral("a plan file or --ledger, not both"));
  }
  if (parser.isSet(plan) && choice.ledger.empty()) {
    return UsageError(
        QStringLiteral("--plan names a ledger's plan: give --ledger (or set Q7R4_LEDGER)"));
  }
  // A --ledger given without --plan is refused, even when its value is empty.
  if (parser.isSet(ledger) && choice.ledgerPlan.empty()) {
    return UsageError(QStringLiteral("--ledger needs --plan NAME"));
  }
  choice.ports = SplitPorts(parser.value(ports));
  // An absent --ports leaves the list empty; only an explicit value that names no port is refused.
  if (parser.isSet(ports) && choice.ports.empty()) {
    return UsageError(QStringLiteral("--ports names no port"));
  }
  choice.stationName = parser.value(station).toStdString();
  choice.settingsFile = parser.value(settings).toStdString();

  // The application object is created only once the arguments have passed every check, so usage
  // errors, help and version never start the GUI.
  QApplication app(argc, argv);
  q7r4::engine::StationOptions options;
  options.wait = true;
  options.settleFirst = true;
  // The window receives the plan source and the port discovery as owned pointers, together with
  // the parsed choice and the station options.
  q7r4::station::StationWindow window(q7r4::station::MakeDefaultPlanSource(),
                                      q7r4::MakeDefaultPortDiscovery(), choice, options);
  window.show();
  return QApplication::exec();
}
