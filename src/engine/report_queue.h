#pragma once

// The report file beside a plan as a work queue: one CSV line per plan row,
//
//   row,port,device,result,serial,time,id,ver,fields
//
// with the result `pending`, `in flight`, `in doubt: MESSAGE` or `done`; id
// and ver as the device reported them (4 hex digits); fields the digest of
// the row's field texts without the passwords (FieldsDigest). A report of
// the previous version (the first six columns) is read too; its failure
// results count as in doubt. A row found in flight when a report is opened
// was in flight when its run ended: it is in doubt from then on.
//
// One run per report: the queue holds a lock file beside the report
// ("<report>.lock", naming the holder's process) for its whole life. Every
// change is appended to a journal beside the report ("<report>.journal")
// and synced before the call returns, then the report is replaced (without
// a sync of its own) when it has at most 4,000 rows; a larger report is
// left to the journal until the run ends, so that no device costs a rewrite
// of it. Opening a report replays the journal left by a run
// that was killed, writes the whole report durably and empties the
// journal; the end of the queue does the same and removes the journal. The
// report a person reads is thus always whole, and behind what the journal
// holds by at most one change (a large report: by the run).

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/work_queue.h"
#include "types/unique_fd.h"

namespace q7r4::engine {

inline constexpr std::string_view kReportHeader =
    "row,port,device,result,serial,time,id,ver,fields";
// The header of the previous version's reports, still read.
inline constexpr std::string_view kReportHeaderV1 = "row,port,device,result,serial,time";

struct ReportLine {
  int row = 0;         // 1 for the first row under the plan's header
  std::string port;    // the port it went to, as given with --ports
  std::string device;  // that port's device path
  std::string result;  // "pending", "in flight", "in doubt: MESSAGE" or "done"
  std::string serial;  // the serial number the row gives (the device's, once verified)
  std::string time;    // UTC, "2026-12-15T10:30:00Z"; empty while pending
  std::string id;      // the device's ID as it reported it, "00A1"; empty when none
  std::string ver;     // the device's firmware version, "8103"
  std::string fields;  // FieldsDigest of the row's field texts; empty while pending
  bool operator==(const ReportLine&) const = default;
};

// The report's text: the header and one line per row, CR LF after each.
std::string ReportText(const std::vector<ReportLine>& lines);

// One line of the report, CR LF at its end.
std::string ReportLineText(const ReportLine& line);

// Reads a report of this version or the previous one; a text of one
// sentence when it is neither.
std::variant<std::vector<ReportLine>, std::string> ParseReport(std::string_view text);

// Beside the plan: "plans/line7.csv" gives "plans/line7.report.csv"; a name
// without ".csv" gets ".report.csv" added.
std::string DefaultReportPath(std::string_view planPath);

// "2026-12-15T10:30:00Z".
std::string UtcTimestamp(std::chrono::system_clock::time_point when);

// 16 hex digits of libsodium's generic hash over the field names and texts
// of `fields`, passwords left out: two rows that write the same record (but
// for passwords) have the same digest.
std::string FieldsDigest(const FieldTexts& fields);

// A row's state as its report result says: "in doubt: Error CRC" gives
// InDoubt and "Error CRC". A result of the previous version other than
// done and pending is a failure after a Write frame went out: in doubt.
std::pair<RowState, std::string> StateOfResult(std::string_view result);

class ReportQueue final : public WorkQueue {
 public:
  // Opens the report at `path` for `rows` (row k at index k - 1), creating
  // it when it does not exist, and locks it for this queue's life.
  // `holder` names this program in the lock ("q7r4ctl batch"). Refusals
  // (QueueError, not unreachable), each naming the report: a path that is a
  // symbolic link (naming its target); a report another process holds
  // (naming it); a file that is no report; a report of another number of
  // rows; a row done, in flight or in doubt whose field texts differ from
  // the plan's row (naming the row). Stale temporary files of the report
  // are removed.
  static std::unique_ptr<ReportQueue> Open(const std::string& path, std::vector<WorkRow> rows,
                                           const std::string& holder);
  ~ReportQueue() override;
  ReportQueue(const ReportQueue&) = delete;
  ReportQueue& operator=(const ReportQueue&) = delete;

  const std::string& Path() const { return path_; }

  std::optional<WorkRow> Take(const PortRef& port) override;
  void PutBack(int row) override;
  void MarkInFlight(int row, const PortRef& port, const DeviceSeen& probe) override;
  void Record(int row, const RowEnd& end) override;
  std::optional<RowStatus> FindBySerial(std::uint16_t serial) override;
  void Settle(int row, const RowEnd& end) override;
  std::vector<RowStatus> Release(const std::vector<int>& rows) override;
  std::vector<RowStatus> InDoubt() override;
  QueueCounts Count() override;

 private:
  struct Entry {
    WorkRow work;
    ReportLine line;
    RowState state = RowState::Pending;
    std::string message;  // in doubt: why
    bool heldHere = false;
    PortRef claimedBy;  // the port that took it, while claimed
  };

  ReportQueue(std::string path, std::vector<Entry> entries, UniqueFd lock);
  Entry& At(int row, const char* call);
  RowStatus StatusOf(const Entry& e) const;
  // Writes entry `k`'s line to the journal (synced) and replaces the report.
  void Persist(std::size_t k);
  void Compact();

  std::string path_;
  std::vector<Entry> entries_;
  std::vector<std::string> texts_;  // each row's report line, cached
  UniqueFd lock_;
  UniqueFd journal_;
  bool live_ = true;  // the report is replaced after every change
  std::mutex mutex_;
};

}  // namespace q7r4::engine
