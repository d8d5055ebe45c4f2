#pragma once

#include <memory>

#include "station/plan_source.h"

namespace q7r4::station {

// Plan files with their reports, ledgers, and the serial ports by path.
std::unique_ptr<PlanSource> MakeDefaultPlanSource();

}  // namespace q7r4::station
