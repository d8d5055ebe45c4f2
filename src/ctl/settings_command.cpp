/*
 * Implements settings show and settings set on the same settings file the window uses. Both read
 * the file's lines through ReadLines and pass them to a SettingsStore. Show prints each named
 * field, shows only the status of secrets, and adds the selected port. Set applies port= and
 * NAME=VALUE items, then passwords from the environment or a prompt, then runs the block builder's
 * field checks, and writes through the store only after all of these pass. Every failure returns
 * before the write. The password prompt shares a saved terminal state with a SIGINT handler.
 */
#include "ctl/settings_command.h"

#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <QJsonObject>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <variant>

#include "codepage/cp1252.h"
#include "ctl/commands.h"
#include "ctl/output.h"
#include "ctl/plan.h"
#include "ctl/session.h"
#include "settings/key_provider.h"
#include "settings/protected_password.h"
#include "settings/settings_format.h"
#include "settings/settings_store.h"
#include "types/field_table.h"
#include "types/text_to_int.h"

namespace q7r4::ctl {
namespace {

constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

Failure Usage(const std::string& message) {
  // Every argument, file and field problem in this file leaves with kExitUsage.
  return Failure{kExitUsage, message, true, {}, {}, {}, {}};
}

// The lines of the settings file at `path`; the factory lines when there is
// none and `missingIsFactory`. Failure when it is there but cannot be used.
std::variant<SettingsList, Failure> ReadLines(const std::string& path, bool missingIsFactory) {
  struct stat st {};
  // lstat is used so that a dangling symlink counts as present and fails in ReadSmallFile, instead
  // of quietly becoming factory values; other lstat errors also go on to the read.
  if (missingIsFactory && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) {
    return DefaultSettingsLines();
  }
  auto read = ReadSmallFile(path, kMaxSettingsBytes);
  if (read.index() == 1) {
    // The hint about writing a file is added only when a missing file is an error, as it is for
    // show.
    return Usage(std::get<1>(read) + (missingIsFactory
                                          ? std::string()
                                          : " (q7r4ctl settings set writes one with the window's "
                                            "factory values)"));
  }
  return SettingsLinesOfBytes(std::get<0>(read));
}

// Why the protected line `line` cannot be opened here.
std::string UnopenedReason(const std::string& line) {
  // A line protected on another system gets its own reason; otherwise the key file's state
  // explains it.
  if (ClassifyPasswordLine(line) == PasswordLineKind::Foreign) {
    return "it was protected on another system";
  }
  return KeyFault();
}

// Field texts are Windows-1252 bytes, while the JSON and the terminal get UTF-8.
std::string Utf8(const std::string& cp1252) { return FromCp1252(cp1252).toStdString(); }

// Reads a password typed at the terminal without echo, or one line of
// standard input when that is no terminal. The terminal's echo comes back
// however the prompt ends, Ctrl-C included.
struct termios g_saved {};

// Runs as the SIGINT handler, so it calls only tcsetattr, write and _exit, and exits with 130,
// which is 128 plus SIGINT's number 2.
void RestoreEchoAndExit(int) {
  ::tcsetattr(STDIN_FILENO, TCSANOW, &g_saved);
  if (::write(STDERR_FILENO, "\n", 1) < 0) {
    // Nothing more to do on the way out.
  }
  ::_exit(130);
}

std::string ReadPassword(const char* prompt) {
  const bool terminal = ::isatty(STDIN_FILENO) != 0;
  struct sigaction previous {};
  if (terminal) {
    std::cerr << prompt << std::flush;
    ::tcgetattr(STDIN_FILENO, &g_saved);
    // g_saved is filled before the handler is installed, because the handler restores whatever it
    // holds.
    struct sigaction sa {};
    sa.sa_handler = RestoreEchoAndExit;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &previous);
    // Only ECHO is cleared, so line input still works and getline receives a whole line. TCSAFLUSH
    // also discards input typed ahead of the prompt.
    struct termios quiet = g_saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  std::string line;
  // At end of input or on a read failure, line stays empty and the password is empty.
  std::getline(std::cin, line);
  // A trailing CR, as piped CR LF input leaves, is dropped.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // Echo and the previous SIGINT action are restored; the newline stands in for the Enter that was
  // not echoed.
  if (terminal) {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &g_saved);
    ::sigaction(SIGINT, &previous, nullptr);
    std::cerr << '\n';
  }
  return line;
}

// A password from the environment or the prompt into `field`.
std::optional<Failure> TakePassword(const std::string& utf8, const std::string& name,
                                    std::string& field) {
  // Control characters are refused before the code-page conversion, with their own message.
  if (const auto control = ControlCharacterIn(utf8)) {
    return Usage(name + ": the control character " + control->first +
                 " is refused; no one can type it in the window");
  }
  std::optional<std::string> bytes = ArgumentBytes(utf8);
  if (!bytes) return Usage(name + ": a character has no Windows-1252 byte");
  field = std::move(*bytes);
  return std::nullopt;
}

// Matches "port=..." in any letter case; "port" without '=' is not a port item and goes on to
// ApplySets.
bool IsPortItem(const std::string& item) {
  const std::string name = item.substr(0, item.find('='));
  return name.size() == 4 && (name[0] == 'p' || name[0] == 'P') &&
         (name[1] == 'o' || name[1] == 'O') && (name[2] == 'r' || name[2] == 'R') &&
         (name[3] == 't' || name[3] == 'T') && item.find('=') != std::string::npos;
}

}  // namespace

// Show never falls back to factory values: a missing file is a failure.
int RunSettingsShow(const SettingsOptions& options) {
  Output out(options.json);
  auto lines = ReadLines(options.settings, false);
  if (auto* failure = std::get_if<Failure>(&lines)) return out.Fail(*failure);
  const SettingsList& list = std::get<SettingsList>(lines);

  SettingsStore store(MakeDefaultKeyProvider());
  FieldTexts fields;
  try {
    fields = store.TakeLines(list);
  } catch (const std::exception& e) {
    return out.Fail(Usage(e.what()));
  }

  QJsonObject values;
  std::string text;
  auto add = [&](std::string_view name, const std::string& value) {
    values[QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()))] =
        QString::fromStdString(value);
    std::string padded(name);
    // Names are padded to at least 16 columns, with at least two spaces: "apn" gets 13 spaces, and
    // a 15-character name gets 2 spaces, making 17.
    padded.resize(std::max<std::size_t>(padded.size() + 2, 16), ' ');
    text += padded + value + "\n";
  };
  for (const FieldInfo& f : kFieldTable) {
    // Fields without a command name are not shown.
    if (f.commandName.empty()) continue;
    const std::string& value = fields.*(f.member);
    if (!f.secret) {
      add(f.commandName, Utf8(value));
      continue;
    }
    // A secret's value is never printed. Its settings line is checked for being unopened, and the
    // raw line gives the reason.
    const auto line = static_cast<std::size_t>(f.settingsLine);
    if (store.PasswordUnopened(line)) {
      add(f.commandName, "(cannot be opened: " + UnopenedReason(list[line]) + ")");
    } else {
      add(f.commandName, value.empty() ? "(empty)" : "(set)");
    }
  }

  const std::vector<PortEntry> entries = PresentPorts();
  // The file's selection is resolved against the ports present now; with none, port and device
  // stay empty in the JSON.
  const int selected = store.SelectedPortIndex(static_cast<int>(entries.size()));
  std::string port;
  std::string device;
  if (selected >= 0) {
    const PortEntry& e = entries[static_cast<std::size_t>(selected)];
    port = "COM" + std::to_string(e.number);
    device = e.devicePath;
  }
  if (options.json) {
    QJsonObject o;
    o["settings"] = QString::fromStdString(options.settings);
    o["fields"] = values;
    o["port"] = QString::fromStdString(port);
    o["portDevice"] = QString::fromStdString(device);
    out.Object(o);
    return kExitOk;
  }
  std::string portLine = "port";
  portLine.resize(16, ' ');
  if (selected >= 0) {
    portLine += port + "  " + device;
  } else {
    portLine += "(none: line 20 holds " +
                QuotedInput(list[static_cast<std::size_t>(kPortIndexLine)]) + ", and " +
                std::to_string(entries.size()) + " ports are present)";
  }
  out.Line(text + portLine);
  return kExitOk;
}

// A set password variable counts as a change even when no items are given.
int RunSettingsSet(const SettingsOptions& options) {
  Output out(options.json);
  if (options.sets.empty() && !options.promptPassword && !options.promptGprsPassword &&
      std::getenv("Q7R4_PASSWORD") == nullptr && std::getenv("Q7R4_GPRS_PASSWORD") == nullptr) {
    return out.Fail(
        Usage("settings set: nothing to change; give NAME=VALUE items, port=COMn, "
              "--password or --gprs-password"));
  }
  // A missing file starts from the factory lines.
  auto lines = ReadLines(options.settings, true);
  if (auto* failure = std::get_if<Failure>(&lines)) return out.Fail(*failure);
  const SettingsList& list = std::get<SettingsList>(lines);

  // The store is bound to the path here, for the write at the end.
  SettingsStore store = SettingsStore::ForFile(MakeDefaultKeyProvider(), options.settings);
  FieldTexts fields;
  try {
    fields = store.TakeLines(list);
  } catch (const std::exception& e) {
    return out.Fail(Usage(e.what()));
  }
  // The port line as it stands, unless port= changes it.
  fields.ComboBox1Index = TextToInt(list[static_cast<std::size_t>(kPortIndexLine)], -1);

  std::vector<std::string> sets;
  for (const std::string& item : options.sets) {
    if (!IsPortItem(item)) {
      sets.push_back(item);
      continue;
    }
    // The value is everything after the first '='. Each port item lists the ports again, and the
    // last port= item wins.
    const std::string name = item.substr(item.find('=') + 1);
    const std::vector<PortEntry> entries = PresentPorts();
    if (!IsComName(name)) {
      return out.Fail(Usage("port: " + QuotedInput(name) +
                            " is no COMn name; the settings file selects a port by its place "
                            "in the list that q7r4ctl ports shows"));
    }
    auto resolved = ResolvePort(name, entries);
    if (const auto* error = std::get_if<std::string>(&resolved)) {
      return out.Fail(Usage("port: " + *error));
    }
    const std::string label = std::get<NamedPort>(resolved).label;
    // The stored index is the entry's place in the present list, found by its rebuilt label: COM3
    // in second place stores 1.
    for (std::size_t k = 0; k < entries.size(); ++k) {
      if ("COM" + std::to_string(entries[k].number) == label) {
        fields.ComboBox1Index = static_cast<int>(k);
      }
    }
  }
  if (auto error = ApplySets(sets, fields, "")) return out.Fail(Usage(*error));

  const struct {
    const char* env;
    bool prompt;
    const char* name;
    std::string FieldTexts::*member;
  } passwords[] = {
      {"Q7R4_PASSWORD", options.promptPassword, "password", &FieldTexts::EditPassword},
      {"Q7R4_GPRS_PASSWORD", options.promptGprsPassword, "gprs-password", &FieldTexts::EditGPRSP}};
  // A prompt flag takes precedence over its environment variable; with neither, the field keeps
  // the file's value.
  for (const auto& p : passwords) {
    std::optional<std::string> typed;
    if (p.prompt) {
      typed =
          ReadPassword(p.name == std::string("password") ? "Password: " : "Mobile-data password: ");
    } else if (const char* value = std::getenv(p.env)) {
      typed = value;
    }
    if (!typed) continue;
    if (auto failure = TakePassword(*typed, p.name, fields.*(p.member))) {
      return out.Fail(*failure);
    }
  }

  // The window's field checks, before anything is written.
  const BlockResult built = BuildConfigBlock(fields, true, LocalNow());
  if (const auto* failure = std::get_if<FieldFailure>(&built)) {
    Failure f = FieldFailureOf(*failure, fields);
    f.cause = "The settings file \"" + options.settings + "\" is unchanged.";
    const FieldInfo* field = FindFieldByControl(failure->field);
    // When the failing field is a password whose line could not be opened, the cause says so,
    // because the empty value came from that line and not from the user.
    if (field != nullptr && field->secret &&
        store.PasswordUnopened(static_cast<std::size_t>(field->settingsLine))) {
      f.cause = "Its protected line in the settings file cannot be opened: " + KeyFault() +
                ". Give it again with --" + std::string(field->commandName) + ". " + f.cause;
    }
    return out.Fail(f);
  }
  try {
    // A write error also leaves with kExitUsage.
    store.WriteSettingsFile(fields);
  } catch (const std::exception& e) {
    return out.Fail(Usage(e.what()));
  }
  if (options.json) {
    QJsonObject o;
    o["settings"] = QString::fromStdString(options.settings);
    o["written"] = true;
    out.Object(o);
  } else {
    out.Line("wrote " + options.settings);
  }
  return kExitOk;
}

}  // namespace q7r4::ctl
