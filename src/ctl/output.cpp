/*
 * Sends every message through one Output whose mutex serializes the writes, so lines from
 * different threads never interleave. Object and Line go to stdout. Warning and Fail choose by the
 * json_ flag set at construction: JSON objects on stdout, or prefixed text on stderr.
 */
#include "ctl/output.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>

namespace q7r4::ctl {
namespace {

QString Text(const std::string& s) { return QString::fromStdString(s); }

// Writes the bytes with fwrite, not a formatted print, so a '%' in the text goes out unchanged;
// the newline and flush follow every text.
void Print(std::FILE* to, const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fputc('\n', to);
  std::fflush(to);
}

}  // namespace

void Output::Object(const QJsonObject& object) {
  // Serialized before the lock is taken, so the lock covers only the write.
  const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Compact);
  std::lock_guard lock(mutex_);
  Print(stdout, bytes.toStdString());
}

void Output::Line(const std::string& text) {
  std::lock_guard lock(mutex_);
  Print(stdout, text);
}

void Output::Warning(const std::string& text) {
  if (json_) {
    QJsonObject o;
    o["warning"] = Text(text);
    // Object takes the mutex itself, so the lock below must stay after this return.
    Object(o);
    return;
  }
  std::lock_guard lock(mutex_);
  Print(stderr, "q7r4ctl: " + text);
}

int Output::Fail(const Failure& failure) {
  if (json_) {
    QJsonObject o;
    o["error"] = Text(failure.message);
    o["exit"] = failure.exit;
    if (!failure.field.empty()) o["field"] = Text(failure.field);
    if (!failure.hint.empty()) o["hint"] = Text(failure.hint);
    if (!failure.cause.empty()) o["cause"] = Text(failure.cause);
    if (!failure.details.empty()) {
      QJsonArray details;
      for (const std::string& d : failure.details) details.append(Text(d));
      o["details"] = details;
    }
    Object(o);
    return failure.exit;
  }
  std::string text = failure.ownMessage ? "q7r4ctl: " + failure.message : failure.message;
  // Details are indented two spaces under the message; the hint and cause follow on unindented
  // lines.
  for (const std::string& d : failure.details) text += "\n  " + d;
  if (!failure.hint.empty()) text += "\n" + failure.hint;
  if (!failure.cause.empty()) text += "\n" + failure.cause;
  std::lock_guard lock(mutex_);
  Print(stderr, text);
  return failure.exit;
}

}  // namespace q7r4::ctl
