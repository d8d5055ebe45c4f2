#include "ctl/batch_checks.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "engine/device_link.h"
#include "serial/serial_port.h"
#include "types/field_table.h"

namespace q7r4::ctl {

std::string TrimPortName(const std::string& s) {
  const std::size_t a = s.find_first_not_of(" \t");
  return a == std::string::npos ? std::string() : s.substr(a, s.find_last_not_of(" \t") - a + 1);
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

}  // namespace q7r4::ctl
