#pragma once

#include <string>

#include "types/link_error.h"

namespace q7r4 {

// What the system tells about a serial device and the programs around it,
// gathered after a port failure to explain it to the user.
struct PortFacts {
  std::string groupName;         // group owning the device node, e.g. "dialout"
  bool userInGroup = false;      // the account database lists the user in that group
  bool sessionHasGroup = false;  // this process already carries the group
  std::string holderName;        // program that has the device open, when found
  int holderPid = 0;
  bool modemManagerRunning = false;
};

// Looks the facts up: the device node's group, the user's groups, and in
// `procRoot` (normally "/proc") which process holds `devicePath` open and
// whether ModemManager runs. Missing information is left empty.
PortFacts GatherPortFacts(const std::string& devicePath, const std::string& procRoot = "/proc");

// The cause of a port failure and its fix in plain words, for the tooltip of
// the first status line. Empty when `error` reports no failure.
std::string ConnectionAdvice(const LinkError& error, const PortFacts& facts);

}  // namespace q7r4
