/*
 * Keeps a list of journal entries in a JSON file, one file for each combination of ledger, plan,
 * station and port. The constructor derives the file's name from a hash of those four texts. Load
 * parses the file and Save writes the whole list anew, so callers load, change the list and save
 * it back. An empty list removes the file, and a missing file loads as an empty list.
 */
#include "ledger/journal.h"

#include <sodium.h>
#include <sys/stat.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cerrno>
#include <cstdlib>

#include "files/atomic_file.h"

namespace q7r4::ledger {
namespace {

namespace fs = std::filesystem;

// A journal larger than 64 MiB is not read, and Load fails.
constexpr std::size_t kMaxJournalBytes = 64 * 1024 * 1024;

QString Q(const std::string& s) { return QString::fromStdString(s); }

QJsonObject ToJson(const JournalEntry& e) {
  QJsonObject o;
  o["row"] = e.row;
  o["verified"] = e.end.verified;
  o["message"] = Q(e.end.message);
  o["port"] = Q(e.end.port.label);
  o["device"] = Q(e.end.port.device);
  if (e.end.device) {
    o["serial"] = e.end.device->serial;
    o["id"] = e.end.device->id;
    o["ver"] = e.end.device->ver;
  }
  // Stored as milliseconds since the epoch in a double. Present-day millisecond counts lie well
  // within the range of integers a double holds exactly, so FromJson gets back the same value.
  o["time_ms"] = static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(e.end.time.time_since_epoch()).count());
  return o;
}

JournalEntry FromJson(const QJsonObject& o) {
  JournalEntry e;
  e.row = o["row"].toInt();
  e.end.verified = o["verified"].toBool();
  e.end.message = o["message"].toString().toStdString();
  e.end.port = {o["port"].toString().toStdString(), o["device"].toString().toStdString()};
  // The device fields are written only when a device is known, and "serial" marks them: an object
  // without it loads with no device. Missing numbers read as 0.
  if (o.contains("serial")) {
    e.end.device = engine::DeviceSeen{static_cast<std::uint16_t>(o["serial"].toInt()),
                                      static_cast<std::uint16_t>(o["id"].toInt()),
                                      static_cast<std::uint16_t>(o["ver"].toInt())};
  }
  e.end.time = std::chrono::system_clock::time_point(
      std::chrono::milliseconds(static_cast<std::int64_t>(o["time_ms"].toDouble())));
  return e;
}

}  // namespace

// XDG_STATE_HOME counts only when it is an absolute path; otherwise HOME is used, and /tmp when
// HOME is unset or empty. For example, HOME=/home/u gives /home/u/.local/state/q7r4ctl.
fs::path DefaultJournalFolder() {
  const char* state = std::getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/') return fs::path(state) / "q7r4ctl";
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr && home[0] != '\0' ? home : "/tmp") / ".local" / "state" /
         "q7r4ctl";
}

Journal::Journal(const fs::path& folder, const std::string& ledger, const std::string& plan,
                 const std::string& station, const std::string& port) {
  // Newlines separate the four texts, so ("ab", "c") and ("a", "bc") give different keys.
  const std::string key = ledger + '\n' + plan + '\n' + station + '\n' + port;
  // An unkeyed 8-byte BLAKE2b hash gives 16 hex digits, and hex holds them plus the terminating
  // NUL; the same four texts always yield the same file name.
  unsigned char hash[8];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(key.data()),
                     key.size(), nullptr, 0);
  char hex[sizeof hash * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
  file_ = folder / ("ledger-journal-" + std::string(hex) + ".json");
}

std::vector<JournalEntry> Journal::Load() const {
  std::error_code ec;
  // A missing entry is an empty journal. symlink_status does not follow links, so a dangling
  // symbolic link counts as present and then fails to be read below.
  if (!fs::exists(fs::symlink_status(file_, ec))) return {};
  const std::optional<std::string> bytes = ReadRegularFile(file_, kMaxJournalBytes);
  // When errno is 0 after a failed read, EIO is reported in its place.
  if (!bytes) throw FileError("Cannot read the journal", file_.string(), errno != 0 ? errno : EIO);
  QJsonParseError error{};
  const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(*bytes), &error);
  // A file that does not parse, or that is not a JSON array, is neither repaired nor removed.
  if (error.error != QJsonParseError::NoError || !doc.isArray()) {
    throw FileError("Cannot read the journal", file_.string(),
                    "It is damaged; it is left as it is for a person to look at", EINVAL);
  }
  std::vector<JournalEntry> entries;
  for (const auto& v : doc.array()) entries.push_back(FromJson(v.toObject()));
  return entries;
}

void Journal::Save(const std::vector<JournalEntry>& entries) const {
  // An empty list removes the file, so the next Load finds no entries; a file that is already
  // missing is not an error.
  if (entries.empty()) {
    std::error_code ec;
    fs::remove(file_, ec);
    if (ec) throw FileError("Cannot remove the journal", file_.string(), ec.value());
    return;
  }
  std::error_code ec;
  // Errors here are ignored, because AtomicWriteFile fails below with its own message if the
  // folder is still missing. The folder is narrowed to 0700, and a new file gets 0600.
  fs::create_directories(file_.parent_path(), ec);
  (void)::chmod(file_.parent_path().c_str(), 0700);
  QJsonArray array;
  for (const JournalEntry& e : entries) array.append(ToJson(e));
  AtomicWriteOptions options;
  options.newFileMode = 0600;
  AtomicWriteFile(file_, QJsonDocument(array).toJson(QJsonDocument::Compact).toStdString(),
                  options);
}

}  // namespace q7r4::ledger
