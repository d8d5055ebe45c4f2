#include "ctl/batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "ctl/batch_screen.h"
#include "ctl/plan.h"
#include "ctl/session.h"
#include "engine/report_queue.h"
#include "serial/serial_port.h"
#include "types/field_table.h"

namespace q7r4::ctl {
namespace {

namespace fs = std::filesystem;

// A plan far larger than any production run is refused rather than read.
constexpr std::size_t kMaxPlanBytes = 16 * 1024 * 1024;

std::string Trim(const std::string& s) {
  const std::size_t a = s.find_first_not_of(" \t");
  return a == std::string::npos ? std::string() : s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

Failure Usage(std::string message, std::string cause = {}) {
  Failure f;
  f.exit = kExitUsage;
  f.message = std::move(message);
  f.cause = std::move(cause);
  return f;
}

// A port that is missing, no character device, no serial port or busy is
// refused before anything is sent, with the connection doctor's cause.
std::optional<Failure> CheckPort(const engine::PortRef& port) {
  const std::string named =
      "--ports: " + port.label + (port.label == port.device ? "" : " (" + port.device + ")");
  struct stat info {};
  if (::stat(port.device.c_str(), &info) != 0) {
    return Usage(named + ": " + std::strerror(errno), "q7r4ctl ports lists the ports present.");
  }
  if (!S_ISCHR(info.st_mode)) return Usage(named + " is not a character device");
  SerialPort serial;
  if (serial.Open(port.device)) return std::nullopt;
  const LinkError error = serial.LastError();
  serial.Close();
  return Usage(named + " cannot be used: " + error.systemMessage, engine::CauseOf(error));
}

// The work rows of the plan: complete field texts, planned serial numbers.
std::vector<engine::WorkRow> WorkRows(const Plan& plan, const FieldTexts& base, bool serialColumn,
                                      const LocalDateTime& now) {
  std::vector<engine::WorkRow> rows;
  for (const PlanRow& row : plan.rows) {
    engine::WorkRow w;
    w.row = row.number;
    w.fields = FieldsForRow(base, row);
    if (serialColumn && RowSets(row, &FieldTexts::EditSerial)) {
      const BlockResult built = BuildConfigBlock(w.fields, true, now);
      w.serial = SerialOfBlock(std::get<SealedBlock>(built).block);
    }
    if (RowSets(row, &FieldTexts::EditMAC)) w.mac = w.fields.EditMAC;
    w.pinnedPort = row.port;
    rows.push_back(std::move(w));
  }
  return rows;
}

// A password this account cannot open would be written empty, erasing the
// device's own, unless every row of the plan gives one.
std::optional<Failure> RefuseUnopened(const BaseSettings& base, const Plan& plan,
                                      const std::string& settings) {
  for (const UnopenedPassword& u : base.unopened) {
    if (std::all_of(plan.rows.begin(), plan.rows.end(),
                    [&](const PlanRow& r) { return RowSets(r, u.member); })) {
      continue;
    }
    const auto* field = std::find_if(kFieldTable.begin(), kFieldTable.end(),
                                     [&](const FieldInfo& i) { return i.member == u.member; });
    Failure f = Usage("the " + std::string(field->commandName) +
                      " of the settings file cannot be opened, and a Write would erase the "
                      "device's own; nothing was sent");
    f.field = std::string(field->commandName);
    f.cause = "Line " + std::to_string(u.line + 1) + " of \"" + settings +
              "\" holds a protected password, and the key that opens it is missing, untrusted "
              "or unreadable for this account. Set " +
              u.variable + ", or give a " + f.field + " column in the plan.";
    return f;
  }
  return std::nullopt;
}

// Hands every event on to the screen and lets the ports start one after
// another, each once it has taken its first row, so that the first round
// goes to the ports in the order they are listed.
class StartGate final : public engine::StationEvents {
 public:
  explicit StartGate(engine::StationEvents& to) : to_(to) {}
  void OnEvent(const engine::StationEvent& e) override {
    to_.OnEvent(e);
    const std::lock_guard lock(mutex_);
    seen_.insert(e.port.label);
    changed_.notify_all();
  }
  void WaitFor(const std::string& label) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(5), [&] { return seen_.count(label) != 0; });
  }

 private:
  engine::StationEvents& to_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> seen_;
};

}  // namespace

int RunBatch(const BatchOptions& options, const std::atomic<bool>& stop) {
  Output out(options.json);
  const auto usage = [&](std::string text, std::string cause = {}) {
    return out.Fail(Usage(std::move(text), std::move(cause)));
  };

  // The ports, named as the port list numbers them.
  std::vector<std::string> names;
  for (const std::string& p : options.ports) names.push_back(Trim(p));
  const bool needsList = std::any_of(names.begin(), names.end(), IsComName);
  const std::vector<PortEntry> entries = needsList ? PresentPorts() : std::vector<PortEntry>{};
  std::vector<engine::PortRef> ports;
  std::set<std::string> devices;
  for (const std::string& text : names) {
    auto resolved = ResolvePort(text, entries);
    if (const auto* error = std::get_if<std::string>(&resolved)) return usage("--ports: " + *error);
    const NamedPort& p = std::get<NamedPort>(resolved);
    std::error_code ec;
    const std::string key = fs::weakly_canonical(p.devicePath, ec).string();
    if (!devices.insert(ec ? p.devicePath : key).second) {
      return usage("--ports: " + text + " names a device given before");
    }
    ports.push_back({text, p.devicePath});
  }
  if (ports.empty() && options.release.empty()) return usage("--ports: no port given");

  // The settings and the plan, checked as a whole before anything is sent.
  auto loaded = LoadSettings(options.settings, static_cast<int>(entries.size()));
  if (const auto* error = std::get_if<std::string>(&loaded)) return usage(*error);
  const BaseSettings& base = std::get<BaseSettings>(loaded);
  for (const std::string& w : base.warnings) out.Warning(w);
  auto text = ReadSmallFile(options.plan, kMaxPlanBytes);
  if (text.index() == 1) return usage(std::get<1>(text));
  auto read = ReadPlan(std::get<0>(text));
  std::vector<PlanProblem> problems;
  if (auto* p = std::get_if<std::vector<PlanProblem>>(&read)) problems = std::move(*p);
  if (problems.empty()) {
    if (auto f = RefuseUnopened(base, std::get<Plan>(read), options.settings)) return out.Fail(*f);
  }
  const LocalDateTime now = LocalNow();
  if (problems.empty()) problems = CheckPlan(std::get<Plan>(read), base.fields, names, now);
  if (!problems.empty()) {
    Failure f = Usage("the plan \"" + options.plan + "\" is refused; nothing was sent:");
    for (const PlanProblem& p : problems) f.details.push_back(ProblemText(p));
    return out.Fail(f);
  }
  const Plan& plan = std::get<Plan>(read);
  const bool serialColumn = std::any_of(plan.columns.begin(), plan.columns.end(), [](auto& c) {
    const FieldInfo* f = FindFieldByCommand(c);
    return f != nullptr && f->member == &FieldTexts::EditSerial;
  });
  if (plan.rows.size() > 1 && !serialColumn && !options.sameSerial) {
    return usage("the plan sets no serial number, so every device would get " +
                 base.fields.EditSerial +
                 " from the settings file; add a serial column, or pass --same-serial to write "
                 "them all with one serial number");
  }
  // The report: never one of the inputs, one run at a time.
  const std::string reportPath = options.report.value_or(engine::DefaultReportPath(options.plan));
  for (const std::string& input : {options.plan, options.settings}) {
    std::error_code ec;
    if (fs::equivalent(reportPath, input, ec)) {
      std::string refusal = "--report " + reportPath;
      refusal += " is the file \"" + input + "\" itself";
      return usage(refusal);
    }
  }
  const bool resumed = fs::exists(fs::symlink_status(reportPath));
  std::unique_ptr<engine::ReportQueue> queue;
  try {
    queue = engine::ReportQueue::Open(reportPath, WorkRows(plan, base.fields, serialColumn, now),
                                      "q7r4ctl batch");
  } catch (const engine::QueueError& e) {
    return usage(e.what());
  }
  if (!options.release.empty()) {
    try {
      for (const engine::RowStatus& r : queue->Release(options.release)) {
        out.Warning("row " + std::to_string(r.row) + " was " + engine::RowStateText(r.state) +
                    (r.message.empty() ? "" : " (" + r.message + ")") + "; now pending");
      }
    } catch (const engine::QueueError& e) {
      return usage(e.what());
    }
    return kExitOk;
  }
  for (const engine::PortRef& port : ports) {
    if (std::optional<Failure> f = CheckPort(port)) return out.Fail(*f);
  }

  const ScreenMode mode = options.json              ? ScreenMode::Json
                          : ::isatty(STDOUT_FILENO) ? ScreenMode::Live
                                                    : ScreenMode::Plain;
  BatchScreen screen(out, mode, ports, queue->Count(), !options.quiet);
  StartGate gate(screen);
  engine::StationOptions stationOptions;
  stationOptions.wait = options.wait;
  stationOptions.probeInterval = std::chrono::milliseconds(options.probeMs);
  stationOptions.settleFirst = resumed;
  std::vector<std::unique_ptr<engine::Station>> stations;
  std::vector<std::thread> threads;
  for (const engine::PortRef& port : ports) {
    stations.push_back(std::make_unique<engine::Station>(port, engine::OpenSerialLink(port.device),
                                                         *queue, gate, stationOptions));
    threads.emplace_back([&station = *stations.back(), &stop] { station.Run(stop); });
    gate.WaitFor(port.label);
  }
  for (std::thread& t : threads) t.join();

  BatchEnd end;
  end.counts = queue->Count();
  end.inDoubt = queue->InDoubt();
  for (const auto& s : stations) {
    end.unrecorded.insert(end.unrecorded.end(), s->Unrecorded().begin(), s->Unrecorded().end());
  }
  end.report = reportPath;
  end.interrupted = stop;
  screen.Summary(end);
  return end.counts.done == end.counts.rows && end.unrecorded.empty() ? kExitOk : kExitDevice;
}

}  // namespace q7r4::ctl
