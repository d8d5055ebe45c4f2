// A bare Qt Widgets window of the program's size: the start-up floor.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("Startup floor"));
  window.setFixedSize(640, 480);
  window.show();
  return QApplication::exec();
}
