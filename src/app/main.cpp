// q7r4-config: configures a Q7R4 telemetry device over a serial port.
#include <QApplication>
#include <QMessageBox>

#include "app/default_backend.h"
#include "app/main_window.h"
#include "app/window_text.h"
#include "serial/exclusive_release.h"
#include "settings/key_provider.h"

int main(int argc, char** argv) {
  q7r4::PreventBusAutolaunch();  // before Qt or the keyring looks for a session bus
  q7r4::InstallExclusiveReleaseOnExit();
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("q7r4-config"));
  QApplication::setDesktopFileName(QStringLiteral("q7r4-config"));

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
