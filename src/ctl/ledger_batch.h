#pragma once

// q7r4ctl batch --ledger LEDGER --plan NAME: the station engine over the
// ledger's rows, one Station per port, no report file.

#include <atomic>
#include <string>
#include <vector>

namespace q7r4::ctl {

struct LedgerBatchOptions {
  std::string ledger;  // --ledger, else Q7R4_LEDGER
  std::string plan;    // --plan NAME
  std::vector<std::string> ports;
  std::string station;  // --station; default: the host name
  bool wait = false;
  bool json = false;
  bool quiet = false;  // no bell on a terminal
  int probeMs = 300;
};

// Exit 0 when no row of the plan is pending or in doubt and every row this
// run claimed is done; 1 otherwise; 2 for usage, a refused ledger or plan,
// or a station name and port that another process runs.
int RunLedgerBatch(const LedgerBatchOptions& options, const std::atomic<bool>& stop);

}  // namespace q7r4::ctl
