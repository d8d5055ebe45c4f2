#pragma once

// q7r4ctl batch: a plan of devices written through several ports at once,
// with a report that a second run resumes from.

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "ctl/plan.h"
#include "ctl/report.h"

namespace q7r4::ctl {

struct BatchOptions {
  std::string plan;
  std::vector<std::string> ports;  // as given with --ports
  std::string settings = "trovix1.ini";
  std::optional<std::string> report;
  bool wait = false;
  bool json = false;
  // Time between two probes of a port while a station waits for the device
  // to go away and the next one to answer.
  int probeMs = 300;
};

// Runs the batch; set `stop` (Ctrl-C) to end it at the next device boundary
// with the report consistent.
int RunBatch(const BatchOptions& options, const std::atomic<bool>& stop);

// The report a run starts from: the lines of `previous` when they belong to
// `plan` (one per row, in order, and the serial number of every row that sets
// one), else fresh lines; error text when `previous` is another plan's. A
// report of the first K rows of a plan of K+M rows is that plan's, with the
// M rows appended as pending.
// `plannedSerials`: the serial each row gives, empty for rows that set none.
std::variant<std::vector<ReportLine>, std::string> StartingReport(
    const std::optional<std::vector<ReportLine>>& previous,
    const std::vector<std::string>& plannedSerials);

}  // namespace q7r4::ctl
