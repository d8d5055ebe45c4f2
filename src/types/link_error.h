#pragma once

#include <string>

namespace q7r4 {

// Why the serial link's last operation failed, kept for the user: the boolean
// results of the link stay as they are, this only explains them.
struct LinkError {
  enum class Cause {
    None,              // the last operation succeeded
    BadPortNumber,     // not 1..4, or no device stands for that number
    NoSuchDevice,      // ENOENT / ENODEV / ENXIO at open
    PermissionDenied,  // EACCES / EPERM at open
    HeldByLock,        // another process holds the flock (EWOULDBLOCK)
    Busy,              // EBUSY: TIOCEXCL held by another program
    NotATerminal,      // the device is no terminal at all (/dev/urandom, a plain file)
    SettingFailed,     // opened, but a line setting was refused
    DeviceGone,        // hang-up during a transfer (adapter pulled out)
    Timeout,           // transfer ended by its time limit
    Other
  };
  Cause cause = Cause::None;
  int sysErrno = 0;           // errno of the failing call, 0 when none
  std::string systemMessage;  // strerror(sysErrno), or a short text
  std::string devicePath;     // the device the link tried to use
  std::string step;           // the call that failed, e.g. "open", "flock", "tcsetattr"
  long bytesMoved = 0;        // bytes the failing transfer moved before it ended
};

}  // namespace q7r4
