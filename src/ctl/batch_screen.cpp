/*
 * Shows a batch's station events in one of three modes, all through one Output. OnEvent and
 * Summary both lock mutex_, so the counts, the failure tally and the live lines change under one
 * lock. Json writes one object per event and Plain writes one line per event. Live keeps one line
 * per port plus a total line and redraws the whole block on each event, moving the cursor back
 * over what it drew last time. Summary writes the end: counts read back from the report, rows in
 * doubt, and devices written but not recorded.
 */
#include "ctl/batch_screen.h"

#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <QJsonArray>
#include <QJsonObject>
#include <cctype>
#include <cstdio>

#include "engine/report_queue.h"

namespace q7r4::ctl {
namespace {

using engine::PortState;
using engine::StationEvent;

// Set by SIGWINCH: the terminal's width is read again before the next draw.
std::atomic<bool> g_resized{true};

// The handler only sets the atomic flag; the ioctl is done later in Redraw, outside the signal.
void OnResize(int) { g_resized = true; }

QString Text(const std::string& s) { return QString::fromStdString(s); }

std::string Lower(const char* word) {
  std::string s(word);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Masked to 16 bits and printed in upper case: 0x1A2B3 gives "A2B3".
std::string Hex4(unsigned v) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", v & 0xFFFFu);
  return text;
}

QJsonObject CountsJson(const engine::QueueCounts& c) {
  QJsonObject o;
  o["rows"] = c.rows;
  o["done"] = c.done;
  o["inDoubt"] = c.inDoubt;
  // Claimed rows count as pending, as in the total line and the summary.
  o["pending"] = c.pending + c.claimed;
  return o;
}

double PerHour(int devices, std::chrono::steady_clock::duration elapsed) {
  const double hours = std::chrono::duration<double>(elapsed).count() / 3600.0;
  // A zero elapsed time gives a rate of 0 rather than a division by zero.
  return hours > 0 ? devices / hours : 0;
}

}  // namespace

// Hours do not wrap at a day: 3723 s gives "1:02:03", and 90000 s gives "25:00:00".
std::string ElapsedText(std::chrono::steady_clock::duration elapsed) {
  const long s =
      static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
  char text[32];
  std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  return text;
}

// startDone_ keeps the done count the report already had, so the rate counts only devices done in
// this run. The bell sounds only in Live mode.
BatchScreen::BatchScreen(Output& out, ScreenMode mode, std::vector<engine::PortRef> ports,
                         engine::QueueCounts start, bool bell)
    : out_(out),
      mode_(mode),
      ports_(std::move(ports)),
      lines_(ports_.size()),
      counts_(start),
      startDone_(start.done),
      bell_(bell && mode == ScreenMode::Live),
      started_(std::chrono::steady_clock::now()) {
  if (mode_ == ScreenMode::Live) {
    struct sigaction sa {};
    sa.sa_handler = OnResize;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, nullptr);
    // Every port shows WAITING until its first event, and the first Redraw draws the block.
    for (std::size_t k = 0; k < ports_.size(); ++k) {
      lines_[k] = {ports_[k].label + "  WAITING", {}, PortState::Waiting};
    }
    Redraw(false);
  }
}

BatchScreen::~BatchScreen() {
  if (mode_ == ScreenMode::Live) signal(SIGWINCH, SIG_DFL);
}

int BatchScreen::FailedDevices() const {
  std::lock_guard lock(mutex_);
  return failedDevices_;
}

std::string BatchScreen::EventText(const StationEvent& e) const {
  // A row of 0 or less means the event has no row, and the row piece is left out.
  const std::string row = e.row > 0 ? "  row " + std::to_string(e.row) : std::string();
  const std::string serial = e.serial ? "  serial " + std::to_string(*e.serial) : std::string();
  const std::string message = e.message.empty() ? std::string() : "  " + e.message;
  std::string text = e.port.label + "  ";
  switch (e.state) {
    case PortState::Waiting:
      text += "WAITING" + row + " of " + std::to_string(counts_.rows);
      break;
    case PortState::Writing:
    case PortState::Verifying:
      text += std::string(engine::PortStateWord(e.state)) + row + serial;
      break;
    case PortState::Done:
      // A device written but not recorded gets no "remove" instruction, unlike a device that is
      // DONE.
      text += e.unrecorded ? "WRITTEN, NOT RECORDED" + row + serial + message
                           : "DONE" + row + serial + message + "  - remove the device";
      break;
    case PortState::DoneAlready:
      text += "DONE ALREADY" + serial + "  - remove the device";
      break;
    case PortState::Failed:
      text += "FAILED" + row + message + "  - set the device aside";
      break;
    case PortState::PortGone:
      text += "port gone, waiting for it";
      break;
    default:
      text += std::string(engine::PortStateWord(e.state)) + message;
      break;
  }
  return text;
}

std::string BatchScreen::TotalText() const {
  const auto elapsed = std::chrono::steady_clock::now() - started_;
  char rate[32];
  // For example, 30 devices done this run in 0:30:00 give "60 devices/h". This is called under the
  // lock held by OnEvent or Summary.
  std::snprintf(rate, sizeof rate, "%.0f", PerHour(counts_.done - startDone_, elapsed));
  return "total: " + std::to_string(counts_.done) + " done, " + std::to_string(counts_.inDoubt) +
         " in doubt, " + std::to_string(counts_.pending + counts_.claimed) + " pending of " +
         std::to_string(counts_.rows) + " rows; " + std::to_string(failedDevices_) +
         " devices failed; " + ElapsedText(elapsed) + ", " + rate + " devices/h";
}

std::string BatchScreen::Cut(const std::string& text) const {
  if (text.size() <= width_) return text;
  // Cut on a character boundary: UTF-8 continuation bytes stay with their lead.
  std::size_t end = width_ > 1 ? width_ - 1 : 0;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end) + "~";
}

void BatchScreen::Redraw(bool bell) {
  if (g_resized.exchange(false)) {
    winsize ws{};
    if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) width_ = ws.ws_col;
  }
  // Back to the first line drawn last time, and everything below erased.
  std::string text = bell ? "\a" : "";
  // The cursor moves up over the drawn_ lines of the last draw, and everything from there down is
  // erased; the first draw has nothing to move over.
  if (drawn_ > 0) text += "\x1b[" + std::to_string(drawn_) + "F\x1b[J";
  // It starts at 1 for the total line; each port line and each cause line adds one.
  int drawn = 1;
  for (const PortLine& l : lines_) {
    text += Cut(l.text) + "\n";
    ++drawn;
    if (!l.cause.empty()) {
      text += Cut("    " + l.cause) + "\n";
      ++drawn;
    }
  }
  text += Cut(TotalText());
  drawn_ = drawn;
  out_.Line(text);
}

void BatchScreen::OnEvent(const StationEvent& e) {
  std::lock_guard lock(mutex_);
  if (e.counts) counts_ = *e.counts;
  const bool deviceFailed = e.state == PortState::Failed;
  if (deviceFailed) ++failedDevices_;
  std::size_t port = 0;
  while (port < ports_.size() && !(ports_[port] == e.port)) ++port;

  if (mode_ == ScreenMode::Json) {
    QJsonObject o;
    o["event"] = "row";
    o["time"] = Text(engine::UtcTimestamp(e.time));
    o["port"] = Text(e.port.label);
    o["device"] = Text(e.port.device);
    o["state"] = Text(Lower(engine::PortStateWord(e.state)));
    if (e.row > 0) o["row"] = e.row;
    o["rows"] = counts_.rows;
    if (e.serial) o["serial"] = *e.serial;
    if (e.device) {
      o["id"] = Text(Hex4(e.device->id));
      o["ver"] = Text(Hex4(e.device->ver));
      o["deviceSerial"] = e.device->serial;
    }
    if (!e.message.empty()) o["message"] = Text(e.message);
    if (!e.cause.empty()) o["cause"] = Text(e.cause);
    if (e.inDoubt) o["inDoubt"] = true;
    if (e.unrecorded) o["unrecorded"] = true;
    if (e.counts) o["counts"] = CountsJson(*e.counts);
    out_.Object(o);
    return;
  }
  const std::string text = EventText(e);
  if (mode_ == ScreenMode::Plain) {
    // A cause goes on its own indented line under the event.
    out_.Line(e.cause.empty() ? text : text + "\n    " + e.cause);
    return;
  }
  // Live: a finished port keeps its last outcome on the screen.
  if (port < lines_.size()) {
    const bool outcome = lines_[port].state == PortState::Done ||
                         lines_[port].state == PortState::DoneAlready ||
                         lines_[port].state == PortState::Failed;
    // A Finished event does not replace a Done, DoneAlready or Failed line, so the operator still
    // sees the outcome. Any other event replaces the line.
    if (e.state != PortState::Finished || !outcome) lines_[port] = {text, e.cause, e.state};
  }
  // The bell sounds only on a device that is done or has failed, never on intermediate states.
  Redraw(bell_ && (e.state == PortState::Done || deviceFailed));
}

void BatchScreen::Summary(const BatchEnd& end) {
  std::lock_guard lock(mutex_);
  counts_ = end.counts;
  const auto elapsed = std::chrono::steady_clock::now() - started_;
  const int pending = end.counts.pending + end.counts.claimed;
  if (mode_ == ScreenMode::Json) {
    QJsonObject o;
    o["event"] = "end";
    o["time"] = Text(engine::UtcTimestamp(std::chrono::system_clock::now()));
    o["rows"] = end.counts.rows;
    o["done"] = end.counts.done;
    o["inDoubt"] = end.counts.inDoubt;
    o["pending"] = pending;
    o["failed"] = failedDevices_;
    o["report"] = Text(end.report);
    o["interrupted"] = end.interrupted;
    o["seconds"] =
        static_cast<qint64>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    o["devicesPerHour"] = static_cast<qint64>(PerHour(end.counts.done - startDone_, elapsed));
    QJsonArray doubts;
    for (const engine::RowStatus& r : end.inDoubt) {
      QJsonObject d;
      d["row"] = r.row;
      if (r.serial) d["serial"] = *r.serial;
      d["port"] = Text(r.port.label);
      d["message"] = Text(r.message);
      doubts.append(d);
    }
    o["inDoubtRows"] = doubts;
    QJsonArray unrecorded;
    for (const StationEvent& e : end.unrecorded) {
      QJsonObject u;
      u["port"] = Text(e.port.label);
      u["device"] = Text(e.port.device);
      u["row"] = e.row;
      if (e.serial) u["serial"] = *e.serial;
      if (e.device) u["id"] = Text(Hex4(e.device->id));
      unrecorded.append(u);
    }
    o["unrecorded"] = unrecorded;
    out_.Object(o);
    return;
  }
  // An empty line first, so the summary starts below the live block.
  if (mode_ == ScreenMode::Live) out_.Line("");
  std::string text = std::to_string(end.counts.done) + " of " + std::to_string(end.counts.rows) +
                     " rows done, " + std::to_string(end.counts.inDoubt) + " in doubt, " +
                     std::to_string(pending) + " pending; " + std::to_string(failedDevices_) +
                     " devices failed; " + ElapsedText(elapsed) + "; report: " + end.report;
  if (end.interrupted) text += "; interrupted";
  for (const engine::RowStatus& r : end.inDoubt) {
    text += "\n  row " + std::to_string(r.row) +
            (r.serial ? " (serial " + std::to_string(*r.serial) + ")" : std::string()) +
            " in doubt on " + r.port.label + ": " + r.message;
  }
  // Each such device is listed with its port, device path, ID and serial where known, and its row,
  // so it can be found and recorded by hand.
  for (const StationEvent& e : end.unrecorded) {
    text += "\n  written but not recorded: " + e.port.label + " " + e.port.device +
            (e.device ? ", device ID " + Hex4(e.device->id) : std::string()) +
            (e.serial ? ", serial " + std::to_string(*e.serial) : std::string()) + ", row " +
            std::to_string(e.row);
  }
  out_.Line(text);
}

}  // namespace q7r4::ctl
