#pragma once

#include <string>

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

}  // namespace q7r4
