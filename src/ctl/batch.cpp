#include "ctl/batch.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include "ctl/batch_checks.h"
#include "ctl/batch_screen.h"
#include "ctl/plan.h"
#include "ctl/session.h"
#include "engine/report_queue.h"

namespace q7r4::ctl {
namespace {

namespace fs = std::filesystem;

// Hands every event on to the screen and lets the ports start one after
// another, each once it has taken its first row, so that the first round
// goes to the ports in the order they are listed. A device that could not
// be recorded halts every port.
class StartGate final : public engine::StationEvents {
 public:
  StartGate(engine::StationEvents& to, std::atomic<bool>& halt) : to_(to), halt_(halt) {}
  void OnEvent(const engine::StationEvent& e) override {
    to_.OnEvent(e);
    // A device written and not recorded: no port takes another row.
    if (e.unrecorded) halt_ = true;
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
  std::atomic<bool>& halt_;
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
  auto resolved = ResolvePorts(options.ports);
  if (const auto* error = std::get_if<std::string>(&resolved)) return usage(*error);
  const std::vector<std::string>& names = std::get<GivenPorts>(resolved).names;
  const std::vector<PortEntry>& entries = std::get<GivenPorts>(resolved).entries;
  const std::vector<engine::PortRef>& ports = std::get<GivenPorts>(resolved).ports;
  if (ports.empty() && options.release.empty()) return usage("--ports: no port given");

  // The settings and the plan, checked as a whole before anything is sent.
  auto loaded = LoadPlanFile({options.plan, options.settings, names, options.sameSerial,
                              static_cast<int>(entries.size())});
  if (const auto* refused = std::get_if<Failure>(&loaded)) return out.Fail(*refused);
  CheckedPlan& checked = std::get<CheckedPlan>(loaded);
  for (const std::string& w : checked.base.warnings) out.Warning(w);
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
    queue = engine::ReportQueue::Open(reportPath, std::move(checked.rows), "q7r4ctl batch");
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
  std::atomic<bool> done{false};
  // The stations stop on the user's word or on a device not recorded.
  std::atomic<bool> halt{false};
  StartGate gate(screen, halt);
  std::thread watch([&] {
    while (!halt && !done) {
      if (stop) halt = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  engine::StationOptions stationOptions;
  stationOptions.wait = options.wait;
  stationOptions.probeInterval = std::chrono::milliseconds(options.probeMs);
  stationOptions.settleFirst = resumed;
  std::vector<std::unique_ptr<engine::Station>> stations;
  std::vector<std::thread> threads;
  for (const engine::PortRef& port : ports) {
    stations.push_back(std::make_unique<engine::Station>(port, engine::OpenSerialLink(port.device),
                                                         *queue, gate, stationOptions));
    threads.emplace_back([&station = *stations.back(), &halt] { station.Run(halt); });
    gate.WaitFor(port.label);
  }
  for (std::thread& t : threads) t.join();
  done = true;
  watch.join();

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
