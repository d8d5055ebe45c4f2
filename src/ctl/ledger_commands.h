#pragma once

// q7r4ctl ledger import|status|export|find|release: the shared ledger that
// several stations draw one plan's rows from (ledger/ledger.h).

#include <string>
#include <vector>

#include "ledger/ledger.h"

namespace q7r4::ctl {

// The rows as q7r4ctl ledger export writes them: CSV (RFC 4180), the header
// plan,row,state,station,port,device,serial,mac,id,ver,result,attempts,time.
std::string LedgerCsv(const std::vector<ledger::LedgerRow>& rows);

struct LedgerOptions {
  std::string ledger;  // --ledger, else Q7R4_LEDGER
  bool json = false;
  // import
  std::string planFile;
  std::string name;  // --name; default: the plan file's name without .csv
  std::string settings = "trovix1.ini";
  bool sameSerial = false;
  // status, export, release: --plan NAME (status and export: all plans when empty)
  std::string plan;
  // find
  std::string value;
  // release
  std::vector<int> rows;
  std::string station;
  bool inDoubt = false;
};

// LEDGER from --ledger, else from Q7R4_LEDGER, else empty.
std::string LedgerTarget(const std::string& given);

int RunLedgerImport(const LedgerOptions& options);
int RunLedgerStatus(const LedgerOptions& options);
int RunLedgerExport(const LedgerOptions& options);
int RunLedgerFind(const LedgerOptions& options);
int RunLedgerRelease(const LedgerOptions& options);

}  // namespace q7r4::ctl
