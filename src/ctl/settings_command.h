#pragma once

// q7r4ctl settings show / set: the window's settings file without the
// window. `set` writes it exactly as the window does: the field checks
// first, then the 20 lines atomically, passwords protected, a new file with
// mode 0600.

#include <string>
#include <vector>

namespace q7r4::ctl {

struct SettingsOptions {
  std::string settings = "trovix1.ini";
  bool json = false;
  std::vector<std::string> sets;  // NAME=VALUE, and port=COMn
  bool promptPassword = false;    // --password: typed at a prompt without echo
  bool promptGprsPassword = false;
};

// Every field by its q7r4ctl name with its value; passwords as (set),
// (empty) or (cannot be opened: REASON); the selected port.
int RunSettingsShow(const SettingsOptions& options);

// Changes fields and writes the file; a missing file starts from the
// window's factory values. Passwords come from Q7R4_PASSWORD and
// Q7R4_GPRS_PASSWORD, or from the prompt, never from arguments.
int RunSettingsSet(const SettingsOptions& options);

}  // namespace q7r4::ctl
