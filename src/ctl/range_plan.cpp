/*
 * Builds a batch plan as CSV text: one row per device with consecutive serial numbers, optionally
 * consecutive MACs, and the same --set values in every row. MakeRangePlan checks the options and
 * builds the header, then runs each row through BuildConfigBlock, so a value a Write would refuse
 * is reported before any CSV is returned. RunPlan hands a Failure to Output::Fail; otherwise it
 * writes the CSV to a file, prints it, or wraps it in a JSON object.
 */
#include "ctl/range_plan.h"

#include <QJsonObject>
#include <cstdint>
#include <cstdio>

#include "ctl/commands.h"
#include "ctl/csv.h"
#include "ctl/plan.h"
#include "ctl/session.h"
#include "files/atomic_file.h"
#include "settings/settings_format.h"
#include "types/field_table.h"
#include "types/text_to_int.h"

namespace q7r4::ctl {
namespace {

// The largest 48-bit MAC, twelve F digits.
constexpr std::uint64_t kLastMac = 0xFFFFFFFFFFFFull;

Failure Usage(const std::string& message) {
  // Usage errors exit with kExitUsage; ownMessage is true, so text output puts the q7r4ctl prefix
  // before the message.
  return Failure{kExitUsage, message, true, {}, {}, {}, {}};
}

// The MAC as a number: 12 hex digits, or six pairs separated by colons.
std::optional<std::uint64_t> ParseMac(const std::string& text) {
  std::string digits;
  // Seventeen characters means colon form: positions 2, 5, 8, 11 and 14 (k % 3 == 2) must be
  // colons. Example: "00:11:22:33:44:AA" leaves "0011223344AA", the value 0x0011223344AA.
  if (text.size() == 17) {
    for (std::size_t k = 0; k < text.size(); ++k) {
      if (k % 3 == 2) {
        if (text[k] != ':') return std::nullopt;
      } else {
        digits += text[k];
      }
    }
  } else {
    digits = text;
  }
  // Any other length is taken as bare digits and must be exactly 12.
  if (digits.size() != 12) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    int v = -1;
    if (c >= '0' && c <= '9') v = c - '0';
    if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    if (v < 0) return std::nullopt;
    // Each hex digit shifts in four bits; upper and lower case are both accepted.
    value = value << 4 | static_cast<std::uint64_t>(v);
  }
  return value;
}

std::string MacText(std::uint64_t mac) {
  char text[16];
  // Pads to 12 uppercase hex digits without colons, e.g. 0x11223344AA gives "0011223344AA".
  std::snprintf(text, sizeof text, "%012llX", static_cast<unsigned long long>(mac));
  return text;
}

}  // namespace

std::variant<std::string, Failure> MakeRangePlan(const RangePlanOptions& options) {
  const FieldInfo& serialField = *FindFieldByControl("EditSerial");
  const FieldInfo& macField = *FindFieldByControl("EditMAC");
  // Each row gets its own serial and serials are 16-bit, so 65536 rows is the most a plan can
  // hold.
  if (options.count < 1 || options.count > 65536) {
    return Usage("--count " + std::to_string(options.count) +
                 ": a plan has 1 to 65536 rows (as many as there are serial numbers)");
  }
  // The serial number as the window's field takes it (decimal, or hex with $ or 0x).
  const std::int32_t first = TextToInt(options.serialFrom, -1);
  if (first < 0 || first > 65535) {
    return Usage("--serial-from " + QuotedInput(options.serialFrom) +
                 ": a whole number from 0 to 65535, e.g. 1234");
  }
  // Computed in long long. Example: --serial-from 65000 with --count 600 reaches 65599 and is
  // refused.
  const long long last = first + options.count - 1;
  if (last > 65535) {
    return Usage("--serial-from " + std::to_string(first) + " with --count " +
                 std::to_string(options.count) + " goes up to serial number " +
                 std::to_string(last) + ", past 65535");
  }
  std::optional<std::uint64_t> mac;
  if (options.macFrom) {
    mac = ParseMac(*options.macFrom);
    if (!mac) {
      return Usage("--mac-from " + QuotedInput(*options.macFrom) +
                   ": 12 hexadecimal digits, with or without colons, e.g. 0011223344AA");
    }
    // Same bound for MACs: the last row's MAC, the start plus count minus one, must not pass
    // FFFFFFFFFFFF.
    if (*mac + static_cast<std::uint64_t>(options.count - 1) > kLastMac) {
      return Usage("--mac-from " + MacText(*mac) + " with --count " +
                   std::to_string(options.count) + " goes past FFFFFFFFFFFF");
    }
  }

  // The --set columns, each checked as --set on write checks it.
  CsvRecord header{std::string(serialField.commandName)};
  if (mac) header.emplace_back(macField.commandName);
  FieldTexts base = FieldsOfSettingsLines(DefaultSettingsLines());
  base.EditPassword = "-";  // the plan's check is of its own columns
  std::vector<std::string> values;
  std::vector<const FieldInfo*> setFields;
  for (const std::string& item : options.sets) {
    // A failing item returns its error as a usage failure; otherwise the field named before '='
    // becomes a column.
    if (auto error = ApplySets({item}, base)) return Usage(*error);
    const FieldInfo* field = FindFieldByCommand(item.substr(0, item.find('=')));
    // A field may be a column only once; a clash with the serial or MAC column adds a note naming
    // the options that made that column.
    for (const std::string& taken : header) {
      if (taken == field->commandName) {
        return Usage("--set " + taken + ": the plan has that column already" +
                     (field == &serialField || field == &macField
                          ? std::string(" (from --serial-from / --mac-from)")
                          : std::string()));
      }
    }
    header.emplace_back(field->commandName);
    // The text after the first '=' is the cell value, repeated in every row.
    values.push_back(item.substr(item.find('=') + 1));
    setFields.push_back(field);
  }

  std::string csv = CsvLine(header);
  const LocalDateTime now{2026, 1, 1, 0, 0, 0};
  for (long long k = 0; k < options.count; ++k) {
    FieldTexts fields = base;
    // Cells follow the header order: serial, then MAC when given, then the --set values.
    CsvRecord row{std::to_string(first + k)};
    fields.EditSerial = row[0];
    if (mac) {
      row.push_back(MacText(*mac + static_cast<std::uint64_t>(k)));
      fields.EditMAC = row.back();
    }
    row.insert(row.end(), values.begin(), values.end());
    // Every row is checked as a Write would build it; the first refused serial, MAC or --set value
    // ends the plan.
    const BlockResult built = BuildConfigBlock(fields, true, now);
    if (const auto* failure = std::get_if<FieldFailure>(&built)) {
      const FieldInfo* field = FindFieldByControl(failure->field);
      bool set = false;
      for (const FieldInfo* f : setFields) set = set || f == field;
      PlanProblem problem = FieldProblem(*failure, fields);
      // A refused --set value is named by its option, as it is the same in every row; a refused
      // serial or MAC is named by its one-based row, e.g. "row 3, serial: ...".
      if (set) {
        problem.where = "--set " + problem.column;
      } else if (field == &serialField || field == &macField) {
        problem.row = static_cast<int>(k) + 1;
      } else {
        continue;  // a field the plan leaves to the settings file
      }
      // The Failure takes its field details from FieldFailureOf; its message is replaced by the
      // located one and marked as q7r4ctl's own.
      Failure f = FieldFailureOf(*failure, fields);
      f.ownMessage = true;
      f.message = set ? problem.where + ": " + QuotedInput(problem.value.value_or("")) + " - " +
                            failure->message
                      : "row " + std::to_string(problem.row) + ", " + problem.column + ": " +
                            QuotedInput(problem.value.value_or("")) + " - " + failure->message;
      return f;
    }
    csv += CsvLine(row);
  }
  return csv;
}

int RunPlan(const RangePlanOptions& options) {
  Output out(options.json);
  auto made = MakeRangePlan(options);
  if (auto* failure = std::get_if<Failure>(&made)) return out.Fail(*failure);
  const std::string& csv = std::get<std::string>(made);
  // With --output the CSV is written through AtomicWriteFile with mode 0644; any exception becomes
  // a usage failure carrying its text.
  if (options.output) {
    try {
      AtomicWriteFile(*options.output, csv, AtomicWriteOptions{0644, {}, {}});
    } catch (const std::exception& e) {
      return out.Fail(Usage(e.what()));
    }
  }
  // JSON gives the row count and either the output path or the CSV itself; text mode prints the
  // CSV only when no file was written, with no prefix and no added newline.
  if (options.json) {
    QJsonObject o;
    o["rows"] = static_cast<qint64>(options.count);
    if (options.output) {
      o["output"] = QString::fromStdString(*options.output);
    } else {
      o["csv"] = QString::fromStdString(csv);
    }
    out.Object(o);
  } else if (!options.output) {
    std::fwrite(csv.data(), 1, csv.size(), stdout);
    std::fflush(stdout);
  }
  return kExitOk;
}

}  // namespace q7r4::ctl
