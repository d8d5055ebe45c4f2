/*
 * Runs a batch whose rows come from a shared ledger. It resolves and checks the ports, then opens
 * a LedgerQueue for the plan and station. It starts one engine::Station per port on its own
 * thread, all drawing from that queue. After every thread joins, it flushes the queue and reads
 * the final counts for the summary and the exit status. LedgerEvents sits between the stations and
 * the BatchScreen: under a mutex it records which rows this run ended and which events went
 * unrecorded, then forwards each event to the screen.
 */
#include "ctl/ledger_batch.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ctl/batch_checks.h"
#include "ctl/batch_screen.h"
#include "ctl/ledger_commands.h"
#include "ctl/output.h"
#include "ctl/session.h"
#include "engine/device_link.h"
#include "engine/station.h"
#include "ledger/ledger_queue.h"

namespace q7r4::ctl {
namespace {

namespace fs = std::filesystem;
using engine::PortState;
using engine::StationEvent;

// The batch's own screen, and what this run's rows came to.
class LedgerEvents final : public engine::StationEvents {
 public:
  explicit LedgerEvents(BatchScreen& screen) : screen_(screen) {}

  // Called from every station thread. The screen is called after the lock is released, so this
  // mutex is never held while the screen works.
  void OnEvent(const StationEvent& e) override {
    {
      std::lock_guard lock(mutex_);
      // Events for row 0 are not counted as rows. A later end for the same row overwrites the
      // earlier one.
      if (e.row > 0 && (e.state == PortState::Done || e.state == PortState::Failed)) {
        ended_[e.row] = e.state == PortState::Done;
      }
      if (e.unrecorded) unrecorded_.push_back(e);
    }
    screen_.OnEvent(e);
  }

  // Rows this run ended: done, or not.
  std::map<int, bool> Ended() {
    std::lock_guard lock(mutex_);
    // Returns a copy, so the caller reads it without holding the lock.
    return ended_;
  }
  std::vector<StationEvent> Unrecorded() {
    std::lock_guard lock(mutex_);
    return unrecorded_;
  }

 private:
  BatchScreen& screen_;
  std::mutex mutex_;
  std::map<int, bool> ended_;
  std::vector<StationEvent> unrecorded_;
};

std::string HostName() {
  char name[256] = {};
  // Passing size-1 keeps the last byte zero, so a truncated name stays terminated. A failure or an
  // empty name gives "station".
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "station";
  return name;
}

}  // namespace

int RunLedgerBatch(const LedgerBatchOptions& options, const std::atomic<bool>& stop) {
  Output out(options.json);
  auto usage = [&](const std::string& text, std::vector<std::string> details = {}) {
    Failure f;
    f.message = text;
    f.details = std::move(details);
    return out.Fail(f);
  };
  auto resolved = ResolvePorts(options.ports);
  if (const auto* error = std::get_if<std::string>(&resolved)) return usage(*error);
  const std::vector<engine::PortRef>& ports = std::get<GivenPorts>(resolved).ports;
  // An empty list is refused before the ledger is opened.
  if (ports.empty()) return usage("--ports: no port given");

  ledger::QueueOptions queueOptions;
  queueOptions.plan = options.plan;
  queueOptions.station = options.station.empty() ? HostName() : options.station;
  queueOptions.ports = ports;
  std::unique_ptr<ledger::LedgerQueue> queue;
  try {
    // Ledger::Open and the queue may throw LedgerError. It is reported through usage with the
    // error's details.
    queue = std::make_unique<ledger::LedgerQueue>(
        ledger::Ledger::Open(LedgerTarget(options.ledger), ledger::Access::Write), queueOptions);
  } catch (const ledger::LedgerError& e) {
    return usage(e.what(), e.Details());
  }

  // After the station's ports are taken (a second process on one is named
  // as such), every port is checked before anything is sent.
  for (const engine::PortRef& port : ports) {
    if (std::optional<Failure> f = CheckPort(port)) return out.Fail(*f);
  }

  // JSON when asked for, a live screen when standard output is a terminal, plain lines when it is
  // piped.
  const ScreenMode mode = options.json              ? ScreenMode::Json
                          : ::isatty(STDOUT_FILENO) ? ScreenMode::Live
                                                    : ScreenMode::Plain;
  engine::QueueCounts start;
  try {
    // These opening counts seed the screen's totals.
    start = queue->Count();
  } catch (const engine::QueueError& e) {
    return usage(e.what());
  }
  BatchScreen screen(out, mode, ports, start, !options.quiet);
  LedgerEvents events(screen);
  engine::StationOptions stationOptions;
  stationOptions.wait = options.wait;
  stationOptions.probeInterval = std::chrono::milliseconds(options.probeMs);
  // Any start may follow a station killed mid-frame: a late reply is dropped.
  stationOptions.settleFirst = true;
  std::vector<std::unique_ptr<engine::Station>> stations;
  for (const engine::PortRef& p : ports) {
    stations.push_back(std::make_unique<engine::Station>(p, engine::OpenSerialLink(p.device),
                                                         *queue, events, stationOptions));
  }
  std::vector<std::thread> threads;
  // Each thread holds a reference to its Station's pointer in stations. That vector outlives the
  // threads because all are joined on the next line.
  for (auto& s : stations) threads.emplace_back([&s, &stop] { s->Run(stop); });
  for (std::thread& t : threads) t.join();

  // What the ledger holds now; a ledger down at the end counts nothing done.
  BatchEnd end;
  // counted turns false if the flush fails or the final counts throw. The summary then still
  // prints, and the warning below names the journal.
  bool counted = queue->Flush();
  try {
    end.counts = queue->CountNow();
    end.inDoubt = queue->InDoubt();
  } catch (const engine::QueueError&) {
    counted = false;
  }
  end.unrecorded = events.Unrecorded();
  end.report = "ledger " + queue->LedgerShown() + ", plan " + options.plan + ", station " +
               queueOptions.station;
  // Read after the joins, so it shows whether a stop came at any point during the run.
  end.interrupted = stop;
  screen.Summary(end);
  if (!counted) {
    out.Warning("the ledger cannot be read now; " + std::to_string(queue->Unrecorded()) +
                " device ends wait in the journal for the next start of this station");
  }
  const std::map<int, bool> ended = events.Ended();
  const bool allMine =
      std::all_of(ended.begin(), ended.end(), [](const auto& e) { return e.second; });
  // Any pending or in-doubt row, any failed row of this run, any unrecorded end, or a stop gives
  // the device status. Example: one Failed row makes allMine false and returns kExitDevice.
  const bool ok = counted && end.counts.pending == 0 && end.counts.inDoubt == 0 && allMine &&
                  end.unrecorded.empty() && !stop;
  return ok ? kExitOk : kExitDevice;
}

}  // namespace q7r4::ctl
