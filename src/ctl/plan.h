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
  PlanProblem() = default;
  PlanProblem(int r, std::string c, std::string m, std::optional<std::string> v = {},
              std::string h = {}, std::string w = {})
      : row(r),
        column(std::move(c)),
        message(std::move(m)),
        value(std::move(v)),
        hint(std::move(h)),
        where(std::move(w)) {}

  int row = 0;
  std::string column;
  std::string message;
  // The refused value as written (UTF-8), shown in quotes; none for a
  // password or a problem that is not one value's.
  std::optional<std::string> value;
  std::string hint;   // the field's form and an example, for a refused value
  std::string where;  // in place of "row N" / "header": "line 4", "settings file ..., line 8"
  bool operator==(const PlanProblem&) const = default;
};

// "row 3, serial: "4001 " - Error Serial!" and the hint on a line of its
// own; "row 2, column port: ...", "header, column "colour": ..."
std::string ProblemText(const PlanProblem& problem);

// `text` in double quotes, cut to about 80 characters (at a character
// boundary) with its length in bytes said when it is longer: messages never
// echo a huge input whole.
std::string QuotedInput(std::string_view text);

// "U+001B" for the first control character (U+0000 to U+001F, U+007F,
// U+0080 to U+009F) of the UTF-8 `text`, with its byte offset; nothing when
// it holds none.
std::optional<std::pair<std::string, std::size_t>> ControlCharacterIn(std::string_view text);

// Reads the plan's text: CSV syntax (cells separated by commas, or by
// semicolons or tabs when the header holds no comma but those), known and
// unrepeated column names (blanks around them trimmed), as many cells in
// each row as the header has, values kept exactly as written, no control
// characters, texts that Windows-1252 holds. Empty lines are skipped
// wherever they are; rows are numbered without them.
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
// name no port of `ports` (the --ports list as given). A value of the
// settings file (`settingsName`) that fails is named once, with its line,
// not once per row. Empty when the plan can run.
std::vector<PlanProblem> CheckPlan(const Plan& plan, const FieldTexts& base,
                                   const std::vector<std::string>& ports, const LocalDateTime& now,
                                   std::string_view settingsName = {});

// The refusal of a field check under q7r4ctl's name for the field: column
// the field's name, the window's message, the hint, and the value as typed
// (UTF-8; none for a password).
PlanProblem FieldProblem(const FieldFailure& failure, const FieldTexts& fields);

}  // namespace q7r4::ctl
