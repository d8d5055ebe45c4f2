#pragma once

// What every q7r4ctl command starts from: the base field texts from a
// settings file (read, never written), the passwords from the environment,
// the ports present and the one a command names, and the local time.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "types/field_texts.h"
#include "types/local_time.h"
#include "types/port_entry.h"

namespace q7r4::ctl {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitDevice = 1;  // a device or link failure, or rows not done
inline constexpr int kExitUsage = 2;   // bad arguments, settings file, field or plan

// A protected password of the settings file that this account cannot open
// and no environment variable gives: its field is empty, and a Write of it
// would erase the device's password.
struct UnopenedPassword {
  std::string FieldTexts::*member = nullptr;
  std::size_t line = 0;  // its line of the settings file, from 0
  std::string variable;  // the environment variable that would give it
  std::string why;       // the line, the key file's fault and the fix, in words
};

struct BaseSettings {
  FieldTexts fields;
  int selectedIndex = -1;  // the port list entry the file selects, -1 for none
  std::vector<std::string> warnings;
  std::vector<UnopenedPassword> unopened;
};

// Reads the settings file at `path` as the window does, without ever writing
// it: the file must exist and be a regular, readable file of sensible size.
// The passwords come from Q7R4_PASSWORD and Q7R4_GPRS_PASSWORD when they are
// set, else from the file. `portCount`: entries of the port list, for the
// file's selection. Error text when the file cannot be used.
std::variant<BaseSettings, std::string> LoadSettings(const std::string& path, int portCount);

// Why this account cannot open a protected password line: the key file's
// fault with its fix ("... fix with: chmod 600 ..."), or that no key file
// holds the key.
std::string KeyFault();

// Why the protected password on line `line` (from 0) of the settings file
// `path` cannot be used here, naming the key file, its fault and the fix,
// and the variable `env` that can stand in for it.
std::string UnopenedPasswordText(const std::string& path, std::size_t line, const char* env);

// The bytes of a file that must be regular and at most `maxBytes` long;
// FIFOs, devices and folders are refused without blocking.
std::variant<std::string, std::string> ReadSmallFile(const std::string& path, std::size_t maxBytes);

// A port named on the command line, resolved.
struct NamedPort {
  std::string label;       // "COM2" when the port list has it, else the text given
  std::string devicePath;  // what is opened
};

// True for "COMn" (any case).
bool IsComName(std::string_view text);

// "COMn" (any case) as the port list numbers the ports, or a device path.
// Error text when COMn is not in the list.
std::variant<NamedPort, std::string> ResolvePort(std::string_view text,
                                                 const std::vector<PortEntry>& entries);

// The port list as the window fills it.
std::vector<PortEntry> PresentPorts();

// Windows-1252 bytes of a UTF-8 text given on the command line or in the
// environment, or nothing when it holds a character outside the code page.
std::optional<std::string> ArgumentBytes(std::string_view utf8);

// Now, as the block's date stamp takes it.
LocalDateTime LocalNow();

}  // namespace q7r4::ctl
