#include "ctl/plan.h"

#include <QString>
#include <algorithm>
#include <map>

#include "codepage/cp1252.h"
#include "ctl/csv.h"

namespace q7r4::ctl {
namespace {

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
  for (qsizetype k = 0; k < text.size(); ++k) {
    qsizetype len = text.at(k).isHighSurrogate() && k + 1 < text.size() ? 2 : 1;
    const QString c = text.mid(k, len);
    if (!ToCp1252(c)) return c;
    k += len - 1;
  }
  return {};
}

}  // namespace

const FieldInfo* FindFieldByCommand(std::string_view name) {
  for (const FieldInfo& f : kFieldTable) {
    if (!f.commandName.empty() && EqualsIgnoringCase(f.commandName, name)) return &f;
  }
  return nullptr;
}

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
  std::string text = p.row == 0 ? "header" : "row " + std::to_string(p.row);
  if (!p.column.empty()) text += ", column " + p.column;
  return text + ": " + p.message;
}

std::variant<Plan, std::vector<PlanProblem>> ReadPlan(std::string_view csvText) {
  auto parsed = ParseCsv(csvText);
  if (const auto* e = std::get_if<CsvError>(&parsed)) {
    return std::vector<PlanProblem>{
        {e->record - 1, "", "field " + std::to_string(e->field) + ": " + e->message}};
  }
  std::vector<CsvRecord>& records = std::get<std::vector<CsvRecord>>(parsed);
  // Empty lines at the end are no rows.
  auto blank = [](const CsvRecord& r) { return r.size() == 1 && r[0].empty(); };
  while (!records.empty() && blank(records.back())) records.pop_back();
  if (records.empty()) return std::vector<PlanProblem>{{0, "", "the plan is empty"}};

  std::vector<PlanProblem> problems;
  Plan plan;
  plan.columns = records[0];
  std::vector<const FieldInfo*> fields;
  int portColumn = -1;
  for (std::size_t k = 0; k < plan.columns.size(); ++k) {
    const std::string& name = plan.columns[k];
    const FieldInfo* field = FindFieldByCommand(name);
    const bool isPort = EqualsIgnoringCase(name, kPortColumn);
    if (field == nullptr && !isPort) {
      problems.push_back({0, name.empty() ? "(empty)" : name,
                          "unknown column; the columns are " + CommandNames() + " and port"});
    }
    for (std::size_t j = 0; j < k; ++j) {
      if (EqualsIgnoringCase(plan.columns[j], name)) {
        problems.push_back({0, name, "the column appears twice"});
        break;
      }
    }
    if (isPort) portColumn = static_cast<int>(k);
    fields.push_back(field);
  }
  if (records.size() == 1) problems.push_back({0, "", "the plan has no rows"});

  for (std::size_t r = 1; r < records.size(); ++r) {
    const CsvRecord& rec = records[r];
    const int number = static_cast<int>(r);
    if (blank(rec)) {
      problems.push_back({number, "", "empty row"});
      continue;
    }
    if (rec.size() != plan.columns.size()) {
      problems.push_back({number, "",
                          std::to_string(rec.size()) + " cells, but the header has " +
                              std::to_string(plan.columns.size())});
      continue;
    }
    PlanRow row;
    row.number = number;
    for (std::size_t k = 0; k < rec.size(); ++k) {
      if (static_cast<int>(k) == portColumn) {
        row.port = rec[k];
        continue;
      }
      if (fields[k] == nullptr || rec[k].empty()) continue;
      const QString text = QString::fromUtf8(rec[k].data(), static_cast<qsizetype>(rec[k].size()));
      std::optional<std::string> bytes = ToCp1252(text);
      if (!bytes) {
        problems.push_back({number, plan.columns[k],
                            "the character \"" + FirstForeignCharacter(text).toStdString() +
                                "\" has no Windows-1252 byte"});
        continue;
      }
      row.values.emplace_back(fields[k], std::move(*bytes));
    }
    plan.rows.push_back(std::move(row));
  }
  if (!problems.empty()) return problems;
  return plan;
}

FieldTexts FieldsForRow(const FieldTexts& base, const PlanRow& row) {
  FieldTexts f = base;
  for (const auto& [field, value] : row.values) f.*(field->member) = value;
  return f;
}

bool RowSets(const PlanRow& row, std::string FieldTexts::*member) {
  return std::any_of(row.values.begin(), row.values.end(),
                     [&](const auto& v) { return v.first->member == member; });
}

std::uint16_t SerialOfBlock(const ConfigBlock& block) {
  return static_cast<std::uint16_t>((block[block_offset::Serial] << 8) |
                                    block[block_offset::Serial + 1]);
}

std::vector<PlanProblem> CheckPlan(const Plan& plan, const FieldTexts& base,
                                   const std::vector<std::string>& ports,
                                   const LocalDateTime& now) {
  std::vector<PlanProblem> problems;
  std::map<std::uint16_t, int> serials;  // device value -> first row giving it
  std::map<std::string, int> macs;
  const std::string serialName(FindFieldByControl("EditSerial")->commandName);
  const std::string macName(FindFieldByControl("EditMAC")->commandName);
  for (const PlanRow& row : plan.rows) {
    if (!row.port.empty() && std::find(ports.begin(), ports.end(), row.port) == ports.end()) {
      problems.push_back({row.number, std::string(kPortColumn),
                          "\"" + row.port + "\" is not one of the ports given with --ports"});
    }
    const BlockResult built = BuildConfigBlock(FieldsForRow(base, row), true, now);
    if (const auto* failure = std::get_if<FieldFailure>(&built)) {
      const FieldInfo* field = FieldOfControl(failure->field);
      std::string column = field != nullptr ? std::string(field->commandName) : failure->field;
      std::string message = failure->message;
      if (field != nullptr && !RowSets(row, field->member))
        message += " (the settings file's value)";
      problems.push_back({row.number, column, message});
      continue;
    }
    const ConfigBlock& block = std::get<SealedBlock>(built).block;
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
      const std::string mac(block.begin() + block_offset::Mac,
                            block.begin() + block_offset::Mac + 6);
      const auto [it, fresh] = macs.emplace(mac, row.number);
      if (!fresh) {
        problems.push_back({row.number, macName,
                            "MAC " + FieldsForRow(base, row).EditMAC + " is also in row " +
                                std::to_string(it->second)});
      }
    }
  }
  return problems;
}

}  // namespace q7r4::ctl
