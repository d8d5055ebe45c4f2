#pragma once

// What a batch checks before anything is sent, and the rows it hands the
// engine: ports that cannot be used, passwords that cannot be opened, the
// plan's rows with their complete field texts.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ctl/output.h"
#include "ctl/plan.h"
#include "ctl/session.h"
#include "engine/work_queue.h"

namespace q7r4::ctl {

// "COM1" of " COM1 ": spaces around the names of --ports are ignored.
std::string TrimPortName(const std::string& s);

// The ports of --ports: their names (spaces around them ignored), the
// port list when a COMn name needs it, and each one's device.
struct GivenPorts {
  std::vector<std::string> names;
  std::vector<PortEntry> entries;
  std::vector<engine::PortRef> ports;
};

// Resolves --ports; the refusal ("--ports: ...") for a COMn the list does
// not have or a device named twice.
std::variant<GivenPorts, std::string> ResolvePorts(const std::vector<std::string>& given);

// A failure that ends the command with the usage status.
Failure Usage(std::string message, std::string cause = {});

// A port that is missing, no character device, no serial port or busy, with
// the connection doctor's cause; nothing when it can be opened.
std::optional<Failure> CheckPort(const engine::PortRef& port);

// A protected password of the settings file that this account cannot open
// would be written empty, erasing the device's own, unless every row of the
// plan gives one: the refusal naming the field, its cause and the fix.
std::optional<Failure> RefuseUnopened(const BaseSettings& base, const Plan& plan,
                                      const std::string& settings);

// The plan's rows as work rows: complete field texts, the serial number each
// gives the device (none without a serial column), the MAC as the device
// gets it (12 hex digits, upper case) and the pin.
std::vector<engine::WorkRow> WorkRows(const Plan& plan, const FieldTexts& base, bool serialColumn,
                                      const LocalDateTime& now);

// A plan file and what it is checked against.
struct PlanFile {
  std::string path;
  std::string settings;  // the settings file the rows start from
  // The port names of the run, for the rows' pins; empty: any pin stands
  // (a ledger import, whose stations name their ports later).
  std::vector<std::string> ports;
  bool sameSerial = false;  // a plan without a serial column may run
  int portCount = 0;        // entries of the port list, for the settings file's selection
};

// A plan that passed every check: its settings, its rows and the work rows
// a station writes.
struct CheckedPlan {
  BaseSettings base;
  Plan plan;
  std::vector<engine::WorkRow> rows;
};

// Reads the settings and the plan and checks them as a batch does before
// anything is sent: the settings file, the plan's syntax and columns, every
// row through the field checks, repeated serial numbers and MACs, pins,
// passwords this account cannot open, and a plan of several rows without a
// serial column. The refusal when one fails.
std::variant<CheckedPlan, Failure> LoadPlanFile(const PlanFile& file);

}  // namespace q7r4::ctl
