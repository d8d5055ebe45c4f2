#pragma once

#include <string>

#include "types/link_error.h"

namespace q7r4 {

// What the system tells about a serial device and the programs around it,
// gathered after a port failure to explain it to the user.
struct PortFacts {
  std::string groupName;         // group owning the device node, e.g. "dialout"
  bool groupAdmitsUsers = true;  // the group may read and write the node and is not root's
  unsigned mode = 0;             // permission bits of the node, e.g. 0600
  bool userInGroup = false;      // the account database lists the user in that group
  bool sessionHasGroup = false;  // this process already carries the group
  std::string holderName;        // program holding the device, when found
  int holderPid = 0;
  bool holderHasLock = false;  // the holder owns the device's lock (not merely has it open)
  bool modemManagerRunning = false;
};

// Looks the facts up: the device node's owner, group and mode, the user's
// groups, and in `procRoot` (normally "/proc") who holds `devicePath`: the
// process owning a lock on it in <procRoot>/locks, failing that a process
// that has the device itself open; and whether ModemManager runs. Missing
// information is left empty. This process is never named as the holder.
PortFacts GatherPortFacts(const std::string& devicePath, const std::string& procRoot = "/proc");

// Who the advice speaks to: the window's steps ("pick another entry of the
// port list", "press Read again") or q7r4ctl's ("choose another port with
// --port", "run the command again").
enum class FrontEnd { Window, Ctl };

// The cause of a port failure and its fix in plain words, for the tooltip of
// the first status line and q7r4ctl. Empty when `error` reports no failure.
std::string ConnectionAdvice(const LinkError& error, const PortFacts& facts,
                             FrontEnd frontEnd = FrontEnd::Window);

// ConnectionAdvice with the facts of the live system gathered for the
// failing device.
std::string AdviceFor(const LinkError& error, FrontEnd frontEnd = FrontEnd::Window);

}  // namespace q7r4
