#pragma once

// The ends of rows that a station could not record in the ledger while it
// was down: kept in a local file, replaced atomically and readable by its
// owner only, until the ledger answers again. A station killed meanwhile
// finds the file at its next start.

#include <filesystem>
#include <string>
#include <vector>

#include "engine/work_queue.h"

namespace q7r4::ledger {

struct JournalEntry {
  int row = 0;
  engine::RowEnd end;
  bool operator==(const JournalEntry& o) const {
    return row == o.row && end.verified == o.end.verified && end.message == o.end.message &&
           end.port == o.end.port && end.device == o.end.device && end.time == o.end.time;
  }
};

// $XDG_STATE_HOME/q7r4ctl, or ~/.local/state/q7r4ctl.
std::filesystem::path DefaultJournalFolder();

class Journal {
 public:
  // The journal of one station's port on one plan of one ledger, in
  // `folder` (made 0700 when missing).
  Journal(const std::filesystem::path& folder, const std::string& ledger, const std::string& plan,
          const std::string& station, const std::string& port);

  const std::filesystem::path& File() const { return file_; }

  // The entries on disk; an unreadable or damaged file throws FileError
  // (it is never overwritten then).
  std::vector<JournalEntry> Load() const;

  // Replaces the file with `entries` (0600), or removes it when there are
  // none. Throws FileError.
  void Save(const std::vector<JournalEntry>& entries) const;

 private:
  std::filesystem::path file_;
};

}  // namespace q7r4::ledger
