#pragma once

// Everything q7r4ctl says goes through one Output: plain text (results on
// stdout, failures on stderr), or, under --json, one JSON object per line
// on stdout, failures included, so that a script reads one stream.

#include <mutex>
#include <string>
#include <vector>

class QJsonObject;

namespace q7r4::ctl {

// A command that cannot go on, and how it ends.
struct Failure {
  int exit = 2;         // the exit status (session.h: kExitUsage, kExitDevice)
  std::string message;  // the first line: "Error IP!", "the plan ... is refused; nothing was sent:"
  // Text output puts "q7r4ctl: " before q7r4ctl's own messages; the
  // window's texts ("Error IP!", "Error CRC") stand alone so that scripts
  // can match them.
  bool ownMessage = true;
  std::vector<std::string> details;  // lines under it (plan problems, ...), indented
  std::string field;                 // the failing field's q7r4ctl name, or empty
  std::string hint;                  // the field's form and an example, or empty
  std::string cause;                 // the cause and the fix, or empty
};

class Output {
 public:
  explicit Output(bool json) : json_(json) {}
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  bool Json() const { return json_; }

  // One JSON object as a line on stdout, flushed.
  void Object(const QJsonObject& object);

  // A line of text on stdout, flushed (not used under --json).
  void Line(const std::string& text);

  // A warning that does not stop the command: "q7r4ctl: TEXT" on stderr, or
  // {"warning": TEXT} under --json.
  void Warning(const std::string& text);

  // Says why the command stops and returns failure.exit. Text: the message,
  // the details, the hint and the cause on stderr. JSON: {"error": message,
  // "exit": n, "field", "hint", "cause", "details": [...]} (the empty ones
  // left out) on stdout.
  int Fail(const Failure& failure);

 private:
  bool json_;
  std::mutex mutex_;
};

}  // namespace q7r4::ctl
