/*
 * Gathers what a command needs before it reaches a device: the settings file read through the
 * settings format, passwords from the environment or flagged as unopened, the command line's port
 * matched against the present port list, and the local clock. ReadSmallFile bounds and type-checks
 * every file read. LoadSettings builds on it, and uses KeyFault and UnopenedPasswordText to
 * explain a password this account cannot open. Errors come back as text in a variant, and
 * exceptions from the store are caught and turned into text.
 */
#include "ctl/session.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QString>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "codepage/cp1252.h"
#include "files/atomic_file.h"
#include "serial/port_list.h"
#include "settings/key_provider.h"
#include "settings/settings_format.h"
#include "settings/settings_store.h"
#include "types/field_table.h"
#include "types/unique_fd.h"

namespace q7r4::ctl {
namespace {

namespace fs = std::filesystem;

// A settings file is 20 short lines; anything far larger is not one.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

}  // namespace

// Both alternatives are strings, so callers must tell bytes (index 0) from error text (index 1) by
// index and not by type.
std::variant<std::string, std::string> ReadSmallFile(const std::string& path,
                                                     std::size_t maxBytes) {
  using Result = std::variant<std::string, std::string>;
  auto failure = [&](const std::string& why) {
    return Result(std::in_place_index<1>, "cannot read \"" + path + "\": " + why);
  };
  std::optional<OpenedFile> file = OpenForReading(path, true);
  if (!file) return failure(std::strerror(errno));
  // The type comes from the opened file's own stat, taken before any read, so a FIFO or device is
  // refused without reading from it.
  if (!S_ISREG(file->info.st_mode)) return failure("not a regular file");
  const std::string tooLarge = "larger than " + std::to_string(maxBytes) + " bytes";
  // st_size is only a first check; ReadBounded also stops at maxBytes, in case the file grows
  // after the stat.
  if (static_cast<std::size_t>(file->info.st_size) > maxBytes) return failure(tooLarge);
  std::optional<std::string> bytes = ReadBounded(file->fd.get(), maxBytes);
  // A ReadBounded failure with errno still 0 is reported as the size limit.
  if (!bytes) return failure(errno != 0 ? std::strerror(errno) : tooLarge);
  return Result(std::in_place_index<0>, std::move(*bytes));
}

std::string KeyFault() {
  const KeyFileStore keyFile(KeyFileStore::DefaultPath());
  // Three cases, in order: the key file's own problem, no key at all, and otherwise a key that
  // differs from the one used to protect the line.
  const KeyFileStore::Checked checked = keyFile.Check();
  if (!checked.problem.empty()) return checked.problem;
  if (!checked.key) {
    return "there is no key file " + keyFile.Path().string() +
           "; the password was stored on another account or computer";
  }
  return "it was protected with another key than the one in " + keyFile.Path().string();
}

std::string UnopenedPasswordText(const std::string& path, std::size_t line, const char* env) {
  return "line " + std::to_string(line + 1) + " of \"" + path +
         "\" holds a protected password this account cannot open: " + KeyFault() + ". Set " + env +
         ", or store the password again with q7r4ctl settings set";
}

// Any exception from the store or the key provider becomes the error text, so callers receive one
// sentence and never an exception.
std::variant<BaseSettings, std::string> LoadSettings(const std::string& path, int portCount) {
  auto read = ReadSmallFile(path, kMaxSettingsBytes);
  if (read.index() == 1) {
    return std::get<1>(read) +
           " (q7r4ctl needs an existing settings file; q7r4ctl settings set or the window "
           "writes one)";
  }
  // The file is read through the settings format alone: nothing is written,
  // no copy of it is made.
  BaseSettings base;
  try {
    SettingsStore store(MakeDefaultKeyProvider());
    base.fields = store.TakeLines(SettingsLinesOfBytes(std::get<0>(read)));
    base.selectedIndex = store.SelectedPortIndex(portCount);
    // Member pointers let one loop handle both password fields, each with its line and its
    // environment variable.
    const struct {
      std::size_t line;
      std::string FieldTexts::*member;
      const char* env;
    } passwords[] = {
        {SettingsStore::kPasswordLine, &FieldTexts::EditPassword, "Q7R4_PASSWORD"},
        {SettingsStore::kGprsPasswordLine, &FieldTexts::EditGPRSP, "Q7R4_GPRS_PASSWORD"}};
    for (const auto& p : passwords) {
      // A set variable always overrides the file, even when the file's line opens. An unopened
      // line with no variable is only a warning: the field stays empty and is recorded in unopened
      // for callers to act on.
      if (const char* value = std::getenv(p.env)) {
        std::optional<std::string> bytes = ArgumentBytes(value);
        if (!bytes) return std::string(p.env) + " holds a character that has no Windows-1252 byte";
        base.fields.*(p.member) = *bytes;
      } else if (store.PasswordUnopened(p.line)) {
        const std::string why = UnopenedPasswordText(path, p.line, p.env);
        base.warnings.push_back(why);
        base.unopened.push_back({p.member, p.line, p.env, why});
      }
    }
  } catch (const std::exception& e) {
    return std::string(e.what());
  }
  return base;
}

std::vector<PortEntry> PresentPorts() {
  std::unique_ptr<PortDiscovery> discovery = MakeDefaultPortDiscovery();
  return EnumComPorts(*discovery);
}

// "COM" alone fails the size check; "com7" and "Com07" pass.
bool IsComName(std::string_view text) {
  return text.size() > 3 && (text[0] == 'C' || text[0] == 'c') &&
         (text[1] == 'O' || text[1] == 'o') && (text[2] == 'M' || text[2] == 'm') &&
         text.find_first_not_of("0123456789", 3) == std::string_view::npos;
}

std::variant<NamedPort, std::string> ResolvePort(std::string_view text,
                                                 const std::vector<PortEntry>& entries) {
  if (IsComName(text)) {
    const std::string digits(text.substr(3));
    // More than 6 digits gives -1 instead of passing a long run to atoi. "COM07" gives 7, and the
    // label is rebuilt as "COM7".
    const int number = digits.size() > 6 ? -1 : std::atoi(digits.c_str());
    for (const PortEntry& e : entries) {
      if (e.number == number) return NamedPort{"COM" + std::to_string(number), e.devicePath};
    }
    std::string present;
    for (const PortEntry& e : entries) present += (present.empty() ? "" : ", ") + e.text;
    return "no port " + std::string(text) + " is present" +
           (present.empty() ? std::string(" (no ports at all)") : " (present: " + present + ")");
  }
  if (text.empty()) return std::string("an empty port name");
  std::error_code ec;
  // A device path matches an entry by exact text, or when both sides resolve to the same weakly
  // canonical path, such as a symlink to the entry's device. If the given path cannot be
  // canonicalized, only the text comparison applies.
  const fs::path canonical = fs::weakly_canonical(fs::path(text), ec);
  for (const PortEntry& e : entries) {
    std::error_code ec2;
    if (e.devicePath == text || (!ec && fs::weakly_canonical(e.devicePath, ec2) == canonical)) {
      return NamedPort{"COM" + std::to_string(e.number), std::string(text)};
    }
  }
  // An unlisted path is kept as both label and device, so a device outside the port list can still
  // be named.
  return NamedPort{std::string(text), std::string(text)};
}

std::optional<std::string> ArgumentBytes(std::string_view utf8) {
  // ToCp1252 gives nothing when a character has no Windows-1252 byte; that result is passed
  // straight to the caller.
  return ToCp1252(QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())));
}

LocalDateTime LocalNow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_year counts years since 1900 and tm_mon runs from 0 to 11, hence the two offsets.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace q7r4::ctl
