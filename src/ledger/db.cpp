/*
 * Implements the Db interface twice: once over a SQLite file and once over a libpq connection.
 * OpenSqlite checks the file (and in Create mode makes it) before handing the handle to SqliteDb,
 * and ConnectPostgres hands a connected PGconn to PgDb. Both classes return every column as text
 * and sort engine error codes into a DbFault, so callers can choose between retrying, reporting an
 * outage and giving up. SqliteDb keeps each prepared statement for reuse, keyed by its SQL text.
 * PgDb reconnects on its own between transactions and counts those reconnections. Error texts name
 * the file path, or the URI with its password masked.
 */
#include "ledger/db.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace q7r4::ledger {
namespace {

// Strips trailing newlines and spaces, since libpq ends its messages with a newline; "x \n"
// becomes "x".
std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// ---------------------------------------------------------------- SQLite --

class SqliteDb final : public Db {
 public:
  // Takes ownership of an open handle: the destructor finalizes each cached statement and only
  // then closes the handle, so the handle must not be closed elsewhere.
  SqliteDb(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}
  ~SqliteDb() override {
    for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
    sqlite3_close_v2(db_);
  }
  SqliteDb(const SqliteDb&) = delete;
  SqliteDb& operator=(const SqliteDb&) = delete;

  Engine Kind() const override { return Engine::Sqlite; }
  // A SQLite file has no connection that can drop, so Exec never reconnects and Generation stays
  // at the base class's 0.
  bool Broken() const override { return false; }

  // Prepares or reuses the statement, binds params[k] to the parameter named $k+1, steps to the
  // end and returns every row. A value whose name the SQL does not use is skipped, so params may
  // hold more values than the statement needs. A named parameter with no value stays NULL.
  Result Exec(const std::string& sql, const Params& params) override {
    sqlite3_stmt* stmt = Prepare(sql);
    // Runs on every way out, a throw included, so the cached statement is back at its start with
    // no values bound before the next Exec of the same SQL reuses it.
    struct Reset {
      sqlite3_stmt* s;
      ~Reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
      }
    } reset{stmt};
    for (std::size_t k = 0; k < params.size(); ++k) {
      // For example, params[0] binds to "$1"; sqlite3_bind_parameter_index gives 0 when the SQL
      // has no parameter of that name.
      const std::string name = "$" + std::to_string(k + 1);
      const int index = sqlite3_bind_parameter_index(stmt, name.c_str());
      if (index == 0) continue;
      int rc = SQLITE_OK;
      if (const auto* i = std::get_if<std::int64_t>(&params[k])) {
        rc = sqlite3_bind_int64(stmt, index, *i);
      } else if (const auto* s = std::get_if<std::string>(&params[k])) {
        // SQLITE_TRANSIENT makes SQLite copy the text, so the binding does not depend on params
        // staying alive; the explicit size keeps embedded NUL bytes.
        rc = sqlite3_bind_text(stmt, index, s->data(), static_cast<int>(s->size()),
                               SQLITE_TRANSIENT);
      } else {
        rc = sqlite3_bind_null(stmt, index);
      }
      if (rc != SQLITE_OK) Throw(rc);
    }
    Result result;
    for (;;) {
      const int rc = sqlite3_step(stmt);
      if (rc == SQLITE_DONE) break;
      // Any code other than ROW or DONE ends the loop with a DbError, and the rows read so far are
      // dropped.
      if (rc != SQLITE_ROW) Throw(sqlite3_extended_errcode(db_));
      Row row;
      const int columns = sqlite3_column_count(stmt);
      for (int c = 0; c < columns; ++c) {
        // NULL is checked first so that it becomes an empty optional and not an empty string.
        // Other types, integers included, come back as the text sqlite3_column_text converts them
        // to.
        if (sqlite3_column_type(stmt, c) == SQLITE_NULL) {
          row.emplace_back();
        } else {
          // sqlite3_column_text is called before sqlite3_column_bytes, so the byte count is that
          // of the converted text.
          const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, c));
          row.emplace_back(
              std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt, c))));
        }
      }
      result.rows.push_back(std::move(row));
    }
    // sqlite3_changes64 reports the rows touched by the connection's latest INSERT, UPDATE or
    // DELETE.
    result.changed = sqlite3_changes64(db_);
    return result;
  }

  // IMMEDIATE takes the write lock now, waiting up to the busy timeout, so the wait for the lock
  // happens at Begin and not at the transaction's first write.
  void Begin() override { Exec("BEGIN IMMEDIATE", {}); }
  void Commit() override { Exec("COMMIT", {}); }
  void Rollback() noexcept override {
    // sqlite3_get_autocommit is 0 only while a transaction is open, so ROLLBACK is sent only then;
    // its result is ignored because this method must not throw.
    if (sqlite3_get_autocommit(db_) == 0) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }

  // rc is an extended code, since the connection has extended codes turned on, and its low 8 bits
  // are the primary code; SQLITE_CONSTRAINT_UNIQUE, for instance, has SQLITE_CONSTRAINT as its
  // primary code. Unique and primary-key violations are matched exactly, and other constraint
  // failures fall through to Other.
  [[noreturn]] void Throw(int rc) const {
    const int primary = rc & 0xff;
    std::string what = "the ledger file \"" + path_ + "\"";
    DbFault fault = DbFault::Other;
    if (rc == SQLITE_CONSTRAINT_UNIQUE || rc == SQLITE_CONSTRAINT_PRIMARYKEY) {
      fault = DbFault::Unique;
      what += ": " + std::string(sqlite3_errmsg(db_));
    } else if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
      fault = DbFault::Unreachable;
      what += " is locked by another process";
    } else if (primary == SQLITE_IOERR || primary == SQLITE_FULL || primary == SQLITE_CANTOPEN ||
               primary == SQLITE_PROTOCOL) {
      fault = DbFault::Unreachable;
      // sqlite3_errstr describes the code itself rather than the connection's last message.
      what += ": " + std::string(sqlite3_errstr(rc));
    } else if (primary == SQLITE_NOTADB) {
      what += " is not a SQLite database";
    } else if (primary == SQLITE_READONLY) {
      what += " is read-only";
    } else {
      what += ": " + std::string(sqlite3_errmsg(db_));
    }
    throw DbError(fault, what);
  }

 private:
  // Statements are cached by their exact SQL text, so two texts that differ only in spacing are
  // prepared twice. A failed prepare caches nothing.
  sqlite3_stmt* Prepare(const std::string& sql) {
    if (auto it = statements_.find(sql); it != statements_.end()) return it->second;
    sqlite3_stmt* stmt = nullptr;
    const int rc =
        sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) Throw(sqlite3_extended_errcode(db_));
    statements_.emplace(sql, stmt);
    return stmt;
  }

  sqlite3* db_;
  std::string path_;
  // Owns every statement in it; each stays prepared until the destructor finalizes it.
  std::map<std::string, sqlite3_stmt*> statements_;
};

// ------------------------------------------------------------ PostgreSQL --

class PgResult {
 public:
  // Owns the result and clears it when it goes out of scope, including when Exec throws after
  // reading the error fields.
  explicit PgResult(PGresult* r) : r_(r) {}
  ~PgResult() { PQclear(r_); }
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;
  PGresult* get() const { return r_; }

 private:
  PGresult* r_;
};

// Whether a failed connection is an outage (the server cannot be reached)
// or a refusal (the password, the role, the database).
DbFault ConnectFault(const std::string& message) {
  // Matches words in libpq's message. Any of these words makes the failure Other, since asking
  // again with the same settings meets the same refusal. A message with none of them is taken as
  // Unreachable.
  for (const char* refusal : {"password", "authentication", "does not exist", "no pg_hba.conf",
                              "permission denied", "invalid", "unrecognized"}) {
    if (message.find(refusal) != std::string::npos) return DbFault::Other;
  }
  return DbFault::Unreachable;
}

// Wraps one libpq connection, whose meaning for a lost connection depends on inTransaction_.
// Between transactions, Exec reconnects with PQreset and bumps generation_. Inside a transaction,
// it fails instead.
class PgDb final : public Db {
 public:
  PgDb(PGconn* conn, std::string shown) : conn_(conn), shown_(std::move(shown)) {}
  ~PgDb() override { PQfinish(conn_); }
  PgDb(const PgDb&) = delete;
  PgDb& operator=(const PgDb&) = delete;

  Engine Kind() const override { return Engine::Postgres; }
  bool Broken() const override { return PQstatus(conn_) != CONNECTION_OK; }
  int Generation() const override { return generation_; }

  Result Exec(const std::string& sql, const Params& params) override {
    if (Broken()) {
      // The transaction's earlier statements and locks went with the old connection, so the
      // statement is not run on a fresh one; the caller gets Unreachable and must start the
      // transaction over.
      if (inTransaction_) {
        throw DbError(DbFault::Unreachable, Prefix() + "the connection was lost");
      }
      // PQreset closes the connection and opens it again with the same parameters, blocking until
      // that succeeds or fails.
      PQreset(conn_);
      if (Broken()) {
        const std::string message = Trimmed(PQerrorMessage(conn_));
        throw DbError(ConnectFault(message), Prefix() + message);
      }
      // Each successful reconnect is counted, so callers comparing Generation() learn that session
      // state such as locks is gone.
      ++generation_;
    }
    // All texts are built first and their pointers taken in a second loop, because push_back may
    // move the strings and leave earlier c_str() pointers dangling. A NULL parameter gets a null
    // pointer, which libpq sends as SQL NULL; for example, {7, "a", monostate} sends "7", "a" and
    // NULL.
    std::vector<std::string> texts;
    texts.reserve(params.size());
    std::vector<const char*> values;
    for (const Value& v : params) {
      if (const auto* i = std::get_if<std::int64_t>(&v)) {
        texts.push_back(std::to_string(*i));
      } else if (const auto* s = std::get_if<std::string>(&v)) {
        texts.push_back(*s);
      } else {
        texts.emplace_back();
      }
    }
    for (std::size_t k = 0; k < params.size(); ++k) {
      values.push_back(std::holds_alternative<std::monostate>(params[k]) ? nullptr
                                                                         : texts[k].c_str());
    }
    // No parameter types are given, so the server infers them; parameters and results both travel
    // as text, matching how SqliteDb returns columns.
    const PgResult res(PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr,
                                    values.data(), nullptr, nullptr, 0));
    const ExecStatusType status = PQresultStatus(res.get());
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      // In the SQLSTATE codes, 23505 is a unique violation, and 40001 and 40P01 are a
      // serialisation failure and a deadlock. Class 08 is a connection failure, and 57P01 to 57P03
      // mean the server is shutting down or not yet accepting connections.
      const char* state = PQresultErrorField(res.get(), PG_DIAG_SQLSTATE);
      const std::string code = state != nullptr ? state : "";
      std::string message = Trimmed(PQresultErrorMessage(res.get()));
      // A result made without a server answer can carry no message of its own, so the connection's
      // message says what went wrong.
      if (message.empty()) message = Trimmed(PQerrorMessage(conn_));
      DbFault fault = DbFault::Other;
      if (code == "23505") {
        fault = DbFault::Unique;
      } else if (code == "40001" || code == "40P01") {
        fault = DbFault::Retry;
      } else if (code.empty() || code.rfind("08", 0) == 0 || code == "57P01" || code == "57P02" ||
                 code == "57P03" || Broken()) {
        // No SQLSTATE: libpq's own failure, the connection's, not the server's word.
        fault = DbFault::Unreachable;
      }
      throw DbError(fault, Prefix() + message);
    }
    Result result;
    const int rows = PQntuples(res.get());
    const int columns = PQnfields(res.get());
    result.rows.reserve(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) {
      Row row;
      for (int c = 0; c < columns; ++c) {
        if (PQgetisnull(res.get(), r, c) != 0) {
          row.emplace_back();
        } else {
          row.emplace_back(std::string(PQgetvalue(res.get(), r, c),
                                       static_cast<std::size_t>(PQgetlength(res.get(), r, c))));
        }
      }
      result.rows.push_back(std::move(row));
    }
    const char* tuples = PQcmdTuples(res.get());
    // PQcmdTuples gives an empty string for commands that report no count, such as BEGIN, so
    // changed is 0 for them.
    result.changed = tuples != nullptr && *tuples != '\0' ? std::stoll(tuples) : 0;
    return result;
  }

  // Exec runs before inTransaction_ is set, so a lost connection is still reset once here, and the
  // flag is set only after BEGIN succeeded.
  void Begin() override {
    Exec("BEGIN", {});
    inTransaction_ = true;
  }
  void Commit() override {
    // The flag is cleared first because the transaction ends here whatever happens, and the next
    // Exec may then reconnect. COMMIT goes through PQexec and not Exec: with the flag now false,
    // Exec would reconnect and commit on a fresh connection where nothing is pending.
    inTransaction_ = false;
    if (Broken()) throw DbError(DbFault::Unreachable, Prefix() + "the connection was lost");
    const PgResult res(PQexec(conn_, "COMMIT"));
    const ExecStatusType status = PQresultStatus(res.get());
    if (status != PGRES_COMMAND_OK) {
      const char* state = PQresultErrorField(res.get(), PG_DIAG_SQLSTATE);
      const std::string code = state != nullptr ? state : "";
      const DbFault fault = (code == "40001" || code == "40P01") ? DbFault::Retry
                            : (Broken() || code.empty() || code.rfind("08", 0) == 0)
                                ? DbFault::Unreachable
                                : DbFault::Other;
      throw DbError(fault, Prefix() + Trimmed(PQresultErrorMessage(res.get())));
    }
    // The COMMIT of a transaction that failed before answers ROLLBACK.
    if (std::strcmp(PQcmdStatus(res.get()), "ROLLBACK") == 0) {
      // This is Other and not Retry, so InTransaction passes it on instead of running the work
      // again.
      throw DbError(DbFault::Other, Prefix() + "the transaction was rolled back");
    }
  }
  void Rollback() noexcept override {
    inTransaction_ = false;
    // On a dead connection nothing is sent, because the server ends the transaction when the
    // connection goes. The result is cleared unread, since Rollback must not throw.
    if (!Broken()) PQclear(PQexec(conn_, "ROLLBACK"));
  }

 private:
  // shown_ is the masked URI, so no error text carries the password.
  std::string Prefix() const { return "the ledger " + shown_ + ": "; }

  PGconn* conn_;
  std::string shown_;
  bool inTransaction_ = false;
  int generation_ = 0;
};

}  // namespace

// rfind at position 0 only tests whether text begins with the prefix.
bool IsPostgresUri(const std::string& text) {
  return text.rfind("postgresql://", 0) == 0 || text.rfind("postgres://", 0) == 0;
}

std::string MaskPassword(const std::string& uri) {
  if (!IsPostgresUri(uri)) return uri;
  std::string shown = uri;
  // user:password@ in the authority part ...
  const std::size_t start = shown.find("://") + 3;
  // The authority ends at the first '/' or '?' after the scheme, or at the end of the text when
  // there is neither.
  const std::size_t authorityEnd = std::min(shown.find_first_of("/?", start), shown.size());
  // Taking the last '@' and the first ':' masks a password that itself holds '@' or ':'. In
  // "u@h:5432" the only ':' lies after the '@', so nothing is masked.
  const std::size_t at = shown.rfind('@', authorityEnd);
  if (at != std::string::npos && at >= start && at < authorityEnd) {
    const std::size_t colon = shown.find(':', start);
    if (colon < at) shown.replace(colon + 1, at - colon - 1, "***");
  }
  // ... and password=... in the query.
  const std::string key = "password=";
  // Visits each '?' or '&' separator in turn. A replacement shifts the text after it, but the
  // search resumes just after the current separator, which has not moved.
  for (std::size_t at2 = shown.find('?'); at2 != std::string::npos && at2 < shown.size();) {
    const std::size_t value = at2 + 1 + key.size();
    if (shown.compare(at2 + 1, key.size(), key) == 0) {
      const std::size_t end = std::min(shown.find('&', value), shown.size());
      shown.replace(value, end - value, "***");
    }
    at2 = shown.find('&', at2 + 1);
  }
  return shown;
}

// Checks the entry with stat, which follows symbolic links, before SQLite sees it, so a folder or
// a FIFO is refused with a plain message rather than SQLite's. A missing file is made here only in
// Create mode.
std::unique_ptr<Db> OpenSqlite(const std::string& path, FileMode mode, int busyMs) {
  auto refuse = [&](DbFault fault, const std::string& why) {
    return DbError(fault, "the ledger file \"" + path + "\" " + why);
  };
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw refuse(DbFault::Other, "is a folder, not a SQLite file");
    if (!S_ISREG(st.st_mode)) {
      throw refuse(DbFault::Other,
                   S_ISFIFO(st.st_mode) ? "is a FIFO, not a SQLite file" : "is no regular file");
    }
  } else if (errno != ENOENT || mode != FileMode::Create) {
    throw refuse(DbFault::Other, std::string("cannot be opened: ") + std::strerror(errno));
  } else {
    // A new ledger holds passwords: readable by its owner only.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // EEXIST means something appeared under the name after stat, such as a ledger another process
    // just created, or a dangling symbolic link, which O_EXCL does not follow. The open below then
    // deals with it.
    if (fd < 0 && errno != EEXIST) {
      throw refuse(DbFault::Other, std::string("cannot be created: ") + std::strerror(errno));
    }
    // fchmod sets exactly 0600, which the umask may have narrowed at creation: with umask 0277 the
    // file would be 0400 and its owner could not write it.
    if (fd >= 0) {
      (void)::fchmod(fd, 0600);
      ::close(fd);
    }
  }
  // Neither flag lets SQLite create the file, so a new ledger comes only from the step above.
  // NOMUTEX drops SQLite's own locking of the handle, since a connection is used by one thread at
  // a time.
  const int flags = (mode == FileMode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE) |
                    SQLITE_OPEN_NOMUTEX;
  sqlite3* raw = nullptr;
  // sqlite3_open_v2 may return a handle even when it fails, so its message is taken before that
  // handle is closed; a null handle means allocation failed.
  if (sqlite3_open_v2(path.c_str(), &raw, flags, nullptr) != SQLITE_OK) {
    const std::string message = raw != nullptr ? sqlite3_errmsg(raw) : "out of memory";
    sqlite3_close_v2(raw);
    throw refuse(DbFault::Other, "cannot be opened: " + message);
  }
  // The handle is wrapped before any further check, so every throw below closes it through the
  // destructor.
  std::unique_ptr<SqliteDb> db = std::make_unique<SqliteDb>(raw, path);
  // Extended codes let Throw tell a unique violation apart from other constraint failures.
  sqlite3_extended_result_codes(raw, 1);
  sqlite3_busy_timeout(raw, busyMs);
  // SQLite opens a file it may not write as read-only even when read-write was asked for, and
  // reports it here; a writing command therefore stops now rather than at its first write.
  if (mode != FileMode::ReadOnly && sqlite3_db_readonly(raw, "main") == 1) {
    throw refuse(DbFault::Other, "is read-only; this command writes to it");
  }
  // Reading the schema tells a SQLite file from anything else.
  try {
    db->Exec("SELECT count(*) FROM sqlite_master", {});
  } catch (const DbError&) {
    // raw still belongs to db at this point, so its last error code is that of the failed probe.
    const int rc = sqlite3_extended_errcode(raw) & 0xff;
    // Only a reader whose probe failed for lack of write access gets the fallback; every other
    // failure, and any failure of a writer, reaches the caller unchanged.
    if (mode != FileMode::ReadOnly || (rc != SQLITE_READONLY && rc != SQLITE_CANTOPEN)) throw;
    // A reader who may not write the file's folder cannot make the files
    // beside it that shared reading takes: it reads the file as it stands.
    db.reset();
    sqlite3* fixed = nullptr;
    // Builds a "file:" URI in which '%', '?' and '#' would be read as URI syntax, so each is
    // written as %XX; for example, "a?b.db" becomes "file:a%3Fb.db?immutable=1".
    std::string uri = "file:";
    for (const char c : path) {
      if (c == '%' || c == '?' || c == '#') {
        static const char* hex = "0123456789ABCDEF";
        uri += '%';
        uri += hex[static_cast<unsigned char>(c) >> 4];
        uri += hex[static_cast<unsigned char>(c) & 15];
      } else {
        uri += c;
      }
    }
    // immutable=1 tells SQLite the file cannot change, so it reads without taking locks and
    // without creating side files.
    uri += "?immutable=1";
    const int opened = sqlite3_open_v2(
        uri.c_str(), &fixed, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
    // The handle is wrapped even when opening failed, so whatever handle SQLite returned is closed
    // when Throw's exception unwinds.
    db = std::make_unique<SqliteDb>(fixed, path);
    if (opened != SQLITE_OK) db->Throw(sqlite3_extended_errcode(fixed));
    sqlite3_extended_result_codes(fixed, 1);
    // The probe runs again on the new handle, and a failure now is reported as it stands.
    db->Exec("SELECT count(*) FROM sqlite_master", {});
  }
  if (mode != FileMode::ReadOnly) {
    // WAL lets readers go on while a writer writes, and the setting is stored in the file;
    // synchronous=FULL syncs at each commit.
    db->Exec("PRAGMA journal_mode=WAL", {});
    db->Exec("PRAGMA synchronous=FULL", {});
  }
  return db;
}

// The whole URI is passed as dbname with expand_dbname set (the 1), so libpq parses it, and its
// own settings override the connect_timeout and fallback_application_name given before it. The
// fallback name applies only when the URI names no application.
std::unique_ptr<Db> ConnectPostgres(const std::string& uri) {
  const std::string shown = MaskPassword(uri);
  const char* keys[] = {"connect_timeout", "fallback_application_name", "dbname", nullptr};
  const char* values[] = {"5", "q7r4ctl", uri.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 1);
  if (conn == nullptr) throw DbError(DbFault::Other, "the ledger " + shown + ": out of memory");
  // A failed connect still yields a PGconn that holds the message; it is freed here because no
  // PgDb owns it yet.
  if (PQstatus(conn) != CONNECTION_OK) {
    const std::string message = Trimmed(PQerrorMessage(conn));
    PQfinish(conn);
    throw DbError(ConnectFault(message), "the ledger " + shown + ": " + message);
  }
  auto db = std::make_unique<PgDb>(conn, shown);
  // Notices ("relation already exists, skipping") are not the user's business.
  PQsetNoticeProcessor(
      conn, [](void*, const char*) {}, nullptr);
  return db;
}

}  // namespace q7r4::ledger
