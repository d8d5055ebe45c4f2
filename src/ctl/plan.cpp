/*
 * Turns CSV text into a Plan of per-row field values and checks it before any device is touched.
 * ReadPlan parses the CSV, matches header names to the field table through FindFieldByCommand and
 * converts each cell to Windows-1252, collecting every problem rather than stopping at the first.
 * CheckPlan then lays each row over the base fields with FieldsForRow, runs BuildConfigBlock on
 * the result and looks for serials and MACs repeated across rows. Problems come back as
 * PlanProblem values that ProblemText renders one per line.
 */
#include "ctl/plan.h"

#include <QString>
#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include "codepage/cp1252.h"
#include "ctl/csv.h"
#include "types/field_hints.h"

namespace q7r4::ctl {
namespace {

// Folds only ASCII A to Z; any other byte, including each byte of a UTF-8 sequence, must match
// exactly.
bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lx = (x >= 'A' && x <= 'Z') ? static_cast<char>(x - 'A' + 'a') : x;
           const auto ly = (y >= 'A' && y <= 'Z') ? static_cast<char>(y - 'A' + 'a') : y;
           return lx == ly;
         });
}

const FieldInfo* FieldOfControl(std::string_view controlName) {
  return FindFieldByControl(controlName);
}

// The first character of `utf8` that Windows-1252 cannot hold.
QString FirstForeignCharacter(const QString& text) {
  // Steps by character, not by UTF-16 unit: a high surrogate is taken with the unit after it, so a
  // character outside the BMP is tested and shown whole, and k then skips its second unit. Returns
  // empty when every character converts.
  for (qsizetype k = 0; k < text.size(); ++k) {
    qsizetype len = text.at(k).isHighSurrogate() && k + 1 < text.size() ? 2 : 1;
    const QString c = text.mid(k, len);
    if (!ToCp1252(c)) return c;
    k += len - 1;
  }
  return {};
}

}  // namespace

// Linear scan of kFieldTable; fields with no command name can never match, not even an empty name.
const FieldInfo* FindFieldByCommand(std::string_view name) {
  for (const FieldInfo& f : kFieldTable) {
    if (!f.commandName.empty() && EqualsIgnoringCase(f.commandName, name)) return &f;
  }
  return nullptr;
}

// Joins the command names in table order with ", ", skipping fields that have none.
std::string CommandNames() {
  std::string names;
  for (const FieldInfo& f : kFieldTable) {
    if (f.commandName.empty()) continue;
    if (!names.empty()) names += ", ";
    names += f.commandName;
  }
  return names;
}

std::string ProblemText(const PlanProblem& p) {
  // where, when set, replaces the row label; otherwise row 0 reads "header".
  std::string text = !p.where.empty() ? p.where
                     : p.row == 0     ? "header"
                                      : "row " + std::to_string(p.row);
  // With a value the column is named bare before the quoted input; without one it reads ", column
  // NAME". The hint goes on its own line, indented four spaces.
  if (p.value) {
    text += ", " + p.column + ": " + QuotedInput(*p.value) + " - " + p.message;
  } else {
    if (!p.column.empty()) text += ", column " + p.column;
    text += ": " + p.message;
  }
  if (!p.hint.empty()) text += "\n    " + p.hint;
  return text;
}

std::string QuotedInput(std::string_view text) {
  constexpr std::size_t kShown = 80;
  if (text.size() <= kShown) return "\"" + std::string(text) + "\"";
  // Example: a 100-byte text keeps its first 77 bytes, then "..." and " (100 bytes)". If byte 77
  // is a UTF-8 continuation byte (10xxxxxx), the cut moves back to the lead byte, so no character
  // is split.
  std::size_t cut = kShown - 3;
  // Not inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0u) == 0x80u) --cut;
  return "\"" + std::string(text.substr(0, cut)) + "...\" (" + std::to_string(text.size()) +
         " bytes)";
}

std::optional<std::pair<std::string, std::size_t>> ControlCharacterIn(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    // 0x100 is above any byte value and marks that no control character starts at this byte.
    unsigned code = 0x100;
    if (b < 0x20 || b == 0x7F) {
      code = b;
    } else if (b == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) code = next;
    }
    if (code == 0x100) continue;
    char name[8];
    // %04X pads to four hex digits, e.g. 0x1B gives "U+001B".
    std::snprintf(name, sizeof name, "U+%04X", code);
    return std::pair{std::string(name), i};
  }
  return std::nullopt;
}

namespace {

// Trims only spaces and tabs; an all-blank text becomes empty.
std::string Trimmed(const std::string& text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// An empty line parses as one record holding a single empty cell.
bool Blank(const CsvRecord& r) { return r.size() == 1 && r[0].empty(); }

}  // namespace

std::variant<Plan, std::vector<PlanProblem>> ReadPlan(std::string_view csvText) {
  const char separator = DetectSeparator(csvText);
  // Suffix added to syntax and cell-count messages when the detected separator is not a comma, so
  // the reader sees how the cells were split.
  const std::string separated =
      separator == ',' ? std::string()
                       : std::string(" (cells separated by ") + SeparatorName(separator) + ")";
  auto parsed = ParseCsv(csvText, separator);
  // A CSV syntax error ends reading at once, with a single problem placed by line and cell.
  if (const auto* e = std::get_if<CsvError>(&parsed)) {
    PlanProblem problem;
    problem.where = "line " + std::to_string(e->record);
    problem.message = "cell " + std::to_string(e->field) + ": " + e->message + separated;
    return std::vector<PlanProblem>{problem};
  }
  std::vector<CsvRecord>& all = std::get<std::vector<CsvRecord>>(parsed);
  // Empty lines are no rows, wherever they stand.
  std::vector<CsvRecord> records;
  for (CsvRecord& r : all) {
    if (!Blank(r)) records.push_back(std::move(r));
  }
  // A whole-plan problem: header row, no column.
  if (records.empty()) return std::vector<PlanProblem>{{0, "", "the plan is empty"}};

  std::vector<PlanProblem> problems;
  Plan plan;
  for (const std::string& name : records[0]) plan.columns.push_back(Trimmed(name));
  std::vector<const FieldInfo*> fields;
  int portColumn = -1;
  // fields gets one entry per column, nullptr for a column that is no field, so fields[k] stays
  // aligned with columns[k] in the row loop below.
  for (std::size_t k = 0; k < plan.columns.size(); ++k) {
    const std::string& name = plan.columns[k];
    if (const auto control = ControlCharacterIn(name)) {
      // The name is quoted only up to the control character, so the character itself is not
      // echoed.
      problems.push_back({0, QuotedInput(name.substr(0, control->second)),
                          "the column name holds the control character " + control->first +
                              " here; a column name is a field's name or port"});
      fields.push_back(nullptr);
      continue;
    }
    const FieldInfo* field = FindFieldByCommand(name);
    const bool isPort = EqualsIgnoringCase(name, kPortColumn);
    if (field == nullptr && !isPort) {
      // The separator note is added only when the header is a single column, as a header split on
      // the wrong separator would be.
      problems.push_back({0, name.empty() ? "(empty)" : QuotedInput(name),
                          "unknown column; the columns are " + CommandNames() + " and port" +
                              (plan.columns.size() == 1 ? separated : "")});
    }
    // Case-insensitive comparison with every earlier column; the later occurrence is reported
    // once.
    for (std::size_t j = 0; j < k; ++j) {
      if (EqualsIgnoringCase(plan.columns[j], name)) {
        problems.push_back({0, name, "the column appears twice"});
        break;
      }
    }
    // A second port column moves portColumn to it, alongside the duplicate problem.
    if (isPort) portColumn = static_cast<int>(k);
    fields.push_back(field);
  }
  if (records.size() == 1) problems.push_back({0, "", "the plan has no rows"});

  for (std::size_t r = 1; r < records.size(); ++r) {
    const CsvRecord& rec = records[r];
    const int number = static_cast<int>(r);
    // A row with the wrong cell count is reported, and none of its cells is checked.
    if (rec.size() != plan.columns.size()) {
      problems.push_back({number, "",
                          std::to_string(rec.size()) + " cells, but the header has " +
                              std::to_string(plan.columns.size()) + separated});
      continue;
    }
    PlanRow row;
    row.number = number;
    for (std::size_t k = 0; k < rec.size(); ++k) {
      // Applies to every cell, port included; the byte offset is shown one-based.
      if (const auto control = ControlCharacterIn(rec[k])) {
        problems.push_back({number, plan.columns[k],
                            "the control character " + control->first + " at byte " +
                                std::to_string(control->second + 1) +
                                " is refused; no one can type it in the window"});
        continue;
      }
      if (static_cast<int>(k) == portColumn) {
        row.port = rec[k];
        continue;
      }
      // An empty cell adds nothing, so the base value of that field stands; unknown columns were
      // already reported in the header.
      if (fields[k] == nullptr || rec[k].empty()) continue;
      const QString text = QString::fromUtf8(rec[k].data(), static_cast<qsizetype>(rec[k].size()));
      // Conversion goes from UTF-8 to QString to Windows-1252; on failure FirstForeignCharacter
      // finds which character to name.
      std::optional<std::string> bytes = ToCp1252(text);
      if (!bytes) {
        problems.push_back({number, plan.columns[k],
                            "the character \"" + FirstForeignCharacter(text).toStdString() +
                                "\" has no Windows-1252 byte"});
        continue;
      }
      row.values.emplace_back(fields[k], std::move(*bytes));
    }
    // Rows with problems are still added, but the plan is returned only when no problem was found.
    plan.rows.push_back(std::move(row));
  }
  if (!problems.empty()) return problems;
  return plan;
}

PlanProblem FieldProblem(const FieldFailure& failure, const FieldTexts& fields) {
  PlanProblem problem;
  // The column shown prefers the command name, then the window label, then the raw control name
  // when the table has no such field.
  const FieldInfo* field = FieldOfControl(failure.field);
  problem.column = field == nullptr             ? failure.field
                   : field->commandName.empty() ? std::string(field->label)
                                                : std::string(field->commandName);
  problem.message = failure.message;
  problem.hint = CommandFieldHint(failure.field);
  // Secret fields leave value unset, so ProblemText never echoes a password; other bytes are
  // turned back into UTF-8 for display.
  if (field != nullptr && !field->secret) {
    problem.value = FromCp1252(fields.*(field->member)).toStdString();
  }
  return problem;
}

FieldTexts FieldsForRow(const FieldTexts& base, const PlanRow& row) {
  FieldTexts f = base;
  // Assigns through member pointers; fields the row leaves out keep the base value.
  for (const auto& [field, value] : row.values) f.*(field->member) = value;
  return f;
}

bool RowSets(const PlanRow& row, std::string FieldTexts::*member) {
  // Compares member pointers; ReadPlan adds values only for nonempty cells, so this is true only
  // when the row's cell for that field held text.
  return std::any_of(row.values.begin(), row.values.end(),
                     [&](const auto& v) { return v.first->member == member; });
}

std::uint16_t SerialOfBlock(const ConfigBlock& block) {
  // Big-endian: bytes 0x0F 0xA1 at the Serial offset give 4001.
  return static_cast<std::uint16_t>((block[block_offset::Serial] << 8) |
                                    block[block_offset::Serial + 1]);
}

std::vector<PlanProblem> CheckPlan(const Plan& plan, const FieldTexts& base,
                                   const std::vector<std::string>& ports, const LocalDateTime& now,
                                   std::string_view settingsName) {
  std::vector<PlanProblem> problems;
  // Each map keeps the first row for a value; later rows with that value are flagged against it.
  std::map<std::uint16_t, int> serials;  // device value -> first row giving it
  std::map<std::string, int> macs;
  std::set<std::string> settingsNamed;  // fields of the settings file named already
  // Both lookups are dereferenced directly, so the field table must contain these control names.
  const std::string serialName(FindFieldByControl("EditSerial")->commandName);
  const std::string macName(FindFieldByControl("EditMAC")->commandName);
  const std::string settings = settingsName.empty()
                                   ? std::string("the settings file")
                                   : "the settings file \"" + std::string(settingsName) + "\"";
  for (const PlanRow& row : plan.rows) {
    // A pin must match an entry of the --ports list exactly, case included.
    if (!row.port.empty() && std::find(ports.begin(), ports.end(), row.port) == ports.end()) {
      problems.push_back({row.number, std::string(kPortColumn),
                          QuotedInput(row.port) + " is not one of the ports given with --ports"});
    }
    const FieldTexts fields = FieldsForRow(base, row);
    // Each row is built as its own Write would build it; a row that fails here skips the duplicate
    // checks below.
    const BlockResult built = BuildConfigBlock(fields, true, now);
    if (const auto* failure = std::get_if<FieldFailure>(&built)) {
      PlanProblem problem = FieldProblem(*failure, fields);
      const FieldInfo* field = FieldOfControl(failure->field);
      // When the row does not set the failing field, the value came from the base, so it is
      // reported against the settings file once per field; later rows failing on the same field
      // are dropped by the insert check.
      if (field != nullptr && !RowSets(row, field->member)) {
        // The settings file's value: named once, with its line.
        if (!settingsNamed.insert(failure->field).second) continue;
        // The message gives field->settingsLine plus one as the line number.
        problem.where = settings + ", line " + std::to_string(field->settingsLine + 1);
        problem.message += " (every row that leaves " + problem.column + " empty takes it)";
      } else {
        problem.row = row.number;
      }
      problems.push_back(std::move(problem));
      continue;
    }
    const ConfigBlock& block = std::get<SealedBlock>(built).block;
    // Duplicates are judged on the built block, so differently written serial texts that give the
    // same device value collide; only rows that set the serial take part.
    if (RowSets(row, &FieldTexts::EditSerial)) {
      const std::uint16_t serial = SerialOfBlock(block);
      const auto [it, fresh] = serials.emplace(serial, row.number);
      if (!fresh) {
        problems.push_back({row.number, serialName,
                            "serial number " + std::to_string(serial) + " is also in row " +
                                std::to_string(it->second)});
      }
    }
    if (RowSets(row, &FieldTexts::EditMAC)) {
      // The six MAC bytes of the block are the key, so MAC texts that differ only in form collide;
      // the message shows this row's text.
      const std::string mac(block.begin() + block_offset::Mac,
                            block.begin() + block_offset::Mac + 6);
      const auto [it, fresh] = macs.emplace(mac, row.number);
      if (!fresh) {
        problems.push_back(
            {row.number, macName,
             "MAC " + fields.EditMAC + " is also in row " + std::to_string(it->second)});
      }
    }
  }
  return problems;
}

}  // namespace q7r4::ctl
