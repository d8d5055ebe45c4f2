#include "app/default_backend.h"

#include "doctor/connection_doctor.h"
#include "exchange/exchange.h"
#include "serial/port_list.h"
#include "serial/serial_link.h"
#include "settings/key_provider.h"
#include "settings/settings_store.h"
#include "types/field_table.h"

namespace q7r4 {
namespace {

class DefaultBackend : public WindowBackend {
 public:
  DefaultBackend() : settings_(MakeDefaultKeyProvider()), line_(link_) {}

  FieldTexts ReadSettingsFile() override { return settings_.ReadSettingsFile(); }

  std::vector<PortEntry> EnumComPorts() override {
    const std::unique_ptr<PortDiscovery> discovery = MakeDefaultPortDiscovery();
    std::vector<PortEntry> entries = q7r4::EnumComPorts(*discovery);
    // COM n of the list opens the device of the entry numbered n.
    link_.SetPortMap(PortMap(entries));
    return entries;
  }

  int SelectedPortIndex(int portCount) const override {
    return settings_.SelectedPortIndex(portCount);
  }

  std::vector<std::string> UnopenedPasswordFields() const override {
    std::vector<std::string> names;
    for (const FieldInfo& field : kFieldTable) {
      if (field.secret && settings_.PasswordUnopened(static_cast<std::size_t>(field.settingsLine)))
        names.emplace_back(field.controlName);
    }
    return names;
  }

  ExchangeOutcome ButtonWriteClick(const FieldTexts& fields, std::string_view selectedEntryText,
                                   bool writeMode, const LocalDateTime& now) override {
    ExchangeOutcome outcome =
        q7r4::ButtonWriteClick(fields, selectedEntryText, writeMode, now, settings_, line_);
    // Why the port failed, worked out now, while the situation still stands.
    if (outcome.reachedPort && outcome.linkError) outcome.advice = AdviceFor(*outcome.linkError);
    return outcome;
  }

 private:
  SettingsStore settings_;
  // The window's one port. At exit its exclusive flag is cleared by
  // InstallExclusiveReleaseOnExit, however the program ends.
  SerialLink link_;
  SerialLinkLine line_;
};

}  // namespace

std::unique_ptr<WindowBackend> MakeDefaultBackend() { return std::make_unique<DefaultBackend>(); }

}  // namespace q7r4
