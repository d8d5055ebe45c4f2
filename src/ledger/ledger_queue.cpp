/*
 * Serves one station's ports rows of one plan from a shared ledger, and keeps each row's outcome
 * in a per-port journal on disk while the ledger cannot be reached. The constructor holds the
 * ports, replays earlier journals, and returns this station's leftover claims to pending or marks
 * them in doubt before it starts the retry thread. A row then goes through Take, MarkInFlight and
 * Record. Record tries to write at once and otherwise leaves the entry to RetryLoop. Every public
 * method locks mutex_, which guards pending_, heldHere_, the cached counts and the use of the
 * connection.
 */
#include "ledger/ledger_queue.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "types/file_error.h"

namespace q7r4::ledger {
namespace {

using engine::QueueError;
using engine::RowState;
using engine::RowStatus;

// The array is zeroed and one byte is kept back, so the name is always terminated even when it is
// cut short. If the call fails, the host is taken to be "localhost".
std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

// Signal 0 only probes whether the process exists. EPERM means it exists under another user. A pid
// of 0 or less would address process groups, so it counts as not alive.
bool ProcessAlive(long pid) {
  return pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// A 64-bit key for PostgreSQL's advisory lock on a station's port.
std::int64_t LockKey(const std::string& station, const std::string& port) {
  // Each byte is mixed in with an xor and a multiply, so every process computes the same key for
  // the same station and port. The newlines keep station "a" with port "bc" apart from station
  // "ab" with port "c".
  std::string key = "q7r4ctl\n";
  key.append(station).append("\n").append(port);
  std::uint64_t h = 1469598103934665603ULL;
  for (const char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return static_cast<std::int64_t>(h);
}

// A text shorter than the 20-character form, or one that does not parse, gives the clock's epoch.
// timegm reads the fields as UTC.
std::chrono::system_clock::time_point ParseIso(const std::string& text) {
  std::tm tm{};
  if (text.size() < 20 || ::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm) == nullptr) return {};
  return std::chrono::system_clock::from_time_t(::timegm(&tm));
}

// Any text not listed here, the empty one included, reads as Pending.
RowState StateOf(const std::string& text) {
  if (text == "claimed") return RowState::Claimed;
  if (text == "in flight") return RowState::InFlight;
  if (text == "in doubt") return RowState::InDoubt;
  if (text == "done") return RowState::Done;
  return RowState::Pending;
}

std::optional<std::uint16_t> Number16(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return static_cast<std::uint16_t>(std::stol(*text));
}

// ToStatus reads these by position, and FindBySerial appends plan as index 12.
const char* kStatusColumns =
    "row_no, state, serial, mac, station, port, device, dev_serial, dev_id, dev_ver, result, "
    "changed";

RowStatus ToStatus(const Row& r) {
  RowStatus s;
  s.row = std::stoi(r[0].value_or("0"));
  s.state = StateOf(r[1].value_or(""));
  s.serial = Number16(r[2]);
  s.mac = r[3].value_or("");
  s.station = r[4].value_or("");
  s.port = {r[5].value_or(""), r[6].value_or("")};
  // A device is reported only once an id or version was recorded, and its missing parts read as 0.
  if (r[8] || r[9]) {
    s.device = engine::DeviceSeen{Number16(r[7]).value_or(0), Number16(r[8]).value_or(0),
                                  Number16(r[9]).value_or(0)};
  }
  s.message = r[10].value_or("");
  s.since = ParseIso(r[11].value_or(""));
  return s;
}

// The member pointer picks which of the device's numbers to store. No device gives an empty Value.
Value Opt16(const std::optional<engine::DeviceSeen>& d, std::uint16_t engine::DeviceSeen::*m) {
  return d ? Value(static_cast<std::int64_t>((*d).*m)) : Value();
}

}  // namespace

// The order matters: hold the ports, then replay the journals, then recover this station's rows.
// The retry thread starts only after all of that has succeeded.
LedgerQueue::LedgerQueue(std::unique_ptr<Ledger> ledger, QueueOptions options)
    : ledger_(std::move(ledger)), options_(std::move(options)), host_(HostName()) {
  ledger_->RequirePlan(options_.plan);
  for (const engine::PortRef& p : options_.ports) {
    journals_.emplace_back(p.label, Journal(options_.journalFolder, ledger_->Shown(), options_.plan,
                                            options_.station, p.label));
  }
  try {
    // The ports are held before the journals are read, so two processes for the same station and
    // port never replay the same journal.
    HoldPorts();
    // What an earlier run of this station could not record comes first.
    for (auto& [label, journal] : journals_) {
      for (JournalEntry& e : journal.Load()) pending_.push_back(std::move(e));
    }
    // If the journal cannot be recorded, the start is refused. The entries stay in their files,
    // because FlushLocked empties those only after it succeeds.
    if (!FlushLocked()) {
      throw LedgerError("the ledger " + ledger_->Shown() + " does not take the journal of an " +
                        "earlier run: " + lastOutage_);
    }
    // $1 to $3 are fixed, so with two ports the port list becomes "$4, $5".
    Params params{options_.plan, options_.station, IsoTime(std::chrono::system_clock::now())};
    std::string ports;
    for (const engine::PortRef& p : options_.ports) {
      params.emplace_back(p.label);
      ports += (ports.empty() ? "$" : ", $") + std::to_string(params.size());
    }
    if (!ports.empty()) {
      InTransaction(ledger_->Database(), [&] {
        Db& db = ledger_->Database();
        // A row that was only claimed had not reached any device yet, so it simply becomes pending
        // again.
        db.Exec(
            "UPDATE ledger_rows SET state = 'pending', station = '', port = '', device = '', "
            "changed = $3 WHERE plan = $1 AND station = $2 AND state = 'claimed' AND port IN (" +
                ports + ")",
            params);
        // A row that was in flight may have been written to its device already, so it is marked in
        // doubt and not handed out again.
        db.Exec(
            "UPDATE ledger_rows SET state = 'in doubt', result = 'the station stopped while "
            "the row was in flight', changed = $3 WHERE plan = $1 AND station = $2 AND state "
            "= 'in flight' AND port IN (" +
                ports + ")",
            params);
      });
    }
  } catch (const DbError& e) {
    // A failed start lets go of the ports, so a later attempt is not refused as a second process.
    ReleasePorts();
    throw LedgerError(e.what());
  } catch (const FileError& e) {
    ReleasePorts();
    throw LedgerError(e.what());
  } catch (...) {
    ReleasePorts();
    throw;
  }
  retry_ = std::thread([this] { RetryLoop(); });
}

// Stops and joins the retry thread before its own flush, so two flushes never run at once. Ends
// still unrecorded after that remain in their journals for the next start.
LedgerQueue::~LedgerQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (retry_.joinable()) retry_.join();
  std::lock_guard lock(mutex_);
  FlushLocked();
  ReleasePorts();
}

// On PostgreSQL a session advisory lock decides who holds a port, and ledger_holders only records
// who that is. On SQLite the holder row decides on its own.
void LedgerQueue::HoldPorts() {
  Db& db = ledger_->Database();
  const bool pg = db.Kind() == Engine::Postgres;
  const std::string now = IsoTime(std::chrono::system_clock::now());
  for (const engine::PortRef& p : options_.ports) {
    auto refuse = [&](const Row& holder) {
      return LedgerError("the station " + options_.station + " port " + p.label +
                         " is in use by process " + holder[1].value_or("?") + " on " +
                         holder[0].value_or("?") + " since " + holder[2].value_or("?") +
                         "; one process per station and port");
    };
    const Params key{options_.station, p.label};
    if (pg) {
      // A try-lock returns at once. Any answer other than true counts as refused.
      const Result got =
          db.Exec("SELECT pg_try_advisory_lock($1)", {LockKey(options_.station, p.label)});
      if (got.rows.empty() || got.rows[0][0].value_or("f") != "t") {
        const Result holder = db.Exec(
            "SELECT host, pid, since FROM ledger_holders WHERE station = $1 AND port = $2", key);
        // When the lock holder left no row, the message shows "?" for its host, pid and start
        // time.
        throw refuse(holder.rows.empty() ? Row{std::nullopt, std::nullopt, std::nullopt}
                                         : holder.rows[0]);
      }
    }
    InTransaction(db, [&] {
      const Result holder = db.Exec(
          "SELECT host, pid, since FROM ledger_holders WHERE station = $1 AND port = $2", key);
      // A holder from another host is always refused, because its process cannot be probed from
      // here. The same process, or a dead one on this host, is taken over.
      if (!pg && !holder.rows.empty()) {
        const long pid = std::atol(holder.rows[0][1].value_or("0").c_str());
        const bool mine = holder.rows[0][0].value_or("") == host_ && pid == ::getpid();
        const bool gone = holder.rows[0][0].value_or("") == host_ && !ProcessAlive(pid);
        if (!mine && !gone) throw refuse(holder.rows[0]);
      }
      db.Exec(
          "INSERT INTO ledger_holders (station, port, host, pid, since) VALUES ($1, $2, $3, $4, "
          "$5) ON CONFLICT (station, port) DO UPDATE SET host = excluded.host, pid = "
          "excluded.pid, since = excluded.since",
          {options_.station, p.label, host_, static_cast<std::int64_t>(::getpid()), now});
    });
  }
}

// Swallows every failure, so it can run in the destructor and in the constructor's error paths.
void LedgerQueue::ReleasePorts() noexcept {
  try {
    Db& db = ledger_->Database();
    for (const engine::PortRef& p : options_.ports) {
      // Only this host and pid's rows are deleted, so a process that has since taken the port over
      // keeps its row.
      db.Exec(
          "DELETE FROM ledger_holders WHERE station = $1 AND port = $2 AND host = $3 AND pid "
          "= $4",
          {options_.station, p.label, host_, static_cast<std::int64_t>(::getpid())});
    }
    if (db.Kind() == Engine::Postgres) db.Exec("SELECT pg_advisory_unlock_all()");
  } catch (...) {
    // The ledger is gone: a later start of this station takes the ports over.
  }
}

// Runs `work` against the ledger and turns its failures into QueueError. Only a lost connection is
// marked as worth retrying, and its text is kept in lastOutage_ for later messages.
template <typename Work>
auto LedgerQueue::Guarded(Work&& work) -> decltype(work()) {
  Db& db = ledger_->Database();
  // A new connection lost the old one's session locks on the ports: taken again.
  auto holdAgain = [&] {
    // The connection's generation changes when it is reopened. After a reconnect the port holds
    // are taken again, so a lost PostgreSQL session lock does not leave the port open to another
    // process.
    if (db.Generation() == heldGeneration_) return;
    HoldPorts();
    heldGeneration_ = db.Generation();
  };
  try {
    if constexpr (std::is_void_v<decltype(work())>) {
      work();
      holdAgain();
    } else {
      auto result = work();
      holdAgain();
      return result;
    }
  } catch (const DbError& e) {
    if (e.Fault() == DbFault::Unreachable) {
      lastOutage_ = e.what();
      throw QueueError("ledger unreachable: " + lastOutage_ + "; retrying", true);
    }
    throw QueueError(e.what(), false);
  } catch (const LedgerError& e) {
    throw QueueError(e.what(), false);
  }
}

// A port not named in the options gets its journal the first time one of its rows ends.
Journal& LedgerQueue::JournalOf(const std::string& portLabel) {
  for (auto& [label, journal] : journals_) {
    if (label == portLabel) return journal;
  }
  journals_.emplace_back(portLabel, Journal(options_.journalFolder, ledger_->Shown(), options_.plan,
                                            options_.station, portLabel));
  return journals_.back().second;
}

// Writes every pending end in one transaction, so they are recorded all together or not at all. It
// returns false, keeping them, when the ledger refuses or cannot be reached.
bool LedgerQueue::FlushLocked() {
  if (pending_.empty()) return true;
  Db& db = ledger_->Database();
  try {
    InTransaction(db, [&] {
      for (const JournalEntry& e : pending_) {
        // Only claimed, in-flight or in-doubt rows are updated. A row released to pending, or
        // already done, is left as it is. A verified end stores "done" as its result and any other
        // stores its message.
        db.Exec(
            "UPDATE ledger_rows SET state = $3, result = $4, station = $5, port = $6, device = "
            "$7, dev_serial = $8, dev_id = $9, dev_ver = $10, changed = $11 WHERE plan = $1 AND "
            "row_no = $2 AND state IN ('claimed', 'in flight', 'in doubt')",
            {options_.plan, static_cast<std::int64_t>(e.row),
             std::string(e.end.verified ? "done" : "in doubt"),
             e.end.verified ? std::string("done") : e.end.message, options_.station,
             e.end.port.label, e.end.port.device, Opt16(e.end.device, &engine::DeviceSeen::serial),
             Opt16(e.end.device, &engine::DeviceSeen::id),
             Opt16(e.end.device, &engine::DeviceSeen::ver), IsoTime(e.end.time)});
      }
    });
  } catch (const DbError& e) {
    lastOutage_ = e.what();
    return false;
  }
  // Recorded ends change the counts in ways not tracked here, so the cached counts are dropped.
  pending_.clear();
  counts_.reset();
  for (auto& [label, journal] : journals_) {
    try {
      // Saving an empty list removes each journal file.
      journal.Save({});
    } catch (const FileError&) {
      // An entry recorded twice changes nothing: the update above is the same.
    }
  }
  return true;
}

bool LedgerQueue::Flush() {
  std::lock_guard lock(mutex_);
  return FlushLocked();
}

std::size_t LedgerQueue::Unrecorded() {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

void LedgerQueue::RetryLoop() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    // wait_for releases the mutex while it waits, so the other methods can run. The loop wakes
    // every retryEvery or when the destructor notifies it.
    wake_.wait_for(lock, options_.retryEvery);
    if (!stopping_) FlushLocked();
  }
}

// Claims the first pending row this port may take, either unpinned or pinned to this port. The
// ends still waiting are written first, so no new work is handed out while they wait.
std::optional<engine::WorkRow> LedgerQueue::Take(const engine::PortRef& port) {
  std::lock_guard lock(mutex_);
  if (!FlushLocked()) {
    throw QueueError("ledger unreachable: " + lastOutage_ + "; retrying", true);
  }
  return Guarded([&]() -> std::optional<engine::WorkRow> {
    Db& db = ledger_->Database();
    const bool pg = db.Kind() == Engine::Postgres;
    // A claim lost with the machine's power is a row pending again, which no
    // device has yet: it need not wait for the disk. What goes durably to
    // disk next (the row in flight) takes it along.
    if (!pg) db.Exec("PRAGMA synchronous=NORMAL");
    struct Durable {
      Db& db;
      bool pg;
      ~Durable() {
        try {
          if (!pg) db.Exec("PRAGMA synchronous=FULL");
        } catch (...) {
          // The next statement finds the file as broken as this one did.
        }
      }
    } durable{db, pg};
    // The SELECT and the claim are separate statements, so another station can claim the row in
    // between. The UPDATE's state guard then changes nothing, and the loop looks for the next row.
    for (;;) {
      std::optional<engine::WorkRow> taken =
          InTransaction(db, [&]() -> std::optional<engine::WorkRow> {
            if (pg) db.Exec("SET LOCAL synchronous_commit = off");
            // The first pending row, straight from the (plan, state, row_no)
            // index. Written as "state = 'pending' ORDER BY row_no", the
            // server may walk the primary key from row 1 instead once
            // its statistics say most rows are pending, past every row
            // taken since: a cost that grows with each device. The state
            // as a range (of one value) leaves it only the state index
            // for this order.
            const Result r = db.Exec(
                "SELECT row_no, fields, serial, mac, pinned FROM ledger_rows WHERE plan = $1 AND "
                "state >= 'pending' AND state <= 'pending' AND (pinned = '' OR pinned = $2) "
                "ORDER BY state, row_no LIMIT 1" +
                    std::string(pg ? " FOR UPDATE SKIP LOCKED" : ""),
                {options_.plan, port.label});
            // No pending row for this port means the plan is finished here, which is not an error.
            if (r.rows.empty()) return std::nullopt;
            const Row& row = r.rows[0];
            engine::WorkRow work;
            work.row = std::stoi(row[0].value_or("0"));
            const std::optional<FieldTexts> fields = DecodeFields(row[1].value_or(""));
            if (!fields) {
              throw LedgerError("row " + std::to_string(work.row) + " of the plan \"" +
                                options_.plan + "\" holds damaged field texts");
            }
            work.fields = *fields;
            work.serial = Number16(row[2]);
            work.mac = row[3].value_or("");
            work.pinnedPort = row[4].value_or("");
            const Result claimed = db.Exec(
                "UPDATE ledger_rows SET state = 'claimed', station = $3, port = $4, device = $5, "
                "changed = $6 WHERE plan = $1 AND row_no = $2 AND state = 'pending'",
                {options_.plan, static_cast<std::int64_t>(work.row), options_.station, port.label,
                 port.device, IsoTime(std::chrono::system_clock::now())});
            if (claimed.changed != 1) {
              work.row = 0;  // another station was quicker: the next one
            }
            return work;
          });
      if (!taken) return std::nullopt;
      // Row 0 is the value set when the claim was lost to another station.
      if (taken->row == 0) continue;
      heldHere_.insert(taken->row);
      // Cached counts are kept current by moving one row from pending to claimed, which saves a
      // query.
      if (counts_) {
        --counts_->pending;
        ++counts_->claimed;
      }
      return taken;
    }
  });
}

// Returns a claimed row to pending. The station guard leaves a row alone if it was released and
// taken by another station in the meantime.
void LedgerQueue::PutBack(int row) {
  std::lock_guard lock(mutex_);
  counts_.reset();
  // A row whose frame is going out already stays where it is, held here.
  const bool back = Guarded([&] {
    return ledger_->Database()
               .Exec(
                   "UPDATE ledger_rows SET state = 'pending', station = '', port = '', device "
                   "= '', changed = $4 WHERE plan = $1 AND row_no = $2 AND station = $3 AND "
                   "state = 'claimed'",
                   {options_.plan, static_cast<std::int64_t>(row), options_.station,
                    IsoTime(std::chrono::system_clock::now())})
               .changed == 1;
  });
  // The row is forgotten here only if it actually went back.
  if (back) heldHere_.erase(row);
}

// Records the attempt before the device is written: attempts goes up by one, and the device's id
// and version from the probe are stored.
void LedgerQueue::MarkInFlight(int row, const engine::PortRef& port,
                               const engine::DeviceSeen& probe) {
  std::lock_guard lock(mutex_);
  Guarded([&] {
    const Result r = ledger_->Database().Exec(
        "UPDATE ledger_rows SET state = 'in flight', port = $4, device = $5, dev_serial = NULL, "
        "dev_id = $6, dev_ver = $7, attempts = attempts + 1, result = 'in flight', changed = $8 "
        "WHERE plan = $1 AND row_no = $2 AND station = $3 AND state = 'claimed'",
        {options_.plan, static_cast<std::int64_t>(row), options_.station, port.label, port.device,
         static_cast<std::int64_t>(probe.id), static_cast<std::int64_t>(probe.ver),
         IsoTime(std::chrono::system_clock::now())});
    // A row released by another command in the meantime must not be written. Guarded turns this
    // error into a QueueError that is not retried.
    if (r.changed != 1) {
      throw LedgerError("row " + std::to_string(row) + " of the plan \"" + options_.plan +
                        "\" is no longer claimed by the station " + options_.station +
                        " (released meanwhile); it is not written");
    }
  });
}

// Queues the end and tries to record it right away. If the ledger cannot be reached, the end is
// saved to its port's journal on disk.
void LedgerQueue::Record(int row, const engine::RowEnd& end) {
  std::lock_guard lock(mutex_);
  // The row ends, so it is no longer held here, whether or not the write succeeds.
  const bool held = heldHere_.erase(row) != 0;
  // Cached counts are adjusted only when this end is recorded alone. Older ends recorded in the
  // same flush would change counts in ways not tracked here.
  const bool alone = pending_.empty();
  pending_.push_back({row, end});
  const std::optional<engine::QueueCounts> before = counts_;
  if (FlushLocked()) {
    // A row claimed here that ends: the reading stays good with it applied.
    if (before && held && alone) {
      // For example, claimed 3 and done 10 become claimed 2 and done 11 after a verified end.
      counts_ = before;
      --counts_->claimed;
      ++(end.verified ? counts_->done : counts_->inDoubt);
    }
    return;
  }
  // The ledger is down: the end waits in the port's journal, on disk, and
  // the retry loop records it when the ledger answers again.
  std::vector<JournalEntry> ofPort;
  // The port's journal file is replaced whole, so it gets every unrecorded end of that port, older
  // ones included.
  for (const JournalEntry& e : pending_) {
    if (e.end.port.label == end.port.label) ofPort.push_back(e);
  }
  try {
    JournalOf(end.port.label).Save(ofPort);
  } catch (const FileError& e) {
    // The end is neither in the ledger nor on disk, so the error is not retryable.
    throw QueueError(std::string("the end of row ") + std::to_string(row) +
                         " cannot be recorded: the ledger is unreachable (" + lastOutage_ +
                         ") and " + e.what(),
                     false);
  }
}

// Looks up a planned serial across every plan. Other plans are included so that a device already
// finished under another plan is recognised.
std::optional<RowStatus> LedgerQueue::FindBySerial(std::uint16_t serial) {
  std::lock_guard lock(mutex_);
  return Guarded([&]() -> std::optional<RowStatus> {
    const Result r = ledger_->Database().Exec(
        std::string("SELECT ") + kStatusColumns + ", plan FROM ledger_rows WHERE serial = $1",
        {static_cast<std::int64_t>(serial)});
    if (r.rows.empty()) return std::nullopt;
    RowStatus s = ToStatus(r.rows[0]);
    // The plan name comes after the status columns, at index 12.
    const bool ours = r.rows[0][12].value_or("") == options_.plan;
    // Another plan's row counts only once done: this queue settles none of its rows.
    if (s.state == RowState::Pending || (!ours && s.state != RowState::Done)) return std::nullopt;
    s.heldHere = ours && heldHere_.count(s.row) != 0;
    return s;
  });
}

// Marks a row done from the device's own evidence. Rows held here are skipped, because their end
// comes through Record.
void LedgerQueue::Settle(int row, const engine::RowEnd& end) {
  std::lock_guard lock(mutex_);
  if (heldHere_.count(row) != 0) return;
  counts_.reset();
  Guarded([&] {
    ledger_->Database().Exec(
        "UPDATE ledger_rows SET state = 'done', result = 'done', station = $3, port = $4, device "
        "= $5, dev_serial = $6, dev_id = $7, dev_ver = $8, changed = $9 WHERE plan = $1 AND "
        "row_no = $2 AND state IN ('claimed', 'in flight', 'in doubt')",
        {options_.plan, static_cast<std::int64_t>(row), options_.station, end.port.label,
         end.port.device, Opt16(end.device, &engine::DeviceSeen::serial),
         Opt16(end.device, &engine::DeviceSeen::id), Opt16(end.device, &engine::DeviceSeen::ver),
         IsoTime(end.time)});
  });
}

// Delegates to Ledger::Release, which refuses done rows. Its LedgerError reaches the caller as a
// QueueError that is not retried.
std::vector<RowStatus> LedgerQueue::Release(const std::vector<int>& rows) {
  std::lock_guard lock(mutex_);
  counts_.reset();
  return Guarded([&] {
    std::vector<RowStatus> out;
    for (const LedgerRow& r : ledger_->Release(options_.plan, ReleaseChoice{rows, {}, false})) {
      RowStatus s;
      s.row = r.row;
      // ToLedgerRow already shows in-flight rows as claimed, so only these two states can come
      // back.
      s.state = r.state == "in doubt" ? RowState::InDoubt : RowState::Claimed;
      s.serial = r.serial;
      s.station = r.station;
      s.port = {r.port, r.device};
      s.message = r.result;
      s.since = ParseIso(r.time);
      out.push_back(std::move(s));
      heldHere_.erase(r.row);
    }
    return out;
  });
}

std::vector<RowStatus> LedgerQueue::InDoubt() {
  std::lock_guard lock(mutex_);
  return Guarded([&] {
    std::vector<RowStatus> out;
    for (const Row& r : ledger_->Database()
                            .Exec(std::string("SELECT ") + kStatusColumns +
                                      " FROM ledger_rows WHERE plan = $1 AND state = 'in doubt' "
                                      "ORDER BY row_no",
                                  {options_.plan})
                            .rows) {
      out.push_back(ToStatus(r));
    }
    return out;
  });
}

// Reuses the counts cached within kCountsReused. CountNow always queries.
engine::QueueCounts LedgerQueue::Count() {
  std::lock_guard lock(mutex_);
  if (counts_ && std::chrono::steady_clock::now() - countedAt_ < kCountsReused) return *counts_;
  return CountLocked();
}

engine::QueueCounts LedgerQueue::CountNow() {
  std::lock_guard lock(mutex_);
  return CountLocked();
}

// Queries the counts per state and caches the result with its time. The rows total includes every
// state, and in-flight rows are counted as claimed.
engine::QueueCounts LedgerQueue::CountLocked() {
  return Guarded([&] {
    engine::QueueCounts c;
    for (const Row& r :
         ledger_->Database()
             .Exec("SELECT state, count(*) FROM ledger_rows WHERE plan = $1 GROUP BY state",
                   {options_.plan})
             .rows) {
      const int n = std::stoi(r[1].value_or("0"));
      const RowState s = StateOf(r[0].value_or(""));
      c.rows += n;
      if (s == RowState::Pending) c.pending += n;
      if (s == RowState::Claimed || s == RowState::InFlight) c.claimed += n;
      if (s == RowState::InDoubt) c.inDoubt += n;
      if (s == RowState::Done) c.done += n;
    }
    counts_ = c;
    countedAt_ = std::chrono::steady_clock::now();
    return c;
  });
}

}  // namespace q7r4::ledger
