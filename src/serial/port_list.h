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
// without regard to case (COM10 before COM2). Also makes these ports the ones
// OpenPort(n) opens (SetPortMap).
std::vector<PortEntry> EnumComPorts(PortDiscovery& discovery);

// COM n stands for devicePaths... of the entries: OpenPort(n) opens the
// device of the entry numbered n.
void SetPortMap(const std::vector<PortEntry>& entries);

}  // namespace q7r4
