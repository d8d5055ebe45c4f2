#include "ctl/ledger_batch.h"

#include <unistd.h>

#include <QJsonObject>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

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

QString Q(const std::string& s) { return QString::fromStdString(s); }

// One line (or JSON object) per event, and what this run's rows came to.
class LedgerEvents final : public engine::StationEvents {
 public:
  explicit LedgerEvents(Output& out) : out_(out) {}

  void OnEvent(const StationEvent& e) override {
    {
      std::lock_guard lock(mutex_);
      if (e.row > 0 && (e.state == PortState::Done || e.state == PortState::Failed)) {
        ended_[e.row] = e.state == PortState::Done;
      }
      if (e.unrecorded) unrecorded_.push_back(e);
    }
    if (e.state == PortState::Waiting && e.row == 0) return;
    if (out_.Json()) {
      QJsonObject o;
      o["event"] = "port";
      o["port"] = Q(e.port.label);
      o["device"] = Q(e.port.device);
      o["state"] = engine::PortStateWord(e.state);
      o["time"] = Q(ledger::IsoTime(e.time));
      if (e.row > 0) o["row"] = e.row;
      if (e.serial) o["serial"] = *e.serial;
      if (e.device) {
        o["id"] = e.device->id;
        o["ver"] = e.device->ver;
      }
      if (!e.message.empty()) o["message"] = Q(e.message);
      if (!e.cause.empty()) o["cause"] = Q(e.cause);
      if (e.inDoubt) o["in_doubt"] = true;
      out_.Object(o);
      return;
    }
    std::string line = e.port.label + "  " + engine::PortStateWord(e.state);
    if (e.row > 0) line += "  row " + std::to_string(e.row);
    if (e.serial) line += "  serial " + std::to_string(*e.serial);
    if (!e.message.empty()) line += "  " + e.message;
    out_.Line(line);
  }

  // Rows this run ended: done, or not.
  std::map<int, bool> Ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  std::vector<StationEvent> Unrecorded() {
    std::lock_guard lock(mutex_);
    return unrecorded_;
  }

 private:
  Output& out_;
  std::mutex mutex_;
  std::map<int, bool> ended_;
  std::vector<StationEvent> unrecorded_;
};

std::string HostName() {
  char name[256] = {};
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
  const bool needsList = std::any_of(options.ports.begin(), options.ports.end(),
                                     [](const std::string& p) { return IsComName(p); });
  const std::vector<PortEntry> entries = needsList ? PresentPorts() : std::vector<PortEntry>{};
  std::vector<engine::PortRef> ports;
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
    ports.push_back({text, p.devicePath});
  }
  if (ports.empty()) return usage("--ports: no port given");

  ledger::QueueOptions queueOptions;
  queueOptions.plan = options.plan;
  queueOptions.station = options.station.empty() ? HostName() : options.station;
  queueOptions.ports = ports;
  std::unique_ptr<ledger::LedgerQueue> queue;
  try {
    queue = std::make_unique<ledger::LedgerQueue>(
        ledger::Ledger::Open(LedgerTarget(options.ledger), ledger::Access::Write), queueOptions);
  } catch (const ledger::LedgerError& e) {
    return usage(e.what(), e.Details());
  }

  LedgerEvents events(out);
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
  for (auto& s : stations) threads.emplace_back([&s, &stop] { s->Run(stop); });
  for (std::thread& t : threads) t.join();

  // What the ledger holds now; a ledger down at the end counts nothing done.
  engine::QueueCounts counts;
  bool counted = queue->Flush();
  try {
    counts = queue->Count();
  } catch (const engine::QueueError&) {
    counted = false;
  }
  const std::map<int, bool> ended = events.Ended();
  const bool allMine =
      std::all_of(ended.begin(), ended.end(), [](const auto& e) { return e.second; });
  const bool ok = counted && counts.pending == 0 && counts.inDoubt == 0 && allMine &&
                  events.Unrecorded().empty() && !stop;
  const std::vector<engine::RowStatus> doubts =
      counted ? queue->InDoubt() : std::vector<engine::RowStatus>{};
  if (out.Json()) {
    QJsonObject o;
    o["event"] = "end";
    o["time"] = Q(ledger::IsoTime(std::chrono::system_clock::now()));
    o["plan"] = Q(options.plan);
    o["station"] = Q(queueOptions.station);
    o["rows"] = counts.rows;
    o["done"] = counts.done;
    o["pending"] = counts.pending;
    o["claimed"] = counts.claimed;
    o["in_doubt"] = counts.inDoubt;
    o["written_here"] = static_cast<int>(ended.size());
    if (stop) o["interrupted"] = true;
    if (!counted) o["unrecorded"] = static_cast<int>(queue->Unrecorded());
    out.Object(o);
  } else {
    std::string line = std::to_string(counts.done) + " of " + std::to_string(counts.rows) +
                       " rows done, " + std::to_string(counts.inDoubt) + " in doubt, " +
                       std::to_string(counts.pending) + " pending, " +
                       std::to_string(counts.claimed) + " claimed; ledger " + queue->LedgerShown() +
                       ", plan " + options.plan + ", station " + queueOptions.station;
    if (stop) line += "; interrupted";
    out.Line(line);
    for (const engine::RowStatus& d : doubts) {
      out.Line("  row " + std::to_string(d.row) + " in doubt (" + d.station + " " + d.port.label +
               "): " + d.message);
    }
    if (!counted) {
      out.Warning("the ledger cannot be read now; " + std::to_string(queue->Unrecorded()) +
                  " device ends wait in the journal for the next start of this station");
    }
  }
  return ok ? kExitOk : kExitDevice;
}

}  // namespace q7r4::ctl
