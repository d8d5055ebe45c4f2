#include "ctl/batch.h"

#include <unistd.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

#include "ctl/device_link.h"
#include "ctl/session.h"
#include "files/atomic_file.h"

namespace q7r4::ctl {
namespace {

namespace fs = std::filesystem;

// A plan far larger than any production run is refused rather than read.
constexpr std::size_t kMaxPlanBytes = 16 * 1024 * 1024;

enum class Shown { Live, Plain, Json };

// Progress: one live line per port on a terminal, one line per event
// without one, one JSON object per event with --json.
class Progress {
 public:
  Progress(Shown shown, std::vector<std::string> ports, int rows)
      : shown_(shown), ports_(std::move(ports)), rows_(rows), lines_(ports_.size()) {}

  void Event(std::size_t port, const std::string& device, int row, const std::string& serial,
             const char* state, const std::string& detail = {}) {
    std::lock_guard lock(mutex_);
    if (shown_ == Shown::Json) {
      QJsonObject o;
      o["event"] = "row";
      o["port"] = QString::fromStdString(ports_[port]);
      o["device"] = QString::fromStdString(device);
      if (row > 0) o["row"] = row;
      o["rows"] = rows_;
      o["serial"] = QString::fromStdString(serial);
      o["state"] = state;
      if (!detail.empty()) o["message"] = QString::fromStdString(detail);
      Print(o);
      return;
    }
    std::string line = ports_[port];
    if (row > 0) line += "  row " + std::to_string(row) + " of " + std::to_string(rows_);
    if (!serial.empty()) line += "  serial " + serial;
    line += std::string("  ") + state;
    if (!detail.empty()) line += ": " + detail;
    if (shown_ == Shown::Plain) {
      std::printf("%s\n", line.c_str());
      std::fflush(stdout);
      return;
    }
    lines_[port] = line;
    Redraw();
  }

  void Totals(int done, int failed) {
    std::lock_guard lock(mutex_);
    done_ = done;
    failed_ = failed;
    if (shown_ == Shown::Live) Redraw();
  }

  void Summary(int done, int failed, int pending, const std::string& report) {
    std::lock_guard lock(mutex_);
    if (shown_ == Shown::Json) {
      QJsonObject o;
      o["event"] = "summary";
      o["rows"] = rows_;
      o["done"] = done;
      o["failed"] = failed;
      o["pending"] = pending;
      o["report"] = QString::fromStdString(report);
      Print(o);
      return;
    }
    std::printf("%d of %d rows done, %d failed, %d pending; report: %s\n", done, rows_, failed,
                pending, report.c_str());
    std::fflush(stdout);
  }

 private:
  static void Print(const QJsonObject& o) {
    const QByteArray bytes = QJsonDocument(o).toJson(QJsonDocument::Compact);
    std::printf("%s\n", bytes.constData());
    std::fflush(stdout);
  }

  void Redraw() {
    std::string out;
    if (drawn_) out += "\x1b[" + std::to_string(lines_.size() + 1) + "F";
    for (std::size_t k = 0; k < lines_.size(); ++k) {
      out += "\x1b[2K" + (lines_[k].empty() ? ports_[k] + "  waiting" : lines_[k]) + "\n";
    }
    out += "\x1b[2Ktotal: " + std::to_string(done_) + " of " + std::to_string(rows_) + " done, " +
           std::to_string(failed_) + " failed\n";
    std::fputs(out.c_str(), stdout);
    std::fflush(stdout);
    drawn_ = true;
  }

  std::mutex mutex_;
  Shown shown_;
  std::vector<std::string> ports_;
  int rows_;
  std::vector<std::string> lines_;
  int done_ = 0;
  int failed_ = 0;
  bool drawn_ = false;
};

// The shared state of a run: which rows are taken, the report, and its file.
class Book {
 public:
  Book(const Plan& plan, std::vector<ReportLine> lines, fs::path file)
      : plan_(plan),
        lines_(std::move(lines)),
        file_(std::move(file)),
        taken_(plan.rows.size(), false) {
    for (std::size_t k = 0; k < lines_.size(); ++k) taken_[k] = lines_[k].result == kDone;
  }

  // The next row for the port labelled `port`: the first one not done and not
  // taken in this run that is pinned to that port or to none.
  std::optional<std::size_t> Take(const std::string& port) {
    std::lock_guard lock(mutex_);
    for (std::size_t k = 0; k < plan_.rows.size(); ++k) {
      if (taken_[k]) continue;
      if (!plan_.rows[k].port.empty() && plan_.rows[k].port != port) continue;
      taken_[k] = true;
      return k;
    }
    return std::nullopt;
  }

  // Puts a row back, untouched (a stop before its device was written).
  void Return(std::size_t k) {
    std::lock_guard lock(mutex_);
    taken_[k] = false;
  }

  // Records the end of a row and replaces the report file. FileError when it
  // cannot be written.
  void Record(std::size_t k, ReportLine line) {
    std::lock_guard lock(mutex_);
    lines_[k] = std::move(line);
    SaveLocked();
  }

  void Save() {
    std::lock_guard lock(mutex_);
    SaveLocked();
  }

  // The row whose device was verified with serial number `serial`, if any.
  std::optional<int> DoneRowOf(std::uint16_t serial) {
    std::lock_guard lock(mutex_);
    const std::string text = std::to_string(serial);
    for (const ReportLine& l : lines_) {
      if (l.result == kDone && l.serial == text) return l.row;
    }
    return std::nullopt;
  }

  bool AnyDoneSerial() {
    std::lock_guard lock(mutex_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [](const ReportLine& l) { return l.result == kDone && !l.serial.empty(); });
  }

  void Count(int& done, int& failed, int& pending) {
    std::lock_guard lock(mutex_);
    done = failed = pending = 0;
    for (const ReportLine& l : lines_) {
      if (l.result == kDone) {
        ++done;
      } else if (l.result == kPending) {
        ++pending;
      } else {
        ++failed;
      }
    }
  }

 private:
  void SaveLocked() { AtomicWriteFile(file_, ReportText(lines_)); }

  std::mutex mutex_;
  const Plan& plan_;
  std::vector<ReportLine> lines_;
  fs::path file_;
  std::vector<bool> taken_;
};

// Sleeps `ms`, in small steps so that a stop is seen soon; false on a stop.
bool Pause(int ms, const std::atomic<bool>& stop) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (stop) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 20)));
  }
  return !stop;
}

// How long a line must stay quiet before a port starts on a resumed run or
// goes on after a reply out of step, and the longest it waits for that.
constexpr int kQuietMs = 100;
constexpr int kSettleMaxMs = 2000;

struct RunContext {
  const BatchOptions& options;
  bool resumed;
  const Plan& plan;
  const FieldTexts& base;
  const std::vector<std::string>& plannedSerials;
  Book& book;
  Progress& progress;
  const std::atomic<bool>& stop;
  std::atomic<bool> fileFailed{false};
  std::string fileError;
  std::mutex errorMutex;
};

// One port: takes rows one after another until the plan runs out, the run
// stops, or (without --wait) after one device.
// `firstRow`: the row handed to the port before the ports start, so that
// the first round goes to the ports in the order they are listed.
void ServePort(RunContext& run, std::size_t portIndex, const NamedPort& port,
               std::optional<std::size_t> firstRow) {
  const std::string& label = run.options.ports[portIndex];
  PortLink link(port.devicePath);
  // A run that goes on from an earlier one may find that run's last reply
  // still on its way.
  if (run.resumed) link.Settle(kQuietMs, kSettleMaxMs);
  std::optional<ReplyFields> lastDevice;  // the device the port handled last
  auto block = [&](std::size_t k, bool writeMode) {
    return std::get<SealedBlock>(
        BuildConfigBlock(FieldsForRow(run.base, run.plan.rows[k]), writeMode, LocalNow()));
  };
  bool first = true;
  while (!run.stop && !run.fileFailed) {
    if (!first && !run.options.wait) break;
    first = false;
    const std::optional<std::size_t> taken =
        firstRow ? std::exchange(firstRow, std::nullopt) : run.book.Take(label);
    if (!taken) break;
    const std::size_t k = *taken;
    const PlanRow& row = run.plan.rows[k];
    const std::string& planned = run.plannedSerials[k];
    auto event = [&](const char* state, const std::string& detail = {},
                     const std::string& serial = {}) {
      run.progress.Event(portIndex, port.devicePath, row.number, serial.empty() ? planned : serial,
                         state, detail);
    };

    // A reply out of step with its frame may be followed by a late one.
    auto settleAfter = [&](const ExchangeResult& r) {
      if (!r.ok && (r.reply || (r.linkError && r.linkError->bytesMoved > 0))) {
        link.Settle(kQuietMs, kSettleMaxMs);
      }
    };

    if (run.options.wait) {
      // Wait until the device handled last has gone and another answers.
      event("waiting");
      bool gone = !lastDevice;
      bool arrived = false;
      while (!run.stop) {
        const ExchangeResult probe = link.Exchange(block(k, false), false);
        // A reply that does not echo this probe's seal answers an earlier
        // frame (one sent before a restart, say): the line is out of step.
        // The pause lets the late reply arrive, and the next open drops it.
        settleAfter(probe);
        if (probe.reply && probe.ok) {
          if (run.book.DoneRowOf(probe.reply->Ser)) {
            // A device finished before (in an earlier run): wait for it to go.
            lastDevice = probe.reply;
            gone = false;
          } else if (gone || probe.reply->Ser != lastDevice->Ser ||
                     probe.reply->ID != lastDevice->ID) {
            arrived = true;
            break;
          }
        } else if (!probe.reply) {
          gone = true;
        }
        if (!Pause(run.options.probeMs, run.stop)) break;
      }
      if (!arrived) {
        run.book.Return(k);
        break;
      }
    } else if (run.book.AnyDoneSerial()) {
      // Going on from an earlier run: the device on the port may be one that
      // run finished, which must not be written again.
      const ExchangeResult probe = link.Exchange(block(k, false), false);
      settleAfter(probe);
      const std::optional<int> doneRow =
          probe.reply && probe.ok ? run.book.DoneRowOf(probe.reply->Ser) : std::nullopt;
      if (doneRow) {
        run.book.Return(k);
        event("failed", "the device on the port is row " + std::to_string(*doneRow) +
                            "'s (serial number " + std::to_string(probe.reply->Ser) +
                            "), done already; put the next device on the port");
        break;
      }
    }

    ReportLine line{row.number, label, port.devicePath, "", planned, ""};
    event("writing");
    const ExchangeResult written = link.Exchange(block(k, true), true);
    settleAfter(written);
    std::string failure;
    if (!written.ok) {
      failure = written.line1.substr(0, written.line1.find("  Ver: "));
      lastDevice = written.reply;
    } else {
      event("verifying");
      const ExchangeResult verified = link.Exchange(block(k, false), false);
      settleAfter(verified);
      lastDevice = verified.reply ? verified.reply : written.reply;
      if (!verified.ok) {
        failure = verified.line1.substr(0, verified.line1.find("  Ver: "));
      } else if (!planned.empty() && std::to_string(verified.reply->Ser) != planned) {
        failure = "Error: serial not taken (the device reports " +
                  std::to_string(verified.reply->Ser) + ")";
      } else {
        line.serial = std::to_string(verified.reply->Ser);
      }
    }
    line.result = failure.empty() ? std::string(kDone) : failure;
    line.time = UtcTimestamp(std::chrono::system_clock::now());
    try {
      run.book.Record(k, line);
    } catch (const std::exception& e) {
      std::lock_guard lock(run.errorMutex);
      run.fileError = e.what();
      run.fileFailed = true;
    }
    if (failure.empty()) {
      event("done", {}, line.serial);
    } else {
      event("failed", failure);
    }
    int done = 0, failed = 0, pending = 0;
    run.book.Count(done, failed, pending);
    run.progress.Totals(done, failed);
  }
}

}  // namespace

std::variant<std::vector<ReportLine>, std::string> StartingReport(
    const std::optional<std::vector<ReportLine>>& previous,
    const std::vector<std::string>& plannedSerials) {
  const std::size_t rows = plannedSerials.size();
  if (!previous) {
    std::vector<ReportLine> lines;
    for (std::size_t k = 0; k < rows; ++k) {
      lines.push_back(
          {static_cast<int>(k) + 1, "", "", std::string(kPending), plannedSerials[k], ""});
    }
    return lines;
  }
  // A plan may grow: rows appended after the report's are new, pending rows.
  if (previous->size() > rows) {
    return "it has " + std::to_string(previous->size()) + " rows, the plan " + std::to_string(rows);
  }
  for (std::size_t k = 0; k < previous->size(); ++k) {
    const ReportLine& l = (*previous)[k];
    if (l.row != static_cast<int>(k) + 1)
      return "its line " + std::to_string(k + 2) + " is not row " + std::to_string(k + 1);
    if (!plannedSerials[k].empty() && l.serial != plannedSerials[k]) {
      return "row " + std::to_string(k + 1) + " has serial number " + l.serial + ", the plan " +
             plannedSerials[k];
    }
  }
  std::vector<ReportLine> lines = *previous;
  for (std::size_t k = lines.size(); k < rows; ++k) {
    lines.push_back({static_cast<int>(k) + 1, "", "", std::string(kPending), plannedSerials[k], ""});
  }
  return lines;
}

int RunBatch(const BatchOptions& options, const std::atomic<bool>& stop) {
  auto usage = [](const std::string& text) {
    std::fprintf(stderr, "q7r4ctl: %s\n", text.c_str());
    return kExitUsage;
  };

  // The ports.
  const bool needsList = std::any_of(options.ports.begin(), options.ports.end(),
                                     [](const std::string& p) { return IsComName(p); });
  const std::vector<PortEntry> entries = needsList ? PresentPorts() : std::vector<PortEntry>{};
  std::vector<NamedPort> ports;
  std::set<std::string> devices;
  for (const std::string& text : options.ports) {
    auto resolved = ResolvePort(text, entries);
    if (const auto* error = std::get_if<std::string>(&resolved)) return usage("--ports: " + *error);
    const NamedPort& p = std::get<NamedPort>(resolved);
    std::error_code ec;
    const std::string key = fs::weakly_canonical(p.devicePath, ec).string();
    if (!devices.insert(ec ? p.devicePath : key).second) {
      return usage("--ports: " + text + " names a device given before");
    }
    ports.push_back(p);
  }
  if (ports.empty()) return usage("--ports: no port given");

  // The settings and the plan, checked as a whole before anything is sent.
  auto loaded = LoadSettings(options.settings, static_cast<int>(entries.size()));
  if (const auto* error = std::get_if<std::string>(&loaded)) return usage(*error);
  const BaseSettings& base = std::get<BaseSettings>(loaded);
  for (const std::string& w : base.warnings) std::fprintf(stderr, "q7r4ctl: %s\n", w.c_str());

  auto text = ReadSmallFile(options.plan, kMaxPlanBytes);
  if (text.index() == 1) return usage(std::get<1>(text));
  auto read = ReadPlan(std::get<0>(text));
  std::vector<PlanProblem> problems;
  if (auto* p = std::get_if<std::vector<PlanProblem>>(&read)) problems = std::move(*p);
  const LocalDateTime now = LocalNow();
  if (problems.empty()) {
    problems = CheckPlan(std::get<Plan>(read), base.fields, options.ports, now, options.settings);
  }
  if (!problems.empty()) {
    std::fprintf(stderr, "q7r4ctl: the plan \"%s\" is refused; nothing was sent:\n",
                 options.plan.c_str());
    for (const PlanProblem& p : problems) {
      std::fprintf(stderr, "  %s\n", ProblemText(p).c_str());
    }
    return kExitUsage;
  }
  const Plan& plan = std::get<Plan>(read);
  std::vector<std::string> plannedSerials;
  for (const PlanRow& row : plan.rows) {
    if (!RowSets(row, &FieldTexts::EditSerial)) {
      plannedSerials.emplace_back();
      continue;
    }
    const BlockResult built = BuildConfigBlock(FieldsForRow(base.fields, row), true, now);
    plannedSerials.push_back(std::to_string(SerialOfBlock(std::get<SealedBlock>(built).block)));
  }

  // The report to go on from; it must not stand in place of an input.
  const std::string reportPath = options.report.value_or(DefaultReportPath(options.plan));
  for (const std::string& input : {options.plan, options.settings}) {
    std::error_code ec;
    if (fs::equivalent(reportPath, input, ec)) {
      std::string refusal = "--report ";
      refusal += reportPath;
      refusal += " is the file \"";
      refusal += input;
      refusal += "\" itself";
      return usage(refusal);
    }
  }
  std::optional<std::vector<ReportLine>> previous;
  if (fs::exists(fs::symlink_status(reportPath))) {
    auto bytes = ReadSmallFile(reportPath, kMaxPlanBytes);
    if (bytes.index() == 1) return usage(std::get<1>(bytes));
    auto parsed = ParseReport(std::get<0>(bytes));
    if (const auto* error = std::get_if<std::string>(&parsed)) {
      return usage("\"" + reportPath + "\" is not a report: " + *error);
    }
    previous = std::get<std::vector<ReportLine>>(parsed);
  }
  auto start = StartingReport(previous, plannedSerials);
  if (const auto* error = std::get_if<std::string>(&start)) {
    return usage("\"" + reportPath + "\" is the report of another plan: " + *error);
  }
  Book book(plan, std::get<std::vector<ReportLine>>(start), reportPath);
  try {
    book.Save();
  } catch (const std::exception& e) {
    return usage(e.what());
  }

  const Shown shown =
      options.json ? Shown::Json : (::isatty(STDOUT_FILENO) ? Shown::Live : Shown::Plain);
  Progress progress(shown, options.ports, static_cast<int>(plan.rows.size()));
  RunContext run{options,
                 previous.has_value(),
                 plan,
                 base.fields,
                 plannedSerials,
                 book,
                 progress,
                 stop,
                 {},
                 {},
                 {}};
  {
    int done = 0, failed = 0, pending = 0;
    book.Count(done, failed, pending);
    progress.Totals(done, failed);
  }
  std::vector<std::optional<std::size_t>> firstRows;
  for (const std::string& label : options.ports) firstRows.push_back(book.Take(label));
  std::vector<std::thread> threads;
  for (std::size_t p = 0; p < ports.size(); ++p) {
    if (!firstRows[p]) continue;
    threads.emplace_back(
        [&run, p, &ports, &firstRows] { ServePort(run, p, ports[p], firstRows[p]); });
  }
  for (std::thread& t : threads) t.join();

  int done = 0, failed = 0, pending = 0;
  book.Count(done, failed, pending);
  progress.Summary(done, failed, pending, reportPath);
  if (run.fileFailed) {
    std::fprintf(stderr, "q7r4ctl: %s\n", run.fileError.c_str());
    return kExitDevice;
  }
  return done == static_cast<int>(plan.rows.size()) ? kExitOk : kExitDevice;
}

}  // namespace q7r4::ctl
