#pragma once

#include <memory>
#include <string>
#include <vector>

#include "station/plan_source.h"

namespace q7r4::station {

// Plan files with their reports, ledgers, and the serial ports by path.
std::unique_ptr<PlanSource> MakeDefaultPlanSource();

// The rows of a plan file with the field texts of `settingsFile` under
// them, checked as q7r4ctl batch checks them (port pins against the labels
// of `ports`). Throws std::runtime_error naming the first problem.
std::vector<engine::WorkRow> PlanRows(const std::string& planPath, const std::string& settingsFile,
                                      const std::vector<engine::PortRef>& ports);

}  // namespace q7r4::station
