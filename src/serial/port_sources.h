#pragma once

// The pieces of port discovery that need no Qt: the Q7R4_PORTS override and
// numbering by natural order of device name. The system's own list
// (QSerialPortInfo) lives in q7r4_ports.

#include <string>
#include <string_view>
#include <vector>

#include "serial/port_list.h"

namespace q7r4 {

// Ports named by a colon-separated list of device paths, the form of the
// environment variable Q7R4_PORTS: COM1 is the first path, and each entry
// text uses the path's last component, "COM1 (ttyUSB0)". Empty items are
// skipped.
class ListedPortDiscovery : public PortDiscovery {
 public:
  explicit ListedPortDiscovery(std::string_view colonSeparatedPaths);
  std::vector<PortEntry> Ports() override;

 private:
  std::vector<std::string> paths_;
};

// True when `a` comes before `b` in natural order: runs of digits compare by
// value, so ttyS2 comes before ttyS10. Ties fall back to plain byte order.
bool NaturalLess(std::string_view a, std::string_view b);

// Numbers the ports COM1, COM2, ... in natural order of their device name
// (the last component of devicePath) and fills in number and text.
void NumberPorts(std::vector<PortEntry>& entries);

// The text of an entry: "COM<n> (<device name>)".
std::string PortEntryText(int number, std::string_view devicePath);

// True for a ttyS placeholder the kernel makes without hardware behind it:
// its <sysTtyDir>/<name>/type reads 0. sysTtyDir is /sys/class/tty outside
// tests. Other names, and names without a type file, are not placeholders.
bool IsPlaceholderUart(std::string_view name, const std::string& sysTtyDir = "/sys/class/tty");

}  // namespace q7r4
