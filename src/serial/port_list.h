#pragma once

#include <memory>
#include <string>
#include <vector>

#include "types/port_entry.h"

namespace q7r4 {

// Where the ports come from: the system (QSerialPortInfo) or, when the
// environment variable Q7R4_PORTS is set, exactly the colon-separated device
// paths it lists. Abstract so that tests can hand in their own list.
class PortDiscovery {
 public:
  virtual ~PortDiscovery() = default;
  // The ports present, numbered COM1, COM2, ... in a stable order.
  virtual std::vector<PortEntry> Ports() = 0;
};

// The discovery the program uses: Q7R4_PORTS when set, else the system's.
std::unique_ptr<PortDiscovery> MakeDefaultPortDiscovery();

// The port list for the window: the entries of `discovery`, sorted as text
// without regard to case (COM10 before COM2). Each entry keeps its number:
// PortMap(entries) tells which device COM n stands for.
std::vector<PortEntry> EnumComPorts(PortDiscovery& discovery);

}  // namespace q7r4
