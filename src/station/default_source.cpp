#include "station/default_source.h"

#include <stdexcept>

namespace q7r4::station {

namespace {

class DefaultPlanSource : public PlanSource {
 public:
  OpenedPlan OpenPlanFile(const std::string&, const std::string&,
                          const std::vector<engine::PortRef>&) override {
    throw std::runtime_error("plan files are not available in this build");
  }
  OpenedPlan OpenLedger(const std::string&, const std::string&, const std::string&,
                        const std::vector<engine::PortRef>&) override {
    throw std::runtime_error("ledgers are not available in this build");
  }
  std::vector<std::string> LedgerPlans(const std::string&) override { return {}; }
  std::unique_ptr<engine::DeviceLink> OpenLink(const engine::PortRef& port) override {
    return engine::OpenSerialLink(port.device);
  }
};

}  // namespace

std::unique_ptr<PlanSource> MakeDefaultPlanSource() {
  return std::make_unique<DefaultPlanSource>();
}

}  // namespace q7r4::station
