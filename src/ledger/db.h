#pragma once

// One connection to the database behind a ledger, SQLite or PostgreSQL, with
// the few things the ledger asks of it: statements with bound parameters,
// transactions, and errors sorted by what the caller can do about them.
// Statements use $1, $2, ... for parameters on both engines.
//
// A connection is used by one thread at a time; the ledger serialises.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace q7r4::ledger {

using Value = std::variant<std::monostate, std::int64_t, std::string>;
using Params = std::vector<Value>;

// A result row: each column as text, or nothing for NULL.
using Row = std::vector<std::optional<std::string>>;

struct Result {
  std::vector<Row> rows;
  std::int64_t changed = 0;  // rows an INSERT, UPDATE or DELETE touched
};

enum class DbFault {
  Unique,       // a unique constraint said no
  Retry,        // a serialisation failure or deadlock: run the transaction again
  Unreachable,  // the server or file cannot be reached now (down, locked, full)
  Other,        // anything else: a refusal that trying again will not change
};

class DbError : public std::runtime_error {
 public:
  DbError(DbFault fault, const std::string& what) : std::runtime_error(what), fault_(fault) {}
  DbFault Fault() const { return fault_; }

 private:
  DbFault fault_;
};

enum class Engine { Sqlite, Postgres };

class Db {
 public:
  virtual ~Db() = default;
  virtual Engine Kind() const = 0;

  // Runs one statement. Throws DbError.
  virtual Result Exec(const std::string& sql, const Params& params = {}) = 0;

  // Starts a transaction that takes the write lock at once (SQLite: BEGIN
  // IMMEDIATE, waiting up to the busy timeout).
  virtual void Begin() = 0;
  // Throws DbError when the commit fails; the transaction is then gone.
  virtual void Commit() = 0;
  // Never throws.
  virtual void Rollback() noexcept = 0;

  // True once the connection is known to be broken; the next Exec tries to
  // connect again.
  virtual bool Broken() const = 0;

  // Counts the connections made so far: a new one has lost what the old
  // one held (PostgreSQL's session locks).
  virtual int Generation() const { return 0; }
};

// How a SQLite file is opened.
enum class FileMode {
  ReadOnly,   // status, export, find: never written
  ReadWrite,  // an existing file only
  Create,     // created 0600 when missing
};

// Opens the SQLite file at `path` (WAL, a busy timeout of `busyMs`). Throws
// DbError naming the path and the cause: a folder, a FIFO or other entry
// that is no regular file, a missing or read-only file where one must be
// written.
std::unique_ptr<Db> OpenSqlite(const std::string& path, FileMode mode, int busyMs = 5000);

// Connects to PostgreSQL with a libpq connection URI; the password comes the
// libpq way (the URI, PGPASSWORD, ~/.pgpass, PGSERVICE). A connect timeout of
// 5 seconds holds unless the URI sets its own. Throws DbError (Unreachable
// for a server that cannot be reached) whose text never holds the password.
std::unique_ptr<Db> ConnectPostgres(const std::string& uri);

// The URI as it may be shown: a password in it replaced by "***".
std::string MaskPassword(const std::string& uri);

// True for "postgresql://..." and "postgres://...".
bool IsPostgresUri(const std::string& text);

// Runs `work` in a transaction (Begin ... Commit), again when the engine
// asks for a retry, at most a few times. The transaction is rolled back when
// `work` throws.
template <typename Work>
auto InTransaction(Db& db, Work&& work) -> decltype(work()) {
  for (int attempt = 0;; ++attempt) {
    db.Begin();
    try {
      if constexpr (std::is_void_v<decltype(work())>) {
        work();
        db.Commit();
        return;
      } else {
        auto result = work();
        db.Commit();
        return result;
      }
    } catch (const DbError& e) {
      db.Rollback();
      if (e.Fault() != DbFault::Retry || attempt >= 4) throw;
    } catch (...) {
      db.Rollback();
      throw;
    }
  }
}

}  // namespace q7r4::ledger
