#pragma once

// Where the station's rows come from, as the window sees it: a plan file
// with its report beside it, or a plan of a ledger; and how a port's device
// line is opened. The program wires these to the engine and the ledger;
// every call may block (a ledger across the network) and is made off the
// window's thread.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/device_link.h"
#include "engine/work_queue.h"

namespace q7r4::station {

// An opened plan: its queue, held for as long as the window shows it.
struct OpenedPlan {
  std::shared_ptr<engine::WorkQueue> queue;
  std::string title;  // "line7.csv, report line7.report.csv", "plan line7 in ledger.db"
  bool ledger = false;
  // The plan's state as CSV: the report file's columns, or the ledger
  // export's. Throws what the queue throws.
  std::function<std::string()> exportCsv;
};

class PlanSource {
 public:
  virtual ~PlanSource() = default;
  // PLAN.csv with the field texts of `settingsFile` under its rows and its
  // report beside it, for `ports`. Throws std::exception naming what is
  // wrong.
  virtual OpenedPlan OpenPlanFile(const std::string& planPath, const std::string& settingsFile,
                                  const std::vector<engine::PortRef>& ports) = 0;
  // A plan of a ledger (a SQLite file or a PostgreSQL URI), drawn from as
  // `stationName` on `ports`.
  virtual OpenedPlan OpenLedger(const std::string& ledger, const std::string& planName,
                                const std::string& stationName,
                                const std::vector<engine::PortRef>& ports) = 0;
  // The plans a ledger holds.
  virtual std::vector<std::string> LedgerPlans(const std::string& ledger) = 0;
  // The device line of a port.
  virtual std::unique_ptr<engine::DeviceLink> OpenLink(const engine::PortRef& port) = 0;
};

}  // namespace q7r4::station
