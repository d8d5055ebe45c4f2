#pragma once

// A batch plan: a CSV file whose header names fields (server-ip, serial, ...)
// and an optional `port` column, one row per device. Reading it turns every
// cell into the field's Windows-1252 bytes; checking it runs every row
// through the same field checks as a Write, before anything is sent.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "exchange/config_block.h"
#include "types/field_table.h"
#include "types/field_texts.h"
#include "types/local_time.h"

namespace q7r4::ctl {

// The field that q7r4ctl calls `name` (case-insensitive: "Server-IP" is
// "server-ip"), or nullptr.
const FieldInfo* FindFieldByCommand(std::string_view name);

// The names --set and plans take, comma-separated, for messages.
std::string CommandNames();

inline constexpr std::string_view kPortColumn = "port";

struct PlanRow {
  int number = 0;  // 1 for the first row under the header
  // The row's values in Windows-1252 bytes; an empty cell is left out (the
  // settings file's value stands).
  std::vector<std::pair<const FieldInfo*, std::string>> values;
  std::string port;  // the row's port column, empty when not pinned
};

struct Plan {
  std::vector<std::string> columns;  // header names as written
  std::vector<PlanRow> rows;
};

// Why a plan is refused. row 0 is the header; column empty when the problem
// is not in one column.
struct PlanProblem {
  int row = 0;
  std::string column;
  std::string message;
  bool operator==(const PlanProblem&) const = default;
};

// "row 2, column mac: Error: bad MAC length!", "header, column colour: ..."
std::string ProblemText(const PlanProblem& problem);

// Reads the plan's text: CSV syntax, known and unrepeated column names, as
// many cells in each row as the header has, texts that Windows-1252 holds.
// Empty lines at the end are ignored; one in between is refused.
std::variant<Plan, std::vector<PlanProblem>> ReadPlan(std::string_view csvText);

// The base fields with the row's values in place.
FieldTexts FieldsForRow(const FieldTexts& base, const PlanRow& row);

// True when the row gives a value for the field.
bool RowSets(const PlanRow& row, std::string FieldTexts::*member);

// The serial number the device keeps after a Write of `block`.
std::uint16_t SerialOfBlock(const ConfigBlock& block);

// Checks the whole plan against the base fields: every row through the field
// checks of a Write (the first failing field of each row), serial numbers and
// MACs that two rows would give the same device value, and port pins that
// name no port of `ports` (the --ports list as given). Empty when the plan
// can run.
std::vector<PlanProblem> CheckPlan(const Plan& plan, const FieldTexts& base,
                                   const std::vector<std::string>& ports, const LocalDateTime& now);

}  // namespace q7r4::ctl
