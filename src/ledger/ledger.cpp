/*
 * Keeps the ledger's plans and rows in SQLite or PostgreSQL behind one set of statements. Open
 * connects to the database and has PrepareSchema check or build the table layout before any other
 * call runs. Import stores a plan's rows whole or not at all. Status, Export and Find read rows
 * back through ToLedgerRow. Release returns chosen rows to pending. Field texts are stored as
 * comma-joined hex, and a plan is identified by a digest over its rows, so importing the same plan
 * twice is recognised and not repeated.
 */
#include "ledger/ledger.h"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

#include "engine/report_queue.h"
#include "types/field_table.h"

namespace q7r4::ledger {
namespace {

// Each layout's statements, from nothing to that layout. A later layout
// adds its own step from the one before.
const std::vector<std::string>& SchemaV1() {
  // Every statement uses IF NOT EXISTS, so running the whole list against a ledger that already
  // has some of these tables is harmless; PrepareSchema runs all of them each time it builds or
  // upgrades. In both SQLite and PostgreSQL a UNIQUE column accepts any number of NULLs, so rows
  // whose plan sets no serial or MAC never clash with each other.
  static const std::vector<std::string> steps = {
      R"(CREATE TABLE IF NOT EXISTS ledger_meta (
           name TEXT PRIMARY KEY,
           value TEXT NOT NULL))",
      R"(CREATE TABLE IF NOT EXISTS ledger_plans (
           name TEXT PRIMARY KEY,
           digest TEXT NOT NULL,
           row_count INTEGER NOT NULL,
           imported TEXT NOT NULL))",
      // serial and mac: the identities the plan's columns set; NULL when the
      // plan sets none (such rows take the settings file's value).
      R"(CREATE TABLE IF NOT EXISTS ledger_rows (
           plan TEXT NOT NULL REFERENCES ledger_plans(name),
           row_no INTEGER NOT NULL,
           fields TEXT NOT NULL,
           serial INTEGER UNIQUE,
           mac TEXT UNIQUE,
           pinned TEXT NOT NULL,
           state TEXT NOT NULL,
           station TEXT NOT NULL DEFAULT '',
           port TEXT NOT NULL DEFAULT '',
           device TEXT NOT NULL DEFAULT '',
           dev_serial INTEGER,
           dev_id INTEGER,
           dev_ver INTEGER,
           result TEXT NOT NULL DEFAULT '',
           attempts INTEGER NOT NULL DEFAULT 0,
           changed TEXT NOT NULL DEFAULT '',
           PRIMARY KEY (plan, row_no)))",
      "CREATE INDEX IF NOT EXISTS ledger_rows_state ON ledger_rows (plan, state, row_no)",
      R"(CREATE TABLE IF NOT EXISTS ledger_holders (
           station TEXT NOT NULL,
           port TEXT NOT NULL,
           host TEXT NOT NULL,
           pid INTEGER NOT NULL,
           since TEXT NOT NULL,
           PRIMARY KEY (station, port)))",
  };
  return steps;
}

// Two lowercase digits per byte, high nibble first: the bytes 0x0f 0xa0 become "0fa0", and an
// empty input gives an empty string.
std::string Hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Reverses Hex and accepts only its output: an odd length or any character outside 0-9 and a-f,
// uppercase included, gives nullopt. For example "0fa0" gives the two bytes 0x0f 0xa0.
std::optional<std::string> Unhex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t k = 0; k < text.size(); k += 2) {
    const int hi = nibble(text[k]);
    const int lo = nibble(text[k + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// Puts a colon before every pair after the first, so "001122334455" becomes "00:11:22:33:44:55";
// an empty MAC stays empty.
std::string MacWithColons(const std::string& mac) {
  std::string out;
  for (std::size_t k = 0; k < mac.size(); ++k) {
    if (k > 0 && k % 2 == 0) out += ':';
    out += mac[k];
  }
  return out;
}

// A NULL column and an empty text both mean no number.
std::optional<std::uint16_t> Number16(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return static_cast<std::uint16_t>(std::stol(*text));
}

// ToLedgerRow reads these by position, so this order and its indices must change together.
const char* kRowColumns =
    "plan, row_no, state, station, port, device, serial, mac, dev_serial, dev_id, dev_ver, "
    "result, attempts, changed";

// Turns a row selected with kRowColumns into the form that export and find show.
LedgerRow ToLedgerRow(const Row& r) {
  LedgerRow row;
  row.plan = r[0].value_or("");
  row.row = std::stoi(r[1].value_or("0"));
  row.state = r[2].value_or("");
  // "in flight" is shown as claimed, so readers see four states. Status counts both of these
  // stored states together as claimed.
  if (row.state == "in flight") row.state = "claimed";
  row.station = r[3].value_or("");
  row.port = r[4].value_or("");
  row.device = r[5].value_or("");
  row.serial = Number16(r[6]);
  // A row whose plan set no serial shows the serial the device reported once one was written.
  if (!row.serial) row.serial = Number16(r[8]);
  row.mac = MacWithColons(r[7].value_or(""));
  row.id = Number16(r[9]);
  row.ver = Number16(r[10]);
  row.result = r[11].value_or("");
  row.attempts = std::stoi(r[12].value_or("0"));
  row.time = r[13].value_or("");
  return row;
}

// Feeds one text line per row into a 16-byte libsodium generic hash and returns it as 32 hex
// digits. The same rows in the same order always give the same digest, and Import compares digests
// to tell a repeat import from a different plan under the same name.
std::string PlanDigest(const std::vector<PlannedRow>& rows) {
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, 16);
  for (const PlannedRow& r : rows) {
    // Each line reads row|fields|serial|mac|pinned. The fields and the pinned port are
    // hex-encoded, so a '|' or newline inside them cannot move text from one part into another and
    // give two different plans the same line.
    const std::string line = std::to_string(r.row) + "|" + EncodeFields(r.fields) + "|" +
                             (r.serial ? std::to_string(*r.serial) : "") + "|" + r.mac + "|" +
                             Hex(r.pinned) + "\n";
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(line.data()),
                              line.size());
  }
  unsigned char out[16];
  crypto_generichash_final(&state, out, sizeof out);
  return Hex(std::string_view(reinterpret_cast<const char*>(out), sizeof out));
}

}  // namespace

std::string IsoTime(std::chrono::system_clock::time_point when) {
  return engine::UtcTimestamp(when);
}

// Joins the hex of every field in kFieldTable order with commas. Because hex never contains a
// comma, DecodeFields can split on commas safely. An empty field leaves nothing between its
// commas.
std::string EncodeFields(const FieldTexts& fields) {
  std::string out;
  for (const FieldInfo& f : kFieldTable) {
    if (!out.empty()) out += ',';
    out += Hex(fields.*(f.member));
  }
  return out;
}

// Splits on commas and gives the last field everything that remains. With a table of three fields,
// "61,,6263" decodes to "a", "", "bc". Too few commas, or a comma or a bad digit left inside a
// piece, gives nullopt.
std::optional<FieldTexts> DecodeFields(const std::string& text) {
  FieldTexts fields;
  std::size_t start = 0;
  for (std::size_t k = 0; k < kFieldTable.size(); ++k) {
    // The last field has no comma after it, so its end is the end of the text.
    const std::size_t end = k + 1 < kFieldTable.size() ? text.find(',', start) : text.size();
    if (end == std::string::npos) return std::nullopt;
    auto bytes = Unhex(std::string_view(text).substr(start, end - start));
    if (!bytes) return std::nullopt;
    fields.*(kFieldTable[k].member) = std::move(*bytes);
    start = end + 1;
  }
  return fields;
}

// Wraps every DbError in a LedgerError, so callers handle one kind of exception. Shown keeps a
// PostgreSQL password out of messages.
std::unique_ptr<Ledger> Ledger::Open(const std::string& target, Access access, int busyMs) {
  if (target.empty()) {
    throw LedgerError("no ledger given: pass --ledger LEDGER or set Q7R4_LEDGER");
  }
  std::unique_ptr<Db> db;
  std::string shown;
  try {
    if (IsPostgresUri(target)) {
      shown = MaskPassword(target);
      db = ConnectPostgres(target);
    } else {
      shown = "\"" + target + "\"";
      struct stat st {};
      // Only Create may start from a missing file. A missing file is named with the import hint
      // here, and any other stat failure is left for OpenSqlite to report.
      if (access != Access::Create && ::stat(target.c_str(), &st) != 0 && errno == ENOENT) {
        throw LedgerError("the ledger file \"" + target +
                          "\" does not exist; q7r4ctl ledger import makes one");
      }
      db = OpenSqlite(target,
                      access == Access::Read    ? FileMode::ReadOnly
                      : access == Access::Write ? FileMode::ReadWrite
                                                : FileMode::Create,
                      busyMs);
    }
  } catch (const DbError& e) {
    throw LedgerError(e.what());
  }
  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Ledger> ledger(new Ledger(std::move(db), shown));
  try {
    ledger->PrepareSchema(access);
  } catch (const DbError& e) {
    throw LedgerError(e.what());
  }
  return ledger;
}

// Refuses a database that holds other tables, a newer layout, or an older one opened for reading.
// Otherwise, when the layout is missing or older, it runs every schema step and records
// kSchemaVersion.
void Ledger::PrepareSchema(Access access) {
  const bool pg = db_->Kind() == Engine::Postgres;
  const Result listed = db_->Exec(
      pg ? "SELECT table_name FROM information_schema.tables WHERE table_schema = "
           "current_schema() ORDER BY table_name"
         : "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
           "ORDER BY name");
  std::vector<std::string> tables;
  for (const Row& r : listed.rows) tables.push_back(r[0].value_or(""));
  const bool isLedger = std::find(tables.begin(), tables.end(), "ledger_meta") != tables.end();
  // A database is taken to be a ledger only when ledger_meta exists. Any other table means foreign
  // data, and the message lists at most five of its tables.
  if (!isLedger && !tables.empty()) {
    std::string names;
    for (std::size_t k = 0; k < tables.size() && k < 5; ++k) names += (k ? ", " : "") + tables[k];
    if (tables.size() > 5) names += ", ...";
    throw LedgerError("the ledger " + shown_ + " is not a ledger: it holds other tables (" + names +
                      ") and none of the ledger's");
  }
  if (!isLedger && access != Access::Create) {
    throw LedgerError("the ledger " + shown_ +
                      " holds no ledger yet; q7r4ctl ledger import makes one");
  }
  if (isLedger) {
    const Result v = db_->Exec("SELECT value FROM ledger_meta WHERE name = 'schema'");
    // A ledger_meta without a schema row counts as layout 0, which is older than any real layout.
    const int version = v.rows.empty() ? 0 : std::atoi(v.rows[0][0].value_or("0").c_str());
    if (version > kSchemaVersion) {
      throw LedgerError("the ledger " + shown_ + " was made by a newer q7r4ctl (table layout " +
                        std::to_string(version) + "; this one knows layout " +
                        std::to_string(kSchemaVersion) +
                        " and earlier); use the q7r4ctl that made it, or a newer one");
    }
    // This is the common path: an up-to-date ledger needs no transaction at all.
    if (version == kSchemaVersion) return;
    if (access == Access::Read) {
      throw LedgerError("the ledger " + shown_ + " has the older table layout " +
                        std::to_string(version) +
                        "; a command that writes to it (import, release, batch) brings it up to " +
                        std::to_string(kSchemaVersion));
    }
  }
  // A new ledger, or an older one brought up to this layout: all in one
  // transaction, so that it ends either whole or untouched.
  InTransaction(*db_, [&] {
    // A fixed transaction-scoped key makes concurrent PostgreSQL preparers take turns. The lock is
    // released when the transaction ends.
    if (pg) db_->Exec("SELECT pg_advisory_xact_lock(7417001)");
    for (const std::string& sql : SchemaV1()) db_->Exec(sql);
    // The version is read again inside the transaction, because another process may have written a
    // newer layout after the first check.
    const Result v = db_->Exec("SELECT value FROM ledger_meta WHERE name = 'schema'");
    const int version = v.rows.empty() ? 0 : std::atoi(v.rows[0][0].value_or("0").c_str());
    if (version > kSchemaVersion) {
      throw LedgerError("the ledger " + shown_ + " was made by a newer q7r4ctl meanwhile");
    }
    // An upsert, so a new ledger and an upgraded one take the same path.
    db_->Exec(
        "INSERT INTO ledger_meta (name, value) VALUES ('schema', $1) ON CONFLICT (name) DO "
        "UPDATE SET value = excluded.value",
        {std::to_string(kSchemaVersion)});
  });
}

// The error lists the plans the ledger does hold, or says it holds none, so a mistyped name is
// easy to spot.
void Ledger::RequirePlan(const std::string& plan) {
  const Result r = db_->Exec("SELECT row_count FROM ledger_plans WHERE name = $1", {plan});
  if (!r.rows.empty()) return;
  const Result all = db_->Exec("SELECT name FROM ledger_plans ORDER BY name");
  std::string names;
  for (const Row& row : all.rows) names += (names.empty() ? "" : ", ") + row[0].value_or("");
  throw LedgerError(
      "the ledger " + shown_ + " holds no plan \"" + plan + "\"" +
      (names.empty() ? std::string(" (it holds no plans at all)") : " (its plans: " + names + ")"));
}

// Checks the name and then the identities, and inserts everything in one transaction, so any
// refusal leaves the ledger untouched.
bool Ledger::Import(const std::string& name, const std::vector<PlannedRow>& rows) {
  const std::string digest = PlanDigest(rows);
  const std::string now = IsoTime(std::chrono::system_clock::now());
  const bool pg = db_->Kind() == Engine::Postgres;
  try {
    return InTransaction(*db_, [&]() -> bool {
      // Imports wait for each other, so that the check against the other
      // plans sees everything the constraint will.
      if (pg) db_->Exec("SELECT pg_advisory_xact_lock(7417002)");
      // Under the advisory lock, a second import of the same name waits here and then sees the
      // first one's rows.
      const Result existing = db_->Exec("SELECT digest FROM ledger_plans WHERE name = $1", {name});
      if (!existing.rows.empty()) {
        // The same name with the same digest is a repeat import: nothing is written, and the
        // result is false.
        if (existing.rows[0][0].value_or("") == digest) return false;
        throw LedgerError("the ledger " + shown_ + " holds a plan \"" + name +
                          "\" with other rows; nothing was imported (import this one under "
                          "another --name)");
      }
      // Maps every serial and MAC already in the ledger to its plan and row. The name is new, so
      // all of these belong to other plans.
      std::map<std::int64_t, std::pair<std::string, int>> serials;
      std::map<std::string, std::pair<std::string, int>> macs;
      const Result taken = db_->Exec(
          "SELECT plan, row_no, serial, mac FROM ledger_rows WHERE serial IS NOT NULL OR mac IS "
          "NOT NULL");
      for (const Row& r : taken.rows) {
        const std::pair<std::string, int> where{r[0].value_or(""), std::stoi(r[1].value_or("0"))};
        if (r[2]) serials.emplace(std::stoll(*r[2]), where);
        if (r[3]) macs.emplace(*r[3], where);
      }
      std::vector<std::string> clashes;
      // Collects every clash instead of stopping at the first, and each becomes one detail line of
      // the error.
      for (const PlannedRow& r : rows) {
        if (r.serial) {
          if (auto it = serials.find(*r.serial); it != serials.end()) {
            clashes.push_back("row " + std::to_string(r.row) + ", column serial: serial number " +
                              std::to_string(*r.serial) + " is row " +
                              std::to_string(it->second.second) + " of the plan \"" +
                              it->second.first + "\"");
          }
        }
        if (!r.mac.empty()) {
          if (auto it = macs.find(r.mac); it != macs.end()) {
            clashes.push_back("row " + std::to_string(r.row) + ", column mac: MAC " +
                              MacWithColons(r.mac) + " is row " +
                              std::to_string(it->second.second) + " of the plan \"" +
                              it->second.first + "\"");
          }
        }
      }
      if (!clashes.empty()) {
        throw LedgerError(
            "the plan \"" + name +
                "\" gives serial numbers or MACs that the ledger holds already; nothing "
                "was imported:",
            clashes);
      }
      // The plan row goes in first, because ledger_rows.plan references ledger_plans.
      db_->Exec(
          "INSERT INTO ledger_plans (name, digest, row_count, imported) VALUES ($1, $2, $3, $4)",
          {name, digest, static_cast<std::int64_t>(rows.size()), now});
      // Many rows to a statement: a plan of 100,000 rows is stored in seconds.
      constexpr std::size_t kChunk = 200;
      // This is the number of values per row and must match the column list and the seven values
      // pushed below.
      constexpr int kColumns = 7;
      // Rows are written in chunks of at most 200, which is 1,400 parameters per statement: 450
      // rows take chunks of 200, 200 and 50.
      for (std::size_t start = 0; start < rows.size(); start += kChunk) {
        const std::size_t end = std::min(rows.size(), start + kChunk);
        std::string sql =
            "INSERT INTO ledger_rows (plan, row_no, fields, serial, mac, pinned, state) VALUES ";
        Params params;
        params.reserve((end - start) * kColumns);
        for (std::size_t k = start; k < end; ++k) {
          const PlannedRow& r = rows[k];
          // Placeholders are numbered within each statement. The second row of a chunk (k - start
          // = 1) takes $8 to $14.
          const std::size_t base = (k - start) * kColumns;
          sql += k == start ? "(" : ", (";
          for (int c = 1; c <= kColumns; ++c) {
            sql += "$" + std::to_string(base + static_cast<std::size_t>(c));
            sql += c < kColumns ? ", " : ")";
          }
          params.emplace_back(name);
          params.emplace_back(static_cast<std::int64_t>(r.row));
          params.emplace_back(EncodeFields(r.fields));
          params.push_back(r.serial ? Value(static_cast<std::int64_t>(*r.serial)) : Value());
          params.push_back(r.mac.empty() ? Value() : Value(r.mac));
          params.emplace_back(r.pinned);
          params.emplace_back(std::string("pending"));
        }
        db_->Exec(sql, params);
      }
      return true;
    });
  } catch (const DbError& e) {
    // A uniqueness violation that the check above did not find, such as two rows of this plan with
    // the same serial, is still reported as a clash.
    if (e.Fault() == DbFault::Unique) {
      throw LedgerError("the plan \"" + name +
                        "\" gives a serial number or MAC that the ledger holds already; nothing "
                        "was imported (" +
                        e.what() + ")");
    }
    throw LedgerError(e.what());
  }
}

// Builds one PlanStatus per plan from four grouped queries: plan sizes, counts per state, rows
// done in the last hour, and the rows held now.
std::vector<PlanStatus> Ledger::Status(const std::optional<std::string>& plan) {
  if (plan) RequirePlan(*plan);
  const std::string where = plan ? " WHERE plan = $1" : "";
  const Params params = plan ? Params{*plan} : Params{};
  // Keyed by name, so the result comes out sorted by plan, and a plan with no rows yet still
  // appears with zero counts.
  std::map<std::string, PlanStatus> plans;
  for (const Row& r :
       db_->Exec("SELECT name, row_count FROM ledger_plans" +
                     (plan ? std::string(" WHERE name = $1") : std::string()) + " ORDER BY name",
                 params)
           .rows) {
    PlanStatus& s = plans[*r[0]];
    s.plan = *r[0];
    s.rows = std::stoi(r[1].value_or("0"));
  }
  for (const Row& r :
       db_->Exec("SELECT plan, state, count(*) FROM ledger_rows" + where + " GROUP BY plan, state",
                 params)
           .rows) {
    PlanStatus& s = plans[*r[0]];
    const int n = std::stoi(r[2].value_or("0"));
    const std::string& state = *r[1];
    if (state == "pending") s.pending += n;
    if (state == "claimed" || state == "in flight") s.claimed += n;
    if (state == "in doubt") s.inDoubt += n;
    if (state == "done") s.done += n;
  }
  // Times are stored as fixed-width UTC text, so comparing the text also compares the times: a row
  // changed 59 minutes ago sorts at or after the cutoff.
  const std::string cutoff = IsoTime(std::chrono::system_clock::now() - std::chrono::hours(1));
  Params withCutoff = params;
  withCutoff.emplace_back(cutoff);
  // With a plan, $1 is the plan and the cutoff is appended as $2; without one, the cutoff is the
  // only parameter.
  const std::string cutoffParam = plan ? "$2" : "$1";
  for (const Row& r : db_->Exec("SELECT plan, count(*) FROM ledger_rows WHERE state = 'done' AND "
                                "changed >= " +
                                    cutoffParam + (plan ? " AND plan = $1" : "") + " GROUP BY plan",
                                withCutoff)
                          .rows) {
    plans[*r[0]].doneLastHour = std::stoi(r[1].value_or("0"));
  }
  // A row's last change time is used as the start of its claim.
  for (const Row& r : db_->Exec("SELECT plan, row_no, station, port, changed FROM ledger_rows "
                                "WHERE state IN ('claimed', 'in flight')" +
                                    (plan ? std::string(" AND plan = $1") : std::string()) +
                                    " ORDER BY plan, row_no",
                                params)
                          .rows) {
    plans[*r[0]].claims.push_back(
        {std::stoi(r[1].value_or("0")), r[2].value_or(""), r[3].value_or(""), r[4].value_or("")});
  }
  std::vector<PlanStatus> out;
  for (auto& [name, s] : plans) out.push_back(std::move(s));
  return out;
}

// RequirePlan runs first, so an unknown plan is an error instead of an empty export.
std::vector<LedgerRow> Ledger::Export(const std::optional<std::string>& plan) {
  if (plan) RequirePlan(*plan);
  const Result r = db_->Exec(std::string("SELECT ") + kRowColumns + " FROM ledger_rows" +
                                 (plan ? " WHERE plan = $1" : "") + " ORDER BY plan, row_no",
                             plan ? Params{*plan} : Params{});
  std::vector<LedgerRow> rows;
  rows.reserve(r.rows.size());
  for (const Row& row : r.rows) rows.push_back(ToLedgerRow(row));
  return rows;
}

// Reads `value` as a 16-bit number and also as a MAC, and runs one query for both. A value that is
// neither returns no rows without querying.
std::vector<LedgerRow> Ledger::Find(const std::string& value) {
  Value number;
  // The length is checked before stol, so a long run of digits cannot overflow. "00012" is read as
  // 12, and "70000" is rejected.
  if (!value.empty() && value.size() <= 5 &&
      value.find_first_not_of("0123456789") == std::string::npos && std::stol(value) <= 65535) {
    number = static_cast<std::int64_t>(std::stol(value));
  }
  std::string mac;
  // Drops ':' and '-' and uppercases the rest, so "00:11:22:aa:bb:cc" becomes "001122AABBCC", the
  // form that import stores.
  for (const char c : value) {
    if (c == ':' || c == '-') continue;
    mac += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  Value macValue;
  if (mac.size() == 12 && mac.find_first_not_of("0123456789ABCDEF") == std::string::npos) {
    macValue = mac;
  }
  if (std::holds_alternative<std::monostate>(number) &&
      std::holds_alternative<std::monostate>(macValue)) {
    return {};
  }
  // The number is matched against the planned serial, the device's serial and the device id. A
  // Value left empty matches no row.
  const Result r = db_->Exec(std::string("SELECT ") + kRowColumns +
                                 " FROM ledger_rows WHERE serial = $1 OR dev_serial = $1 OR "
                                 "dev_id = $1 OR mac = $2 ORDER BY plan, row_no",
                             {number, macValue});
  std::vector<LedgerRow> rows;
  for (const Row& row : r.rows) rows.push_back(ToLedgerRow(row));
  return rows;
}

// Chooses rows by number, by station, or by the in-doubt state, and returns them all to pending in
// one transaction. A refusal therefore undoes everything chosen before it.
std::vector<LedgerRow> Ledger::Release(const std::string& plan, const ReleaseChoice& choice) {
  try {
    return InTransaction(*db_, [&] {
      RequirePlan(plan);
      std::vector<LedgerRow> chosen;
      const std::string select = std::string("SELECT ") + kRowColumns + " FROM ledger_rows ";
      if (!choice.rows.empty()) {
        // A set drops repeated row numbers and visits the rest in ascending order.
        for (const int n : std::set<int>(choice.rows.begin(), choice.rows.end())) {
          const Result r = db_->Exec(select + "WHERE plan = $1 AND row_no = $2",
                                     {plan, static_cast<std::int64_t>(n)});
          if (r.rows.empty()) {
            throw LedgerError("the plan \"" + plan + "\" has no row " + std::to_string(n) +
                              "; nothing was released");
          }
          LedgerRow row = ToLedgerRow(r.rows[0]);
          if (row.state == "done") {
            throw LedgerError(
                "row " + std::to_string(n) + " of the plan \"" + plan + "\" is done (serial " +
                (row.serial ? std::to_string(*row.serial) : std::string("-")) + ", " + row.station +
                " " + row.port + "); a done row is never released; nothing was released");
          }
          // A row that is already pending is not an error. It is left out of the result because
          // nothing changes for it.
          if (row.state != "pending") chosen.push_back(std::move(row));
        }
      } else {
        // The station branch takes claimed, in-flight and in-doubt rows. The inDoubt branch
        // ignores the station.
        const Result r =
            choice.inDoubt
                ? db_->Exec(select + "WHERE plan = $1 AND state = 'in doubt' ORDER BY row_no",
                            {plan})
                : db_->Exec(select +
                                "WHERE plan = $1 AND station = $2 AND state IN ('claimed', "
                                "'in flight', 'in doubt') ORDER BY row_no",
                            {plan, choice.station});
        for (const Row& row : r.rows) chosen.push_back(ToLedgerRow(row));
      }
      const std::string now = IsoTime(std::chrono::system_clock::now());
      for (const LedgerRow& row : chosen) {
        // state <> 'done' leaves a row alone if it was finished after being chosen, and the device
        // columns are cleared so the row is as fresh as a new one.
        db_->Exec(
            "UPDATE ledger_rows SET state = 'pending', station = '', port = '', device = '', "
            "dev_serial = NULL, dev_id = NULL, dev_ver = NULL, result = 'released', changed = $3 "
            "WHERE plan = $1 AND row_no = $2 AND state <> 'done'",
            {plan, static_cast<std::int64_t>(row.row), now});
      }
      // The rows are returned as they were read, before the update, so callers can show who held
      // each one.
      return chosen;
    });
  } catch (const DbError& e) {
    throw LedgerError(e.what());
  }
}

}  // namespace q7r4::ledger
