#pragma once

// q7r4ctl plan: a plan of N rows numbered from a range (serial numbers S,
// S+1, ..., MACs counting up), each --set a column of one value, checked
// field by field before it is written.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ctl/output.h"

namespace q7r4::ctl {

struct RangePlanOptions {
  long long count = 0;
  std::string serialFrom;
  std::optional<std::string> macFrom;  // 12 hex digits, with or without colons
  std::vector<std::string> sets;       // NAME=VALUE, a column each
  std::optional<std::string> output;
  bool json = false;
};

// The plan's CSV text (CR LF lines), or why it is refused (exit 2).
std::variant<std::string, Failure> MakeRangePlan(const RangePlanOptions& options);

// Writes the plan to standard output, or atomically to --output.
int RunPlan(const RangePlanOptions& options);

}  // namespace q7r4::ctl
