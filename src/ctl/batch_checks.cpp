/*
 * Checks a batch before anything is sent to a device and turns the plan into the engine's work
 * rows. ResolvePorts trims the --ports names, resolves each one to a device and refuses two names
 * for one device; CheckPort then tests each device with stat and by opening it. LoadPlanFile loads
 * the settings, reads the plan under a size limit and runs RefuseUnopened before the row checks.
 * It refuses a plan of several rows without a serial column unless sameSerial is set, then builds
 * the rows with WorkRows, using one local time for both the checks and the rows. Every refusal is
 * a Failure made by Usage, so it ends the command with the usage status.
 */
#include "ctl/batch_checks.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "engine/device_link.h"
#include "serial/serial_port.h"
#include "types/field_table.h"

namespace q7r4::ctl {
namespace {

// The MAC a block gives the device: 12 hex digits, upper case.
std::string MacDigits(const ConfigBlock& block) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string mac;
  // Each of the 6 bytes at block_offset::Mac becomes two digits, high nibble first, so a byte 0x0A
  // gives "0A".
  for (std::size_t k = 0; k < 6; ++k) {
    const std::uint8_t b = block[block_offset::Mac + k];
    mac += kDigits[b >> 4];
    mac += kDigits[b & 15];
  }
  return mac;
}

}  // namespace

// A name made only of spaces and tabs gives an empty string; " COM1\t" gives "COM1". When a
// non-blank is found, find_last_not_of also finds one, so the length never underflows.
std::string TrimPortName(const std::string& s) {
  const std::size_t a = s.find_first_not_of(" \t");
  return a == std::string::npos ? std::string() : s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

std::variant<GivenPorts, std::string> ResolvePorts(const std::vector<std::string>& given) {
  GivenPorts out;
  for (const std::string& p : given) out.names.push_back(TrimPortName(p));
  // The port list is read once, and only when at least one name is a COMn name; a device path
  // resolves without it.
  if (std::any_of(out.names.begin(), out.names.end(), IsComName)) out.entries = PresentPorts();
  std::set<std::string> devices;
  for (const std::string& text : out.names) {
    auto resolved = ResolvePort(text, out.entries);
    if (const auto* error = std::get_if<std::string>(&resolved)) return "--ports: " + *error;
    const NamedPort& p = std::get<NamedPort>(resolved);
    std::error_code ec;
    // The canonical path is the key, so a symlink and its target count as one device; when
    // canonicalising fails, the raw path is used instead.
    const std::string key = std::filesystem::weakly_canonical(p.devicePath, ec).string();
    if (!devices.insert(ec ? p.devicePath : key).second) {
      return "--ports: " + text + " names a device given before";
    }
    out.ports.push_back({text, p.devicePath});
  }
  return out;
}

Failure Usage(std::string message, std::string cause) {
  Failure f;
  f.exit = kExitUsage;
  f.message = std::move(message);
  f.cause = std::move(cause);
  return f;
}

std::optional<Failure> CheckPort(const engine::PortRef& port) {
  const std::string named =
      "--ports: " + port.label + (port.label == port.device ? "" : " (" + port.device + ")");
  // A stat failure reports errno's text; a path that exists but is no character device is refused
  // before any open is tried.
  struct stat info {};
  if (::stat(port.device.c_str(), &info) != 0) {
    return Usage(named + ": " + std::strerror(errno), "q7r4ctl ports lists the ports present.");
  }
  if (!S_ISCHR(info.st_mode)) return Usage(named + " is not a character device");
  SerialPort serial;
  if (serial.Open(port.device)) return std::nullopt;
  // The error is taken before Close, and its cause text comes from the engine's CauseOf.
  const LinkError error = serial.LastError();
  serial.Close();
  return Usage(named + " cannot be used: " + error.systemMessage, engine::CauseOf(error));
}

// For each row, a block is built from the row's complete fields only to read back the serial
// number or the MAC it gives, and only when the row sets that field. std::get assumes the block
// builds; LoadPlanFile calls this only after CheckPlan found no problem, with the same `now`.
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
    if (RowSets(row, &FieldTexts::EditMAC)) {
      const BlockResult built = BuildConfigBlock(w.fields, true, now);
      w.mac = MacDigits(std::get<SealedBlock>(built).block);
    }
    w.pinnedPort = row.port;
    rows.push_back(std::move(w));
  }
  return rows;
}

std::variant<CheckedPlan, Failure> LoadPlanFile(const PlanFile& file) {
  // A plan far larger than any production run is refused rather than read.
  constexpr std::size_t kMaxPlanBytes = 16 * 1024 * 1024;
  // The settings come first, because the plan's rows start from their fields; the port count lets
  // the settings file's port selection be checked.
  auto loaded = LoadSettings(file.settings, file.portCount);
  if (const auto* error = std::get_if<std::string>(&loaded)) return Usage(*error);
  CheckedPlan checked;
  checked.base = std::move(std::get<BaseSettings>(loaded));
  auto text = ReadSmallFile(file.path, kMaxPlanBytes);
  // Alternative 1 is the error text of the read.
  if (text.index() == 1) return Usage(std::get<1>(text));
  auto read = ReadPlan(std::get<0>(text));
  std::vector<PlanProblem> problems;
  // ReadPlan gives either a Plan or its syntax problems; when problems are set, std::get<Plan>
  // below is never reached.
  if (auto* p = std::get_if<std::vector<PlanProblem>>(&read)) problems = std::move(*p);
  if (problems.empty()) {
    if (auto f = RefuseUnopened(checked.base, std::get<Plan>(read), file.settings)) return *f;
  }
  const LocalDateTime now = LocalNow();
  if (problems.empty()) {
    // Pins are checked against the run's --ports names; with none given, each row's own pin is
    // accepted as a known name, so any pin stands.
    std::vector<std::string> pins = file.ports;
    if (pins.empty()) {
      for (const PlanRow& row : std::get<Plan>(read).rows) {
        if (!row.port.empty()) pins.push_back(row.port);
      }
    }
    problems = CheckPlan(std::get<Plan>(read), checked.base.fields, pins, now, file.settings);
  }
  if (!problems.empty()) {
    Failure f = Usage("the plan \"" + file.path + "\" is refused; nothing was sent:");
    for (const PlanProblem& p : problems) f.details.push_back(ProblemText(p));
    return f;
  }
  checked.plan = std::move(std::get<Plan>(read));
  const Plan& plan = checked.plan;
  const bool serialColumn = std::any_of(plan.columns.begin(), plan.columns.end(), [](auto& c) {
    const FieldInfo* f = FindFieldByCommand(c);
    return f != nullptr && f->member == &FieldTexts::EditSerial;
  });
  // A single-row plan may run without a serial column, because no serial number can repeat.
  if (plan.rows.size() > 1 && !serialColumn && !file.sameSerial) {
    return Usage("the plan sets no serial number, so every device would get " +
                 checked.base.fields.EditSerial +
                 " from the settings file; add a serial column, or pass --same-serial to write "
                 "them all with one serial number");
  }
  checked.rows = WorkRows(plan, checked.base.fields, serialColumn, now);
  return checked;
}

std::optional<Failure> RefuseUnopened(const BaseSettings& base, const Plan& plan,
                                      const std::string& settings) {
  // A password that cannot be opened is harmless when every row sets that field itself. With a
  // plan of zero rows, all_of is true, so nothing is refused. Otherwise the first uncovered
  // password gives the refusal.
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
    // u.line is counted from zero, so it is shown plus one.
    f.cause = "Line " + std::to_string(u.line + 1) + " of \"" + settings +
              "\" holds a protected password, and the key that opens it is missing, untrusted "
              "or unreadable for this account. Set " +
              u.variable + ", or give a " + f.field + " column in the plan.";
    return f;
  }
  return std::nullopt;
}

}  // namespace q7r4::ctl
