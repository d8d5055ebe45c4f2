#pragma once

// The batch report: one CSV line per plan row, "row,port,device,result,
// serial,time", replaced atomically after every device so that a second run
// with the same plan goes on where the first stopped.

#include <chrono>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace q7r4::ctl {

inline constexpr std::string_view kReportHeader = "row,port,device,result,serial,time";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kPending = "pending";

struct ReportLine {
  int row = 0;         // 1 for the first row under the plan's header
  std::string port;    // the port it went to, as given with --ports
  std::string device;  // that port's device path
  std::string result;  // "done", "pending" or the failure message
  std::string serial;  // the serial number the row gives (the device's, once verified)
  std::string time;    // UTC, "2026-12-15T10:30:00Z"; empty while pending
  bool operator==(const ReportLine&) const = default;
};

// The report's text: the header and one line per row, CR LF after each.
std::string ReportText(const std::vector<ReportLine>& lines);

// Reads a report written earlier; a text of one sentence when it is not one.
std::variant<std::vector<ReportLine>, std::string> ParseReport(std::string_view text);

// Beside the plan: "plans/line7.csv" gives "plans/line7.report.csv"; a name
// without ".csv" gets ".report.csv" added.
std::string DefaultReportPath(std::string_view planPath);

// "2026-12-15T10:30:00Z".
std::string UtcTimestamp(std::chrono::system_clock::time_point when);

}  // namespace q7r4::ctl
