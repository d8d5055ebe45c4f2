#pragma once

// q7r4ctl batch: a plan of devices written through several ports at once,
// each port a Station of the engine over the report-file queue, which a
// second run resumes from.

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace q7r4::ctl {

struct BatchOptions {
  std::string plan;
  std::vector<std::string> ports;  // as given with --ports (spaces around names ignored)
  std::string settings = "trovix1.ini";
  std::optional<std::string> report;
  bool wait = false;
  bool json = false;
  bool quiet = false;  // no bell on a terminal
  // Write every device with the one serial number of the settings file
  // when the plan has no serial column.
  bool sameSerial = false;
  // The operator's word that no device holds these rows (in flight or in
  // doubt): they become pending, and nothing else happens.
  std::vector<int> release;
  // Time between two probes of a port while a station waits for the device
  // to go away and the next one to answer.
  int probeMs = 300;
};

// Runs the batch; set `stop` (Ctrl-C, SIGTERM, SIGHUP) to end it at the next
// device boundary with the report consistent.
int RunBatch(const BatchOptions& options, const std::atomic<bool>& stop);

}  // namespace q7r4::ctl
