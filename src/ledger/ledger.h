#pragma once

// The ledger: the rows of several plans in one database, SQLite on one
// machine or PostgreSQL across many, shared by every station that draws
// from it. It is the only allocator of serial numbers and MACs: the values
// that plans' columns set are unique across the ledger by constraint.
//
// LEDGER is a "postgresql://" or "postgres://" URI (libpq's form; the
// password the libpq way) or else the path of a SQLite file.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "ledger/db.h"
#include "types/field_texts.h"

namespace q7r4::ledger {

// The layout of the ledger's tables this program reads and writes. A ledger
// made by a later layout is refused; an earlier one is brought up to this
// one in one transaction.
inline constexpr int kSchemaVersion = 1;

// A ledger that cannot be used for what a command asks (unreachable, not a
// ledger, newer, read-only, unknown plan, a refused import or release). The
// text names the cause; details, when there are several, come as lines.
class LedgerError : public std::runtime_error {
 public:
  explicit LedgerError(const std::string& what, std::vector<std::string> details = {})
      : std::runtime_error(what), details_(std::move(details)) {}
  const std::vector<std::string>& Details() const { return details_; }

 private:
  std::vector<std::string> details_;
};

enum class Access {
  Read,    // status, export, find
  Write,   // batch, release: an existing ledger
  Create,  // import: a missing SQLite file or an empty database becomes a ledger
};

// One row of a plan as import stores it: the complete field texts and the
// identities the plan's columns give.
struct PlannedRow {
  int row = 0;
  FieldTexts fields;
  std::optional<std::uint16_t> serial;  // set by the plan's serial column
  std::string mac;                      // set by its MAC column: 12 hex digits, upper case
  std::string pinned;                   // the port column
};

// A row as `export` and `find` show it.
struct LedgerRow {
  std::string plan;
  int row = 0;
  std::string state;  // "pending", "claimed", "in doubt", "done"
  std::string station;
  std::string port;
  std::string device;
  std::optional<std::uint16_t> serial;  // planned, or the device's once written
  std::string mac;                      // "00:11:22:33:44:55", or empty
  std::optional<std::uint16_t> id;      // what the device reported
  std::optional<std::uint16_t> ver;
  std::string result;  // the last outcome's text
  int attempts = 0;
  std::string time;  // UTC, ISO 8601, of the last change; empty while never changed
};

// The header of `export`, and the keys of `find --json`.
inline constexpr const char* kExportColumns[] = {"plan",   "row",      "state", "station", "port",
                                                 "device", "serial",   "mac",   "id",      "ver",
                                                 "result", "attempts", "time"};

struct Claim {
  int row = 0;
  std::string station;
  std::string port;
  std::string since;
};

struct PlanStatus {
  std::string plan;
  int rows = 0, pending = 0, claimed = 0, inDoubt = 0, done = 0;
  int doneLastHour = 0;
  std::vector<Claim> claims;
};

// What release chooses.
struct ReleaseChoice {
  std::vector<int> rows;  // these rows
  std::string station;    // or every row this station holds
  bool inDoubt = false;   // or every row in doubt
};

class Ledger {
 public:
  // Opens LEDGER. Throws LedgerError: unreachable, a refused password, a
  // file that is no SQLite database, a folder or FIFO, a read-only file
  // for Write or Create, a database with other tables and none of the
  // ledger's, a newer layout, or (Read, Write) no ledger there yet.
  // `busyMs`: how long a SQLite file locked by another process is waited
  // for before it counts as unreachable.
  static std::unique_ptr<Ledger> Open(const std::string& target, Access access, int busyMs = 5000);

  // LEDGER as it may be shown (a password as ***).
  const std::string& Shown() const { return shown_; }
  Db& Database() { return *db_; }

  // Stores a checked plan under `name`. True when it was stored, false
  // when the same name holds the same rows already. Throws LedgerError
  // when the name holds other rows, or a serial number or MAC of these
  // rows is another plan's (one detail per clash).
  bool Import(const std::string& name, const std::vector<PlannedRow>& rows);

  // The plans (or the one named; LedgerError when unknown).
  std::vector<PlanStatus> Status(const std::optional<std::string>& plan);
  std::vector<LedgerRow> Export(const std::optional<std::string>& plan);

  // The rows whose serial number, MAC (any case, with or without colons)
  // or device id is `value`.
  std::vector<LedgerRow> Find(const std::string& value);

  // Makes claimed and in-doubt rows pending again; returns them as they
  // were. LedgerError naming a done row (nothing released then).
  std::vector<LedgerRow> Release(const std::string& plan, const ReleaseChoice& choice);

  // LedgerError when the plan is not in the ledger.
  void RequirePlan(const std::string& plan);

 private:
  Ledger(std::unique_ptr<Db> db, std::string shown)
      : db_(std::move(db)), shown_(std::move(shown)) {}
  void PrepareSchema(Access access);

  std::unique_ptr<Db> db_;
  std::string shown_;
};

// Field texts as one line of text for the ledger, and back.
std::string EncodeFields(const FieldTexts& fields);
std::optional<FieldTexts> DecodeFields(const std::string& text);

// "2026-12-15T10:30:00Z".
std::string IsoTime(std::chrono::system_clock::time_point when);

}  // namespace q7r4::ledger
