/*
 * Keeps a plan's rows as a work queue whose state lives in a CSV report, a journal beside it and a
 * lock file. Open takes the lock, reads the old report, replays the journal onto it and checks
 * each row against the plan; Compact then rewrites the report and empties the journal. After that,
 * each persisted change (MarkInFlight, Record, Settle, Release) goes through Persist: the row's
 * line is appended to the journal and synced, its cached text in texts_ is updated, and the report
 * is replaced while live_ is set. Take and PutBack change only memory, so on disk a claimed row
 * still reads as pending. Each work call holds mutex_, and the destructor compacts once more and
 * removes the journal and the lock file.
 */
#include "engine/report_queue.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <utility>

#include "files/atomic_file.h"
#include "types/field_table.h"

namespace q7r4::engine {
namespace {

namespace fs = std::filesystem;

// No plan of production size comes near this; a larger file is no report.
constexpr std::size_t kMaxReportBytes = 256 * 1024 * 1024;
// A report of up to this many rows is replaced after every change; a larger
// one only when a run starts and ends, its journal holding the changes in
// between, so that a device costs no rewrite of it.
constexpr std::size_t kLiveReportRows = 4000;

// These texts are the exact result words that StateOfResult matches. Only "in doubt" is matched as
// a prefix, because its line carries a message after it.
constexpr std::string_view kPendingText = "pending";
constexpr std::string_view kInFlightText = "in flight";
constexpr std::string_view kInDoubtText = "in doubt";
constexpr std::string_view kDoneText = "done";
// This becomes the message of a row whose line still said in flight when Open read it. Its result
// then reads "in doubt: in flight when its run ended".
constexpr const char* kEndedInFlight = "in flight when its run ended";

// ---- CSV as the report writes it: a field is quoted when it holds a comma,
// a quote or a line break, a quote inside doubled.

void AppendField(std::string& out, const std::string& field) {
  // A field without a comma, quote or line break is written bare. For example, a"b becomes "a""b",
  // and a,b becomes "a,b".
  if (field.find_first_of(",\"\r\n") == std::string::npos) {
    out += field;
    return;
  }
  out += '"';
  for (const char c : field) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// Splits `text` into records of fields; false on a quote left open or text
// after a closing quote. A torn last record (no line end) is kept apart in
// `tail` when asked for.
bool SplitCsv(std::string_view text, std::vector<std::vector<std::string>>& records,
              bool* tornTail = nullptr) {
  std::vector<std::string> record;
  std::string field;
  std::size_t k = 0;
  bool any = false;
  while (k < text.size()) {
    const char c = text[k];
    // A quote opens a quoted field only at a field's start; a quote in the middle of a field is
    // kept as a plain character. Inside the quotes, a doubled quote stands for one quote, and
    // commas and line breaks are field text.
    if (c == '"' && field.empty()) {
      std::size_t j = k + 1;
      for (;;) {
        if (j >= text.size()) return false;
        if (text[j] == '"') {
          if (j + 1 < text.size() && text[j + 1] == '"') {
            field += '"';
            j += 2;
            continue;
          }
          break;
        }
        field += text[j++];
      }
      k = j + 1;
      // After the closing quote, only a comma, a line end or the end of the text may follow. For
      // example, "ab"x makes the whole split fail.
      if (k < text.size() && text[k] != ',' && text[k] != '\r' && text[k] != '\n') return false;
      any = true;
      continue;
    }
    if (c == ',') {
      record.push_back(std::move(field));
      field.clear();
      any = true;
      ++k;
      continue;
    }
    // A line end closes the record. CR LF counts as one line end, and a lone CR or LF counts as
    // one too. A blank line therefore gives a record of one empty field, which ParseReport trims
    // from the end.
    if (c == '\r' || c == '\n') {
      record.push_back(std::move(field));
      field.clear();
      records.push_back(std::move(record));
      record.clear();
      any = false;
      k += (c == '\r' && k + 1 < text.size() && text[k + 1] == '\n') ? 2 : 1;
      continue;
    }
    field += c;
    any = true;
    ++k;
  }
  // The text ended without a line end after a started record; a trailing comma also counts as
  // started. With tornTail given, that record is left out of records and only the flag is set.
  // Without it, the record is kept. Empty text gives no records and true.
  if (any || !field.empty()) {
    if (tornTail != nullptr) {
      *tornTail = true;
      return true;
    }
    record.push_back(std::move(field));
    records.push_back(std::move(record));
  }
  return true;
}

// Gives four upper-case hex digits, padded with zeros. For example, 0xA1 gives "00A1", the form of
// the id and ver columns.
std::string Hex4(std::uint16_t v) {
  char text[8];
  std::snprintf(text, sizeof text, "%04X", static_cast<unsigned>(v));
  return text;
}

// Accepts one to four hex digits of either case. Any other text, including an empty id or ver
// column, gives nullopt.
std::optional<std::uint16_t> ParseHex4(const std::string& text) {
  if (text.empty() || text.size() > 4 ||
      text.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
    return std::nullopt;
  }
  return static_cast<std::uint16_t>(std::stoul(text, nullptr, 16));
}

// The limit of nine digits keeps std::stoi in range, since 999999999 fits an int. Digits only
// means "-1", " 3" and "" are all refused.
std::optional<int> ParseRowNumber(const std::string& text) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  return std::stoi(text);
}

// A line of the previous version has six columns and leaves id, ver and fields empty. A current
// line has nine.
std::optional<ReportLine> LineOf(const std::vector<std::string>& rec) {
  if (rec.size() != 6 && rec.size() != 9) return std::nullopt;
  const std::optional<int> row = ParseRowNumber(rec[0]);
  if (!row) return std::nullopt;
  ReportLine l{*row, rec[1], rec[2], rec[3], rec[4], rec[5], {}, {}, {}};
  if (rec.size() == 9) {
    l.id = rec[6];
    l.ver = rec[7];
    l.fields = rec[8];
  }
  return l;
}

std::string Errno(const std::string& what, const std::string& path, int err) {
  return what + " \"" + path + "\": " + std::strerror(err);
}

// Replaces `path` with `bytes` through a temporary file and a rename, with
// no sync: a killed run leaves the old report or the new one, and the
// journal keeps what a power loss could take.
void ReplaceUnsynced(const std::string& path, const std::string& bytes) {
  const fs::path p(path);
  // The temporary goes in the report's own folder, so the rename stays within one filesystem. Its
  // name is ".NAME.XXXXXX", the pattern that RemoveStaleTemporaries looks for.
  std::string temp = (p.parent_path() / ("." + p.filename().string() + ".XXXXXX")).string();
  if (p.parent_path().empty()) temp = "." + p.filename().string() + ".XXXXXX";
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) throw QueueError(Errno("cannot write", path, errno), true);
  UniqueFd owned(fd);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that returns 0 bytes makes no progress and is reported as ENOSPC. The temporary is
    // unlinked before the throw, so a failed write leaves the report as it was.
    if (n <= 0) {
      const int err = n < 0 ? errno : ENOSPC;
      ::unlink(temp.c_str());
      throw QueueError(Errno("cannot write", path, err), true);
    }
    done += static_cast<std::size_t>(n);
  }
  // The comma operator runs owned.reset() before the rename, so the temporary's descriptor is
  // released before the file takes the report's name.
  if (owned.reset(), ::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    throw QueueError(Errno("cannot write", path, err), true);
  }
}

// Removes temporary files of the report that a killed run left behind.
void RemoveStaleTemporaries(const std::string& path) {
  const fs::path p(path);
  const fs::path folder = p.parent_path().empty() ? fs::path(".") : p.parent_path();
  const std::string prefix = "." + p.filename().string() + ".";
  std::error_code ec;
  // Errors from the directory scan end the scan quietly. Cleanup is best effort and never refuses
  // an Open.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only names of the form "." + report name + "." + six letters or digits match, which is the
    // form mkstemp fills in. Open calls this only after TakeLock, so no other run of this report
    // can be writing one of these files at that moment.
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string tail = name.substr(prefix.size());
    if (tail.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789") !=
        std::string::npos)
      continue;
    std::error_code rc;
    if (it->is_regular_file(rc)) fs::remove(it->path(), rc);
  }
}

// Takes the lock file beside the report for this process: "PID COMMAND" in
// it. A lock file that is replaced or removed between open and flock is
// opened again, so two runs never hold two different lock files.
UniqueFd TakeLock(const std::string& report, const std::string& holder) {
  const std::string path = report + ".lock";
  // Each attempt that finds the lock file replaced starts over; after 100 such attempts the lock
  // is refused.
  for (int attempt = 0; attempt < 100; ++attempt) {
    // O_NOFOLLOW refuses a lock path that is a symbolic link.
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) throw QueueError(Errno("cannot lock the report: cannot open", path, errno), false);
    // LOCK_NB makes a second run fail at once instead of waiting. EWOULDBLOCK means another
    // process holds the lock, and its "PID COMMAND" line is read for the refusal.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) {
        throw QueueError(Errno("cannot lock the report: cannot lock", path, errno), false);
      }
      std::string who = ReadBounded(fd.get(), 4096).value_or("");
      while (!who.empty() && (who.back() == '\n' || who.back() == '\r')) who.pop_back();
      const std::size_t space = who.find(' ');
      std::string named = "another process";
      // For example, "4711 q7r4ctl batch" names "process 4711 (q7r4ctl batch)". An empty lock file
      // names "another process".
      if (!who.empty()) {
        named = "process " + who.substr(0, space);
        if (space != std::string::npos) named += " (" + who.substr(space + 1) + ")";
      }
      std::string refusal = "the report " + report;
      refusal += " is in use by " + named;
      refusal += "; one run per report";
      throw QueueError(refusal, false);
    }
    struct stat held {};
    struct stat named {};
    // The destructor unlinks the lock path before its descriptor closes. A run that opened the old
    // file and then won the flock holds an inode the path no longer names. Comparing inode and
    // device catches this, and the loop opens the path again.
    if (::fstat(fd.get(), &held) != 0 || ::lstat(path.c_str(), &named) != 0 ||
        held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
      continue;  // removed by the run that held it just now: take the new one
    }
    const std::string text = std::to_string(::getpid()) + " " + holder + "\n";
    // The file is truncated before the write, so a shorter holder text leaves none of the previous
    // holder's text behind.
    if (::ftruncate(fd.get(), 0) != 0 ||
        ::pwrite(fd.get(), text.data(), text.size(), 0) != static_cast<ssize_t>(text.size())) {
      throw QueueError(Errno("cannot lock the report: cannot write", path, errno), false);
    }
    return fd;
  }
  throw QueueError("cannot lock the report " + report + ": its lock file keeps changing", false);
}

// A pending line carries only the row number, the result word and the plan's serial; port, time,
// id, ver and fields stay empty.
ReportLine PendingLine(const WorkRow& w) {
  ReportLine l;
  l.row = w.row;
  l.result = kPendingText;
  if (w.serial) l.serial = std::to_string(*w.serial);
  return l;
}

// Used only to word the refusal in Open. Claimed is never read from a report, so it falls to the
// default "pending".
std::string StateWord(RowState s) {
  switch (s) {
    case RowState::Done:
      return "done";
    case RowState::InFlight:
      return "in flight";
    case RowState::InDoubt:
      return "in doubt";
    default:
      return "pending";
  }
}

}  // namespace

// Every line is written with all nine columns in header order, so a report read in the previous
// version is written back in the current one.
std::string ReportLineText(const ReportLine& l) {
  std::string out;
  out.reserve(96);
  out += std::to_string(l.row);
  for (const std::string* f :
       {&l.port, &l.device, &l.result, &l.serial, &l.time, &l.id, &l.ver, &l.fields}) {
    out += ',';
    AppendField(out, *f);
  }
  out += "\r\n";
  return out;
}

std::string ReportText(const std::vector<ReportLine>& lines) {
  std::string text(kReportHeader);
  text += "\r\n";
  for (const ReportLine& l : lines) text += ReportLineText(l);
  return text;
}

std::variant<std::vector<ReportLine>, std::string> ParseReport(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  if (!SplitCsv(text, records)) return std::string("a quote is left open or misplaced");
  // Trailing blank lines parse as records of one empty field and are dropped, so a report ending
  // in extra line breaks still parses.
  while (!records.empty() && records.back().size() == 1 && records.back()[0].empty()) {
    records.pop_back();
  }
  // The expected header is split as CSV too and compared field by field, so a header written with
  // quoted fields still matches.
  auto header = [&](std::string_view h) {
    std::vector<std::vector<std::string>> parts;
    SplitCsv(h, parts);
    return !records.empty() && !parts.empty() && records[0] == parts[0];
  };
  const bool current = header(kReportHeader);
  if (!current && !header(kReportHeaderV1)) {
    return "its first line is not \"" + std::string(kReportHeader) + "\"";
  }
  // The header decides the column count for every line. A nine-column line under the old header is
  // refused.
  const std::size_t columns = current ? 9 : 6;
  std::vector<ReportLine> lines;
  for (std::size_t r = 1; r < records.size(); ++r) {
    if (records[r].size() != columns) {
      return "line " + std::to_string(r + 1) + " does not have " + std::to_string(columns) +
             " fields";
    }
    std::optional<ReportLine> l = LineOf(records[r]);
    if (!l) return "line " + std::to_string(r + 1) + " has no row number";
    lines.push_back(std::move(*l));
  }
  return lines;
}

std::string DefaultReportPath(std::string_view planPath) {
  std::string path(planPath);
  const std::size_t slash = path.rfind('/');
  const std::size_t nameStart = slash == std::string::npos ? 0 : slash + 1;
  // The check size >= nameStart + 5 strips ".csv" only when the file name has at least one
  // character before it. "plans/line7.csv" gives "plans/line7.report.csv", and "plans/.csv" gives
  // "plans/.csv.report.csv".
  if (path.size() >= nameStart + 5 && path.compare(path.size() - 4, 4, ".csv") == 0) {
    path.resize(path.size() - 4);
  }
  return path + ".report.csv";
}

std::string UtcTimestamp(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // gmtime_r gives UTC to whole seconds. The 20-character result fits the 32-byte buffer.
  gmtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

std::string FieldsDigest(const FieldTexts& fields) {
  std::string input;
  // The hash input is "name=text\n" for each non-secret field, in table order. Changing a password
  // alone leaves the digest as it was.
  for (const FieldInfo& info : kFieldTable) {
    if (info.secret) continue;
    input += info.controlName;
    input += '=';
    input += fields.*(info.member);
    input += '\n';
  }
  // The hash is 8 bytes of unkeyed BLAKE2b. Its 16 hex digits and the terminating NUL need the
  // 17-byte buffer.
  unsigned char hash[8];
  crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(input.data()),
                     input.size(), nullptr, 0);
  char hex[sizeof hash * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, hash, sizeof hash);
  return hex;
}

std::pair<RowState, std::string> StateOfResult(std::string_view result) {
  if (result == kDoneText) return {RowState::Done, {}};
  if (result == kPendingText) return {RowState::Pending, {}};
  if (result == kInFlightText) return {RowState::InFlight, {}};
  // "in doubt: Error CRC" gives InDoubt with "Error CRC", and a bare "in doubt" gives an empty
  // message.
  if (result.substr(0, kInDoubtText.size()) == kInDoubtText) {
    std::string_view message = result.substr(kInDoubtText.size());
    if (message.substr(0, 2) == ": ") message.remove_prefix(2);
    return {RowState::InDoubt, std::string(message)};
  }
  // Any other text, such as an old-version "Error CRC", becomes InDoubt with the whole text as its
  // message.
  return {RowState::InDoubt, std::string(result)};
}

// ---- The queue ------------------------------------------------------------

std::unique_ptr<ReportQueue> ReportQueue::Open(const std::string& path, std::vector<WorkRow> rows,
                                               const std::string& holder) {
  std::error_code ec;
  // A report path that is a symbolic link is refused before the lock is taken. If the link cannot
  // be read, the target in the message stays empty.
  if (fs::is_symlink(fs::symlink_status(path, ec))) {
    const std::string target = fs::read_symlink(path, ec).string();
    throw QueueError("the report " + path + " is a symbolic link to " + target +
                         "; name the file itself with --report",
                     false);
  }
  // The lock is taken before the report and journal are read, so no other run can change them
  // between reading and compacting.
  UniqueFd lock = TakeLock(path, holder);
  RemoveStaleTemporaries(path);

  std::vector<Entry> entries(rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    entries[k].work = std::move(rows[k]);
    entries[k].line = PendingLine(entries[k].work);
  }

  // The report as the last run left it, and the journal of its changes.
  std::optional<std::vector<ReportLine>> previous;
  // symlink_status is used so that a dangling name still counts as present and then fails as
  // unreadable, instead of counting as absent.
  if (fs::exists(fs::symlink_status(path, ec))) {
    const std::optional<std::string> bytes = ReadRegularFile(path, kMaxReportBytes);
    if (!bytes) {
      throw QueueError("cannot read the report \"" + path + "\": not a readable regular file",
                       false);
    }
    auto parsed = ParseReport(*bytes);
    if (const auto* error = std::get_if<std::string>(&parsed)) {
      throw QueueError("\"" + path + "\" is not a report: " + *error, false);
    }
    previous = std::get<std::vector<ReportLine>>(std::move(parsed));
  }
  const std::string journalPath = path + ".journal";
  // The journal is replayed only when it can be read as a regular file within the size cap. A
  // journal that cannot be read is passed over here, and Compact truncates it further on.
  if (const std::optional<std::string> journal = ReadRegularFile(journalPath, kMaxReportBytes)) {
    std::vector<std::vector<std::string>> records;
    bool torn = false;
    // A torn last line was never synced: its call did not return.
    if (SplitCsv(*journal, records, &torn) && !records.empty()) {
      // A report removed since: the journal's rows still went out.
      if (!previous) {
        // When the report is missing but a journal is left, replay starts from the plan's own
        // pending lines.
        previous.emplace();
        for (const Entry& e : entries) previous->push_back(e.line);
      }
      // Journal lines are applied in order, so the last line for a row wins. For example, lines
      // "5,…,in flight" then "5,…,done" leave row 5 done. Lines whose row is out of range or that
      // do not parse are skipped.
      for (const auto& rec : records) {
        const std::optional<ReportLine> l = LineOf(rec);
        if (!l || l->row < 1 || static_cast<std::size_t>(l->row) > previous->size()) continue;
        (*previous)[static_cast<std::size_t>(l->row) - 1] = *l;
      }
    }
  }

  if (previous) {
    const std::string refused = "\"" + path + "\" is the report of another plan: ";
    // Rows appended to the plan since are new pending rows; fewer rows is
    // another plan.
    if (previous->size() > entries.size()) {
      throw QueueError(refused + "it has " + std::to_string(previous->size()) + " rows, the plan " +
                           std::to_string(entries.size()),
                       false);
    }
    for (std::size_t k = 0; k < previous->size(); ++k) {
      const ReportLine& l = (*previous)[k];
      Entry& e = entries[k];
      if (l.row != e.work.row) {
        throw QueueError(refused + "its line " + std::to_string(k + 2) + " is not row " +
                             std::to_string(e.work.row),
                         false);
      }
      auto [state, message] = StateOfResult(l.result);
      if (state == RowState::Pending) continue;  // a pending row takes the plan's texts
      const std::string digest = FieldsDigest(e.work.fields);
      // A nine-column line is matched by its digest. An old-version line has no digest, so it is
      // matched by serial, and only when the plan row gives one.
      const bool otherTexts = !l.fields.empty() && l.fields != digest;
      const bool otherSerial =
          l.fields.empty() && e.work.serial && l.serial != std::to_string(*e.work.serial);
      if (otherTexts || otherSerial) {
        throw QueueError("row " + std::to_string(e.work.row) + " of the report \"" + path +
                             "\" is " + StateWord(state) +
                             " with other field texts than the plan's row " +
                             std::to_string(e.work.row) +
                             " holds now (a plan edited after its devices were written, or the "
                             "report of another plan); use the report of this plan, or another "
                             "--report",
                         false);
      }
      // The old line is taken whole, including its port, time, id, ver and fields.
      e.line = l;
      // A row in flight when its run ended: its frame may have gone out.
      if (state == RowState::InFlight) {
        state = RowState::InDoubt;
        message = kEndedInFlight;
      }
      if (state == RowState::InDoubt) e.line.result = "in doubt: " + message;
      e.state = state;
      e.message = message;
    }
  }

  // Open holds no mutex; the queue is not shared until it returns. Compact writes the replayed
  // state out and empties the journal, so the journal holds only this run's changes.
  auto queue =
      std::unique_ptr<ReportQueue>(new ReportQueue(path, std::move(entries), std::move(lock)));
  queue->Compact();
  return queue;
}

ReportQueue::ReportQueue(std::string path, std::vector<Entry> entries, UniqueFd lock)
    : path_(std::move(path)), entries_(std::move(entries)), lock_(std::move(lock)) {
  texts_.reserve(entries_.size());
  // texts_ is built once here. Afterwards Persist updates only the changed row's entry, so a
  // change never re-renders every line.
  for (const Entry& e : entries_) texts_.push_back(ReportLineText(e.line));
  // The choice is fixed for the queue's life. 4000 rows are replaced on every change; 4001 rows
  // only at Open and at the end.
  live_ = entries_.size() <= kLiveReportRows;
}

ReportQueue::~ReportQueue() {
  try {
    // The final compaction writes every change into the report before the journal is removed. If
    // it throws, the journal is kept for the next Open to replay.
    std::lock_guard lock(mutex_);
    Compact();
    // The report holds everything now: no journal is left beside it.
    journal_.reset();
    const std::string journalPath = path_ + ".journal";
    ::unlink(journalPath.c_str());
  } catch (const std::exception&) {
    // The journal stays; the next run replays it.
  }
  const std::string lockPath = path_ + ".lock";
  ::unlink(lockPath.c_str());
}

void ReportQueue::Compact() {
  std::string text(kReportHeader);
  text += "\r\n";
  for (const std::string& t : texts_) text += t;
  try {
    // Failures of the report write are rethrown as QueueError carrying the original text.
    AtomicWriteFile(path_, text);
  } catch (const std::exception& e) {
    throw QueueError(e.what(), true);
  }
  const std::string journalPath = path_ + ".journal";
  // The journal is truncated only after the report write has succeeded. A throw above leaves the
  // old journal in place for replay. O_APPEND makes every Persist write land at its end.
  journal_.reset(::open(journalPath.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!journal_) throw QueueError(Errno("cannot write", journalPath, errno), true);
  ::fdatasync(journal_.get());
}

// Order matters: the journal line is written and synced first, then texts_ is updated, then the
// live report is replaced. A throw before the sync leaves texts_ holding the old line.
void ReportQueue::Persist(std::size_t k) {
  const std::string line = ReportLineText(entries_[k].line);
  if (!journal_) throw QueueError("cannot write the journal of \"" + path_ + "\"", true);
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(journal_.get(), line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0)
      throw QueueError(Errno("cannot write", path_ + ".journal", n < 0 ? errno : ENOSPC), true);
    done += static_cast<std::size_t>(n);
  }
  if (::fdatasync(journal_.get()) != 0) {
    throw QueueError(Errno("cannot write", path_ + ".journal", errno), true);
  }
  // texts_[k] changes only after the journal line is synced, so Compact and later rewrites include
  // this line only once it is on disk in the journal.
  texts_[k] = line;
  if (!live_) return;
  std::string text;
  // The size is computed first so that the report text is built with one allocation: the header
  // plus CR LF plus every cached line.
  std::size_t size = kReportHeader.size() + 2;
  for (const std::string& t : texts_) size += t.size();
  text.reserve(size);
  text += kReportHeader;
  text += "\r\n";
  for (const std::string& t : texts_) text += t;
  ReplaceUnsynced(path_, text);
}

ReportQueue::Entry& ReportQueue::At(int row, const char* call) {
  // Rows are numbered from 1; row k is entries_[k - 1]. The call name leads the message, for
  // example "Record: the plan has no row 0".
  if (row < 1 || static_cast<std::size_t>(row) > entries_.size()) {
    throw QueueError(std::string(call) + ": the plan has no row " + std::to_string(row), false);
  }
  return entries_[static_cast<std::size_t>(row) - 1];
}

RowStatus ReportQueue::StatusOf(const Entry& e) const {
  RowStatus s;
  s.row = e.work.row;
  s.state = e.state;
  s.serial = e.work.serial;
  s.mac = e.work.mac;
  // While a row is claimed, its port comes from memory, since the line has no port yet. Otherwise
  // the port comes from the report line.
  s.port = e.state == RowState::Claimed ? e.claimedBy : PortRef{e.line.port, e.line.device};
  const std::optional<std::uint16_t> id = ParseHex4(e.line.id);
  const std::optional<std::uint16_t> ver = ParseHex4(e.line.ver);
  // A device is reported only when both id and ver parse as hex. The serial comes from the line's
  // digits, and is 0 when they do not parse.
  if (id && ver) {
    DeviceSeen d;
    d.id = *id;
    d.ver = *ver;
    const std::optional<int> ser = ParseRowNumber(e.line.serial);
    d.serial = ser ? static_cast<std::uint16_t>(*ser) : 0;
    s.device = d;
  }
  // An in-doubt row gives its bare message; any other row gives its result text, such as "done" or
  // "pending".
  s.message = e.state == RowState::InDoubt ? e.message : e.line.result;
  s.heldHere = e.heldHere;
  return s;
}

std::optional<WorkRow> ReportQueue::Take(const PortRef& port) {
  std::lock_guard lock(mutex_);
  // Rows are taken in plan order: the first pending row that is unpinned or pinned to this port's
  // label. Claiming writes nothing to disk, so a killed run leaves the row pending in the report.
  for (Entry& e : entries_) {
    if (e.state != RowState::Pending) continue;
    if (!e.work.pinnedPort.empty() && e.work.pinnedPort != port.label) continue;
    e.state = RowState::Claimed;
    e.heldHere = true;
    e.claimedBy = port;
    return e.work;
  }
  return std::nullopt;
}

void ReportQueue::PutBack(int row) {
  std::lock_guard lock(mutex_);
  Entry& e = At(row, "PutBack");
  // PutBack silently does nothing for a row that is not claimed.
  if (e.state != RowState::Claimed) return;
  e.state = RowState::Pending;
  e.heldHere = false;
}

void ReportQueue::MarkInFlight(int row, const PortRef& port, const DeviceSeen& probe) {
  std::lock_guard lock(mutex_);
  Entry& e = At(row, "MarkInFlight");
  // Only a row this run claimed may go in flight. A row the queue claimed for another port would
  // still pass, since the check is on the state and heldHere only.
  if (e.state != RowState::Claimed || !e.heldHere) {
    throw QueueError("row " + std::to_string(row) + " is not claimed by this run", false);
  }
  const ReportLine before = e.line;
  e.line.port = port.label;
  e.line.device = port.device;
  e.line.result = kInFlightText;
  e.line.time = UtcTimestamp(std::chrono::system_clock::now());
  e.line.id = Hex4(probe.id);
  e.line.ver = Hex4(probe.ver);
  e.line.fields = FieldsDigest(e.work.fields);
  // If Persist throws, the line is restored and the row stays claimed. In memory the row then
  // looks as it did before the call.
  try {
    Persist(static_cast<std::size_t>(row) - 1);
  } catch (...) {
    e.line = before;
    throw;
  }
  e.state = RowState::InFlight;
}

void ReportQueue::Record(int row, const RowEnd& end) {
  std::lock_guard lock(mutex_);
  Entry& e = At(row, "Record");
  if (e.state != RowState::InFlight) {
    throw QueueError("row " + std::to_string(row) + " is not in flight", false);
  }
  // heldHere is cleared before Persist, so even a failed Record leaves the row no longer held, and
  // Settle may act on it later.
  e.heldHere = false;  // recorded or not, this run is done with it
  const ReportLine before = e.line;
  e.line.port = end.port.label;
  e.line.device = end.port.device;
  e.line.time = UtcTimestamp(end.time);
  // Without end.device, id and ver keep the values from the probe. The serial changes only on a
  // verified end with a device.
  if (end.device) {
    e.line.id = Hex4(end.device->id);
    e.line.ver = Hex4(end.device->ver);
  }
  if (end.verified) {
    e.line.result = kDoneText;
    if (end.device) e.line.serial = std::to_string(end.device->serial);
  } else {
    e.line.result = "in doubt: " + end.message;
  }
  try {
    Persist(static_cast<std::size_t>(row) - 1);
  } catch (...) {
    e.line = before;
    throw;
  }
  e.state = end.verified ? RowState::Done : RowState::InDoubt;
  e.message = end.verified ? std::string() : end.message;
}

std::optional<RowStatus> ReportQueue::FindBySerial(std::uint16_t serial) {
  std::lock_guard lock(mutex_);
  for (const Entry& e : entries_) {
    // Pending rows are skipped because their serial comes from the plan, not from a device. The
    // first match in plan order is returned.
    if (e.state != RowState::Pending && e.work.serial == serial) return StatusOf(e);
  }
  return std::nullopt;
}

void ReportQueue::Settle(int row, const RowEnd& end) {
  std::lock_guard lock(mutex_);
  Entry& e = At(row, "Settle");
  // Among the states this code reaches, only an in-doubt row passes. Claimed and in-flight rows
  // are always held here, and Record and Release leave only Done, InDoubt or Pending.
  if (e.state == RowState::Done || e.state == RowState::Pending || e.heldHere) return;
  const ReportLine before = e.line;
  e.line.port = end.port.label;
  e.line.device = end.port.device;
  e.line.result = kDoneText;
  e.line.time = UtcTimestamp(end.time);
  if (end.device) {
    e.line.serial = std::to_string(end.device->serial);
    e.line.id = Hex4(end.device->id);
    e.line.ver = Hex4(end.device->ver);
  }
  e.line.fields = FieldsDigest(e.work.fields);
  try {
    Persist(static_cast<std::size_t>(row) - 1);
  } catch (...) {
    e.line = before;
    throw;
  }
  e.state = RowState::Done;
  e.message.clear();
}

std::vector<RowStatus> ReportQueue::Release(const std::vector<int>& rows) {
  std::lock_guard lock(mutex_);
  std::vector<RowStatus> was;
  for (const int row : rows) {
    // The first pass only checks, so a done row anywhere in the list refuses the whole call before
    // any row changes. The statuses returned are taken before the release.
    const Entry& e = At(row, "Release");
    if (e.state == RowState::Done) {
      throw QueueError("row " + std::to_string(row) +
                           " is done: a device holds it; --release takes rows in flight or in "
                           "doubt only",
                       false);
    }
    was.push_back(StatusOf(e));
  }
  for (const int row : rows) {
    Entry& e = entries_[static_cast<std::size_t>(row) - 1];
    // Pending rows are left alone. A claimed or in-flight row of this run is released too and is
    // no longer held.
    if (e.state == RowState::Pending) continue;
    e.line = PendingLine(e.work);
    e.state = RowState::Pending;
    e.heldHere = false;
    e.message.clear();
    Persist(static_cast<std::size_t>(row) - 1);
  }
  return was;
}

std::vector<RowStatus> ReportQueue::InDoubt() {
  std::lock_guard lock(mutex_);
  std::vector<RowStatus> rows;
  for (const Entry& e : entries_) {
    if (e.state == RowState::InDoubt) rows.push_back(StatusOf(e));
  }
  return rows;
}

QueueCounts ReportQueue::Count() {
  std::lock_guard lock(mutex_);
  QueueCounts c;
  c.rows = static_cast<int>(entries_.size());
  for (const Entry& e : entries_) {
    switch (e.state) {
      case RowState::Pending:
        ++c.pending;
        break;
      case RowState::Claimed:
      case RowState::InFlight:
        // Claimed and in-flight rows are counted together as claimed.
        ++c.claimed;
        break;
      case RowState::InDoubt:
        ++c.inDoubt;
        break;
      case RowState::Done:
        ++c.done;
        break;
    }
  }
  return c;
}

}  // namespace q7r4::engine
