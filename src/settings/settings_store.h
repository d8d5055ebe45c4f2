#pragma once

#include <array>
#include <filesystem>
#include <memory>
#include <string>

#include "files/atomic_file.h"
#include "settings/key_provider.h"
#include "settings/settings_format.h"
#include "settings/settings_list.h"
#include "types/field_texts.h"

namespace q7r4 {

// The settings file "trovix1.ini": 20 lines that keep the window's field texts
// and the chosen port between runs, with the two passwords protected by a
// per-user key. The layout of the lines is settings_format.h's; the store
// reads and writes the file and opens and protects the passwords.
class SettingsStore {
 public:
  static constexpr const char* kFileName = "trovix1.ini";
  static constexpr const char* kTraceFileName = "rrr.txt";
  static constexpr std::size_t kLineCount = kSettingsLineCount;
  // Line numbers (from 0) with a meaning of their own.
  static constexpr std::size_t kPasswordLine = 3;
  static constexpr std::size_t kMacLine = 12;
  static constexpr std::size_t kGprsPasswordLine = 17;
  static constexpr std::size_t kPortLine = 19;
  // The design text of EditDate: what ReadSettingsFile gives whatever line
  // 18 holds.
  static constexpr const char* kDesignDate = kSettingsDesignDate;

  // `dir` empty: the files are in the current working directory as it is at
  // each read and write.
  explicit SettingsStore(std::unique_ptr<KeyProvider> keys, std::filesystem::path dir = {});
  // The settings file at `file` itself, whatever its name; the trace file
  // beside it.
  static SettingsStore ForFile(std::unique_ptr<KeyProvider> keys,
                               const std::filesystem::path& file);

  // Reads the settings file into List() (20 lines: missing lines empty, later
  // lines dropped) and returns the field texts it gives. Only a regular file
  // is read, and only up to its 20th line; one that is missing, is no
  // regular file (a FIFO, a device), cannot be read or needs more than 1 MiB
  // for its lines is unreadable: the default lines are then written in its
  // place and used; FileError when they cannot be written. EditDate is
  // always kDesignDate; ComboBox1Index is -1 (see SelectedPortIndex).
  FieldTexts ReadSettingsFile();

  // Takes `lines` as the settings file's content, as ReadSettingsFile does
  // with the lines it read, without reading or writing any file: List()
  // becomes them (20 lines), the protected passwords are opened.
  FieldTexts TakeLines(SettingsList lines);

  // Writes the 20 lines for `fields` (line 19: fields.ComboBox1Index in
  // decimal), passwords protected, each line ended by CR LF, replacing the
  // file atomically. A new file gets mode 0600, a replaced regular file keeps
  // its mode. FileError when it cannot be written, also when the file is
  // there but the user may not write it (the old file is then unchanged);
  // std::invalid_argument, before anything is written, when a field holds a
  // line break or a zero byte, which the file cannot keep.
  void WriteSettingsFile(const FieldTexts& fields);

  // Saves "rrr.txt" beside the settings file (trace_file.h); List() is left
  // as it is.
  void WriteTraceFile(const std::string& line);

  const SettingsList& List() const { return list_; }

  // True while the protected password of line `line` (kPasswordLine or
  // kGprsPasswordLine) could not be opened at the last ReadSettingsFile and
  // no save has replaced it: its field shows empty, yet the device has one.
  bool PasswordUnopened(std::size_t line) const {
    return line < kLineCount && !unopened_[line].empty();
  }

  // The port list entry that line 19 selects: -1 when `portCount` is 0, or
  // when the line (read by TextToInt with fallback -1) is not 0..portCount-1.
  int SelectedPortIndex(int portCount) const;

  // The 20 lines written when there is no settings file.
  static SettingsList DefaultLines();

  // Replaces the write step of the file writer (tests).
  void SetWriteStep(WriteStep step) { write_step_ = std::move(step); }

 private:
  std::string OpenPasswordLine(std::size_t index, std::string_view line_name,
                               std::vector<SecretKey>& keys, bool& keys_loaded);
  std::string PasswordLine(std::size_t index, const std::string& password,
                           std::string_view line_name);
  std::filesystem::path PathOf(const char* name) const;
  void Save();

  std::unique_ptr<KeyProvider> keys_;
  std::filesystem::path dir_;
  std::string file_name_ = kFileName;
  SettingsList list_;
  WriteStep write_step_;
  // A protected line that could not be opened (another account's key, a
  // locked keyring, a value from another system), indexed by line 3 / 17.
  // Written back unchanged while its field stays empty.
  std::array<std::string, kLineCount> unopened_{};
};

}  // namespace q7r4
