/*
 * Supplies the station's plans from one of two places. One is a plan file, checked as a batch run
 * checks it, with its report queue beside it; the other is a named plan in a ledger, drawn through
 * a LedgerQueue. Each opened plan carries a title and an exportCsv closure that reads the report
 * or ledger again when it is called, so an export includes rows written since opening. Serial
 * links are opened by the port's device path.
 */
#include "station/default_source.h"

#include <QDir>
#include <QFileInfo>
#include <stdexcept>
#include <variant>

#include "ctl/batch_checks.h"
#include "ctl/csv.h"
#include "ctl/ledger_commands.h"
#include "ctl/plan.h"
#include "ctl/session.h"
#include "engine/report_queue.h"
#include "exchange/config_block.h"
#include "ledger/ledger.h"
#include "ledger/ledger_queue.h"

namespace q7r4::station {

namespace {

// A report is read whole; one larger than this is refused, not read.
constexpr std::size_t kMaxReportBytes = 64 * 1024 * 1024;

// Keeps only the last path component, for titles and messages.
std::string FileName(const std::string& path) {
  return QFileInfo(QString::fromStdString(path)).fileName().toStdString();
}

}  // namespace

std::vector<engine::WorkRow> PlanRows(const std::string& planPath, const std::string& settingsFile,
                                      const std::vector<engine::PortRef>& ports) {
  // Checked as q7r4ctl batch checks it, before anything is sent.
  std::vector<std::string> labels;
  for (const engine::PortRef& port : ports) labels.push_back(port.label);
  auto loaded = ctl::LoadPlanFile({planPath, settingsFile, labels, false, 0});
  if (auto* refused = std::get_if<ctl::Failure>(&loaded)) {
    std::string message = refused->message;
    if (!refused->details.empty()) {
      // With three details this reads "the plan p.csv is refused: <first> (and 2 more)"; without
      // details the failure's own message stands.
      message = "the plan " + FileName(planPath) + " is refused: " + refused->details.front();
      if (refused->details.size() > 1) {
        message += " (and " + std::to_string(refused->details.size() - 1) + " more)";
      }
    }
    if (!refused->cause.empty()) message += " " + refused->cause;
    throw std::runtime_error(message);
  }
  // Only a CheckedPlan can remain here, because the Failure case has already thrown.
  return std::move(std::get<ctl::CheckedPlan>(loaded).rows);
}

namespace {

class DefaultPlanSource : public PlanSource {
 public:
  OpenedPlan OpenPlanFile(const std::string& planPath, const std::string& settingsFile,
                          const std::vector<engine::PortRef>& ports) override {
    std::vector<engine::WorkRow> rows = PlanRows(planPath, settingsFile, ports);
    const std::string report = engine::DefaultReportPath(planPath);
    OpenedPlan opened;
    opened.queue = engine::ReportQueue::Open(report, std::move(rows), "q7r4-station");
    opened.title = FileName(planPath) + ", report " + FileName(report);
    // The closure keeps its own copy of the report path and reads the file anew on each export, up
    // to 64 MiB; index 1 of the result carries the error text.
    opened.exportCsv = [report] {
      auto text = ctl::ReadSmallFile(report, kMaxReportBytes);
      if (text.index() == 1) throw std::runtime_error(std::get<1>(text));
      return std::get<0>(text);
    };
    return opened;
  }
  OpenedPlan OpenLedger(const std::string& target, const std::string& planName,
                        const std::string& stationName,
                        const std::vector<engine::PortRef>& ports) override {
    std::unique_ptr<ledger::Ledger> opened = ledger::Ledger::Open(target, ledger::Access::Write);
    // The plan is required before the ledger is moved into the queue, which then owns it.
    opened->RequirePlan(planName);
    OpenedPlan plan;
    plan.title = "plan " + planName + " in " + opened->Shown() + ", station " + stationName;
    ledger::QueueOptions options;
    options.plan = planName;
    options.station = stationName;
    options.ports = ports;
    plan.queue = std::make_shared<ledger::LedgerQueue>(std::move(opened), options);
    plan.ledger = true;
    // Each export opens the ledger again for reading, separately from the queue's writing handle.
    plan.exportCsv = [target, planName] {
      return ctl::LedgerCsv(ledger::Ledger::Open(target, ledger::Access::Read)->Export(planName));
    };
    return plan;
  }
  std::vector<std::string> LedgerPlans(const std::string& target) override {
    std::vector<std::string> names;
    // Only the plan names of the returned statuses are kept.
    for (const ledger::PlanStatus& plan :
         ledger::Ledger::Open(target, ledger::Access::Read)->Status(std::nullopt)) {
      names.push_back(plan.plan);
    }
    return names;
  }
  std::unique_ptr<engine::DeviceLink> OpenLink(const engine::PortRef& port) override {
    return engine::OpenSerialLink(port.device);
  }
};

}  // namespace

std::unique_ptr<PlanSource> MakeDefaultPlanSource() {
  return std::make_unique<DefaultPlanSource>();
}

}  // namespace q7r4::station
