/*
 * Prepares texts for the window: tooltips wrapped at blanks, messages from the lower layers
 * decoded as local 8-bit text, and the message of the exception being handled.
 */
#include "app/window_text.h"

#include <QStringList>
#include <exception>

namespace q7r4 {

QString WrapToolTip(const QString& text, int width) {
  QStringList out;
  for (const QString& paragraph : text.split(QLatin1Char('\n'))) {
    QString line;
    for (const QString& word : paragraph.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
      // An empty line always takes the word, so an overlong word sits alone; a 55-character line
      // plus a blank and a 6-character word exceeds 60 and breaks.
      if (!line.isEmpty() && line.size() + 1 + word.size() > width) {
        out << line;
        line.clear();
      }
      if (!line.isEmpty()) line += QLatin1Char(' ');
      line += word;
    }
    out << line;
  }
  return out.join(QLatin1Char('\n'));
}

QString SystemText(std::string_view text) {
  return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

QString CurrentExceptionText() {
  try {
    throw;
  } catch (const std::exception& e) {
    return SystemText(e.what());
  } catch (...) {
    return QString();
  }
}

}  // namespace q7r4
