// The system's serial ports, through QSerialPortInfo (Qt Core only).
#include <QSerialPortInfo>
#include <cstdlib>
#include <memory>

#include "serial/port_list.h"
#include "serial/port_sources.h"

namespace q7r4 {

namespace {

class SystemPortDiscovery : public PortDiscovery {
 public:
  std::vector<PortEntry> Ports() override {
    std::vector<PortEntry> entries;
    const QList<QSerialPortInfo> infos = QSerialPortInfo::availablePorts();
    for (const QSerialPortInfo& info : infos) {
      const std::string name = info.portName().toStdString();
      // Newer kernels can let the fixed ttyS slots without a UART through
      // Qt's own filter; the kernel marks those with type 0.
      if (IsPlaceholderUart(name)) continue;
      PortEntry e;
      e.devicePath = info.systemLocation().toStdString();
      e.description = info.description().toStdString();
      e.manufacturer = info.manufacturer().toStdString();
      e.serialNumber = info.serialNumber().toStdString();
      entries.push_back(std::move(e));
    }
    NumberPorts(entries);
    return entries;
  }
};

}  // namespace

std::unique_ptr<PortDiscovery> MakeDefaultPortDiscovery() {
  if (const char* listed = std::getenv("Q7R4_PORTS")) {
    return std::make_unique<ListedPortDiscovery>(listed);
  }
  return std::make_unique<SystemPortDiscovery>();
}

}  // namespace q7r4
