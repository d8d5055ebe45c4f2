#pragma once

#include <memory>
#include <string>
#include <vector>

namespace q7r4 {

// One serial port present on the system, as the port list shows it.
struct PortEntry {
  std::string text;          // list entry, "COM<n> (<device name>)", e.g. "COM1 (ttyUSB0)"
  int number = 0;            // n of COM<n>
  std::string devicePath;    // e.g. "/dev/ttyUSB0"
  std::string description;   // what the system says of the device, may be empty
  std::string manufacturer;  // may be empty
  std::string serialNumber;  // may be empty
};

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
