/*
 * Runs the ledger subcommands over ledger::Ledger. Each one opens the ledger named by --ledger or
 * Q7R4_LEDGER through OpenLedger, calls one Ledger method, and prints the result as text, CSV or
 * JSON through Output. LedgerError and DbError become usage refusals through Refuse. ExportRecord
 * and RowJson give a LedgerRow's CSV and JSON shapes, and LedgerCsv puts rows under the
 * kExportColumns header. Import checks the plan file the way batch does first, so a refused plan
 * never reaches the ledger.
 */
#include "ctl/ledger_commands.h"

#include <QJsonArray>
#include <QJsonObject>
#include <cstdlib>
#include <filesystem>
#include <map>

#include "ctl/batch_checks.h"
#include "ctl/csv.h"
#include "ctl/output.h"
#include "ctl/plan.h"
#include "ctl/session.h"
#include "exchange/config_block.h"
#include "ledger/ledger.h"

namespace q7r4::ctl {
namespace {

using ledger::Access;
using ledger::Ledger;
using ledger::LedgerError;
using ledger::LedgerRow;

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Every refusal here carries kExitUsage.
int Refuse(Output& out, const std::string& message, std::vector<std::string> details = {}) {
  Failure f;
  f.exit = kExitUsage;
  f.message = message;
  f.details = std::move(details);
  return out.Fail(f);
}

int Refuse(Output& out, const LedgerError& e) { return Refuse(out, e.what(), e.Details()); }

// On failure it returns null and stores the refusal's status in exit. Each caller returns that
// status when it gets null.
std::unique_ptr<Ledger> OpenLedger(Output& out, const std::string& given, Access access,
                                   int& exit) {
  try {
    return Ledger::Open(LedgerTarget(given), access);
  } catch (const LedgerError& e) {
    exit = Refuse(out, e);
    return nullptr;
  }
}

// The order must match kExportColumns. An absent number becomes an empty field, and so does row 0.
CsvRecord ExportRecord(const LedgerRow& r) {
  auto number = [](const std::optional<std::uint16_t>& n) {
    return n ? std::to_string(*n) : std::string();
  };
  return {r.plan,
          r.row ? std::to_string(r.row) : "",
          r.state,
          r.station,
          r.port,
          r.device,
          number(r.serial),
          r.mac,
          number(r.id),
          number(r.ver),
          r.result,
          std::to_string(r.attempts),
          r.time};
}

QJsonObject RowJson(const LedgerRow& r) {
  QJsonObject o;
  o["plan"] = Q(r.plan);
  o["row"] = r.row;
  o["state"] = Q(r.state);
  o["station"] = Q(r.station);
  o["port"] = Q(r.port);
  o["device"] = Q(r.device);
  // An absent serial, id or ver becomes JSON null rather than 0.
  o["serial"] = r.serial ? QJsonValue(*r.serial) : QJsonValue();
  o["mac"] = Q(r.mac);
  o["id"] = r.id ? QJsonValue(*r.id) : QJsonValue();
  o["ver"] = r.ver ? QJsonValue(*r.ver) : QJsonValue();
  o["result"] = Q(r.result);
  o["attempts"] = r.attempts;
  o["time"] = Q(r.time);
  return o;
}

}  // namespace

std::string LedgerCsv(const std::vector<ledger::LedgerRow>& rows) {
  CsvRecord header;
  for (const char* c : ledger::kExportColumns) header.emplace_back(c);
  std::string csv = CsvLine(header);
  for (const LedgerRow& r : rows) csv += CsvLine(ExportRecord(r));
  return csv;
}

// An empty --ledger counts as not given. An unset variable gives "".
std::string LedgerTarget(const std::string& given) {
  if (!given.empty()) return given;
  const char* env = std::getenv("Q7R4_LEDGER");
  return env != nullptr ? env : "";
}

int RunLedgerImport(const LedgerOptions& options) {
  Output out(options.json);
  // Checked exactly as a batch checks it; any pin may name a port, since
  // the stations name their ports when they start.
  auto loaded = LoadPlanFile({options.planFile, options.settings, {}, options.sameSerial, 0});
  // A plan refused by the checks ends the command with that Failure, and the ledger is not opened.
  if (const auto* refused = std::get_if<Failure>(&loaded)) return out.Fail(*refused);
  const CheckedPlan& checked = std::get<CheckedPlan>(loaded);
  std::vector<ledger::PlannedRow> rows;
  rows.reserve(checked.rows.size());
  for (const engine::WorkRow& w : checked.rows) {
    rows.push_back({w.row, w.fields, w.serial, w.mac, w.pinnedPort});
  }
  std::string name = options.name;
  if (name.empty()) {
    // The default name drops the directory and a lowercase ".csv": "/tmp/lot7.csv" becomes "lot7".
    // The size > 4 test keeps a file named just ".csv" whole.
    name = std::filesystem::path(options.planFile).filename().string();
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".csv") == 0) {
      name.resize(name.size() - 4);
    }
  }
  int exit = kExitOk;
  std::unique_ptr<Ledger> ledger = OpenLedger(out, options.ledger, Access::Create, exit);
  if (!ledger) return exit;
  try {
    // Import returns false when the plan name is already stored. That is still exit 0, with a
    // message saying nothing changed.
    const bool stored = ledger->Import(name, rows);
    const std::string said = stored ? "imported " + std::to_string(rows.size()) + " rows as " + name
                                    : "the plan " + name + " is already imported; nothing changed";
    if (out.Json()) {
      QJsonObject o;
      o["plan"] = Q(name);
      o["rows"] = static_cast<int>(rows.size());
      o["imported"] = stored;
      out.Object(o);
    } else {
      out.Line(said);
    }
  } catch (const LedgerError& e) {
    return Refuse(out, e);
  }
  return kExitOk;
}

int RunLedgerStatus(const LedgerOptions& options) {
  Output out(options.json);
  int exit = kExitOk;
  std::unique_ptr<Ledger> ledger = OpenLedger(out, options.ledger, Access::Read, exit);
  if (!ledger) return exit;
  std::vector<ledger::PlanStatus> plans;
  try {
    // An empty --plan asks for every plan.
    plans = ledger->Status(options.plan.empty() ? std::nullopt
                                                : std::optional<std::string>(options.plan));
  } catch (const LedgerError& e) {
    return Refuse(out, e);
  } catch (const ledger::DbError& e) {
    return Refuse(out, e.what());
  }
  if (out.Json()) {
    QJsonArray list;
    for (const ledger::PlanStatus& s : plans) {
      QJsonObject o;
      o["plan"] = Q(s.plan);
      o["rows"] = s.rows;
      o["pending"] = s.pending;
      o["claimed"] = s.claimed;
      o["in_doubt"] = s.inDoubt;
      o["done"] = s.done;
      o["done_last_hour"] = s.doneLastHour;
      QJsonArray claims;
      for (const ledger::Claim& c : s.claims) {
        QJsonObject claim;
        claim["row"] = c.row;
        claim["station"] = Q(c.station);
        claim["port"] = Q(c.port);
        claim["since"] = Q(c.since);
        claims.append(claim);
      }
      o["claims"] = claims;
      list.append(o);
    }
    QJsonObject all;
    all["plans"] = list;
    out.Object(all);
    return kExitOk;
  }
  // An empty ledger is a message, not a failure.
  if (plans.empty()) out.Line("the ledger " + ledger->Shown() + " holds no plans");
  const auto now = std::chrono::system_clock::now();
  for (const ledger::PlanStatus& s : plans) {
    out.Line(s.plan + ": " + std::to_string(s.rows) + " rows, " + std::to_string(s.pending) +
             " pending, " + std::to_string(s.claimed) + " claimed, " + std::to_string(s.inDoubt) +
             " in doubt, " + std::to_string(s.done) + " done; " + std::to_string(s.doneLastHour) +
             " done in the last hour");
    for (const ledger::Claim& c : s.claims) {
      std::tm tm{};
      std::string age;
      // The age is shown only when since parses as UTC in that form; timegm reads it as UTC.
      // duration_cast truncates, so a claim 90 s old shows "(1 min)".
      if (::strptime(c.since.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm) != nullptr) {
        const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(
                                 now - std::chrono::system_clock::from_time_t(::timegm(&tm)))
                                 .count();
        age = " (" + std::to_string(minutes) + " min)";
      }
      out.Line("  row " + std::to_string(c.row) + " claimed by " + c.station + " " + c.port +
               " since " + c.since + age);
    }
  }
  return kExitOk;
}

int RunLedgerExport(const LedgerOptions& options) {
  // Export has no --json. Errors go out as text, while the CSV goes to standard output.
  Output out(false);
  int exit = kExitOk;
  std::unique_ptr<Ledger> ledger = OpenLedger(out, options.ledger, Access::Read, exit);
  if (!ledger) return exit;
  std::vector<LedgerRow> rows;
  try {
    rows = ledger->Export(options.plan.empty() ? std::nullopt
                                               : std::optional<std::string>(options.plan));
  } catch (const LedgerError& e) {
    return Refuse(out, e);
  } catch (const ledger::DbError& e) {
    return Refuse(out, e.what());
  }
  // The header is written even when there are no rows.
  const std::string csv = LedgerCsv(rows);
  std::fwrite(csv.data(), 1, csv.size(), stdout);
  std::fflush(stdout);
  return kExitOk;
}

int RunLedgerFind(const LedgerOptions& options) {
  Output out(options.json);
  int exit = kExitOk;
  std::unique_ptr<Ledger> ledger = OpenLedger(out, options.ledger, Access::Read, exit);
  if (!ledger) return exit;
  std::vector<LedgerRow> rows;
  try {
    rows = ledger->Find(options.value);
  } catch (const ledger::DbError& e) {
    return Refuse(out, e.what());
  }
  if (out.Json()) {
    for (const LedgerRow& r : rows) out.Object(RowJson(r));
  } else if (!rows.empty()) {
    const std::string csv = LedgerCsv(rows);
    std::fwrite(csv.data(), 1, csv.size(), stdout);
    std::fflush(stdout);
  }
  // No match exits with the device status. In JSON mode nothing precedes the failure.
  if (rows.empty()) {
    Failure f;
    f.exit = kExitDevice;
    f.message = "no row of the ledger " + ledger->Shown() +
                " has the serial number, MAC or device id " + options.value;
    return out.Fail(f);
  }
  return kExitOk;
}

int RunLedgerRelease(const LedgerOptions& options) {
  Output out(options.json);
  // Counts the selectors given: --row 3 with --in-doubt gives 2 and is refused, and none gives 0.
  const int chosen = (options.rows.empty() ? 0 : 1) + (options.station.empty() ? 0 : 1) +
                     (options.inDoubt ? 1 : 0);
  if (chosen != 1) {
    return Refuse(out,
                  "ledger release: give exactly one of --row N[,N...], --station STATION "
                  "and --in-doubt");
  }
  int exit = kExitOk;
  std::unique_ptr<Ledger> ledger = OpenLedger(out, options.ledger, Access::Write, exit);
  if (!ledger) return exit;
  std::vector<LedgerRow> released;
  try {
    released = ledger->Release(
        options.plan, ledger::ReleaseChoice{options.rows, options.station, options.inDoubt});
  } catch (const LedgerError& e) {
    return Refuse(out, e);
  }
  for (const LedgerRow& r : released) {
    if (out.Json()) {
      QJsonObject o = RowJson(r);
      o["released"] = true;
      out.Object(o);
      continue;
    }
    out.Line("row " + std::to_string(r.row) + " released (was " + r.state + ", " + r.station + " " +
             r.port + (r.device.empty() ? "" : " " + r.device) +
             (r.result.empty() ? "" : ": " + r.result) + ")");
  }
  // In JSON mode an empty release prints nothing at all.
  if (released.empty() && !out.Json()) out.Line("no row to release");
  return kExitOk;
}

}  // namespace q7r4::ctl
