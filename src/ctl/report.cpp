/*
 * Converts between report lines and the report's CSV text, puts the report path beside its plan,
 * and formats timestamps in UTC. ReportText writes the header and then each line through CsvLine.
 * ParseReport checks the header by passing the first parsed record back through CsvLine, so both
 * directions use the same quoting.
 */
#include "ctl/report.h"

#include <ctime>

#include "ctl/csv.h"

namespace q7r4::ctl {

std::string ReportText(const std::vector<ReportLine>& lines) {
  std::string text(kReportHeader);
  text += "\r\n";
  for (const ReportLine& l : lines) {
    text += CsvLine({std::to_string(l.row), l.port, l.device, l.result, l.serial, l.time});
  }
  return text;
}

std::variant<std::vector<ReportLine>, std::string> ParseReport(std::string_view text) {
  auto parsed = ParseCsv(text);
  if (const auto* e = std::get_if<CsvError>(&parsed)) {
    return "line " + std::to_string(e->record) + ": " + e->message;
  }
  auto& records = std::get<std::vector<CsvRecord>>(parsed);
  // Records of a single empty field at the end, which trailing blank lines can produce, are
  // dropped before the header and field-count checks.
  while (!records.empty() && records.back().size() == 1 && records.back()[0].empty()) {
    records.pop_back();
  }
  if (records.empty() || CsvLine(records[0]) != std::string(kReportHeader) + "\r\n") {
    return "its first line is not \"" + std::string(kReportHeader) + "\"";
  }
  std::vector<ReportLine> lines;
  for (std::size_t r = 1; r < records.size(); ++r) {
    const CsvRecord& rec = records[r];
    if (rec.size() != 6) return "line " + std::to_string(r + 1) + " does not have 6 fields";
    ReportLine l;
    const std::string& row = rec[0];
    // A limit of 9 digits keeps std::stoi within int range: 999999999 fits, so the conversion
    // cannot throw here.
    if (row.empty() || row.size() > 9 || row.find_first_not_of("0123456789") != std::string::npos) {
      return "line " + std::to_string(r + 1) + " has no row number";
    }
    l.row = std::stoi(row);
    l.port = rec[1];
    l.device = rec[2];
    l.result = rec[3];
    l.serial = rec[4];
    l.time = rec[5];
    lines.push_back(std::move(l));
  }
  return lines;
}

std::string DefaultReportPath(std::string_view planPath) {
  std::string path(planPath);
  const std::size_t slash = path.rfind('/');
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  // The file name must have at least one character before ".csv": "plans/.csv" has nameStart 6 and
  // size 10, so the check for 11 fails and the result is "plans/.csv.report.csv".
  if (path.size() >= nameStart + 5 && path.compare(path.size() - 4, 4, ".csv") == 0) {
    path.resize(path.size() - 4);
  }
  return path + ".report.csv";
}

std::string UtcTimestamp(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // gmtime_r fills the caller's tm in UTC instead of returning a shared static buffer.
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

}  // namespace q7r4::ctl
