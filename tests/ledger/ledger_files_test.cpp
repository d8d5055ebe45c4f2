// What LEDGER may turn out to be: a folder, a FIFO, a file that is no
// SQLite database, a read-only file, a server that does not answer or
// refuses the password. Each is refused with its cause, at once, and
// nothing is changed.

#include <sys/stat.h>

#include "ledger_fixture.h"
#include "support/child_process.h"

namespace q7r4::ledger::test {
namespace {

namespace fs = std::filesystem;
using q7r4::test::RunAs;
using q7r4::test::RunInChild;

std::string OpenError(const std::string& target, Access access) {
  try {
    Ledger::Open(target, access, 300);
  } catch (const LedgerError& e) {
    return e.what();
  }
  return "";
}

TEST(LedgerFileTest, WhatIsNoSqliteFileIsRefusedWithoutWaiting) {
  q7r4::test::TempDir dir;
  fs::create_directory(dir.path() / "folder");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  q7r4::test::WriteBytes(dir.path() / "notes.txt", "line 1\nline 2\n");
  q7r4::test::WriteBytes(dir.path() / "empty.db", "");
  struct Case {
    std::string name;
    std::string cause;
  };
  for (const Case& c : std::vector<Case>{
           {"folder", "is a folder, not a SQLite file"},
           {"fifo", "is a FIFO, not a SQLite file"},
           {"notes.txt", "is not a SQLite database"},
           {"missing.db", "does not exist; q7r4ctl ledger import makes one"},
       }) {
    const std::string path = (dir.path() / c.name).string();
    for (const Access access : {Access::Read, Access::Write, Access::Create}) {
      if (c.name == "missing.db" && access == Access::Create) continue;
      // In a child that an alarm ends: a FIFO opened for reading would hang.
      const q7r4::test::ChildResult r = RunInChild([&] { return OpenError(path, access); }, 20);
      EXPECT_NE(r.text.find(c.cause), std::string::npos) << c.name << ": " << r.text << r.how;
    }
  }
  EXPECT_EQ(q7r4::test::ReadBytes(dir.path() / "notes.txt"), "line 1\nline 2\n");
  EXPECT_FALSE(fs::exists(dir.path() / "missing.db"));
}

TEST(LedgerFileTest, ANewLedgerFileIsItsOwnersOnly) {
  q7r4::test::TempDir dir;
  const std::string path = (dir.path() / "new.db").string();
  const mode_t old = ::umask(0);
  std::unique_ptr<Ledger> ledger = Ledger::Open(path, Access::Create);
  ::umask(old);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(LedgerFileTest, AReadOnlyFileIsReadButNeverWritten) {
  if (::geteuid() == 0 && ::getpwnam("nobody") == nullptr) GTEST_SKIP() << "no user nobody";
  q7r4::test::TempDir dir;
  const std::string path = (dir.path() / "line.db").string();
  Ledger::Open(path, Access::Create)->Import("line7", PlanRows(2, 2001));
  // A file its user may read and not write: another user's, or mode 0444.
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(path.c_str(), 0444);
  const std::string before = q7r4::test::ReadBytes(path);
  const q7r4::test::ChildResult r = RunInChild(
      [&]() -> std::string {
        std::string out;
        for (const Access access : {Access::Write, Access::Create}) {
          const std::string error = OpenError(path, access);
          if (error.find("is read-only; this command writes to it") == std::string::npos) {
            out += "not refused: " + error + "\n";
          }
        }
        try {
          if (Ledger::Open(path, Access::Read, 300)->Export("line7").size() != 2) {
            out += "read-only export lost rows\n";
          }
        } catch (const std::exception& e) {
          out += std::string("read-only export failed: ") + e.what() + "\n";
        }
        return out;
      },
      20, RunAs::Unprivileged);
  if (!r.skip.empty()) GTEST_SKIP() << r.skip;
  EXPECT_EQ(r.text, "") << r.how;
  EXPECT_EQ(q7r4::test::ReadBytes(path), before);
}

TEST(LedgerServerTest, AServerThatDoesNotAnswerIsNamedWithoutAHang) {
  q7r4::test::PostgresServer& s = Server();
  if (!s.SkipReason().empty()) GTEST_SKIP() << s.SkipReason();
  // A port no server listens on: the free one after the test server's.
  const int port = s.Port() + 1;
  const auto start = std::chrono::steady_clock::now();
  const std::string error =
      OpenError("postgresql://q7r4:pw@127.0.0.1:" + std::to_string(port) + "/line", Access::Read);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_NE(error.find("postgresql://q7r4:***@127.0.0.1:"), std::string::npos) << error;
  EXPECT_NE(error.find("refused"), std::string::npos) << error;
}

TEST(LedgerServerTest, AWrongPasswordIsRefusedAndNeverShown) {
  q7r4::test::PostgresServer& s = Server();
  if (!s.SkipReason().empty()) GTEST_SKIP() << s.SkipReason();
  ASSERT_TRUE(s.Running() || s.Start()) << s.Error();
  const std::string uri = "postgresql://q7r4:wrong-one@127.0.0.1:" + std::to_string(s.Port()) +
                          "/postgres?connect_timeout=10";
  const std::string error = OpenError(uri, Access::Create);
  EXPECT_NE(error.find("password authentication failed"), std::string::npos) << error;
  EXPECT_EQ(error.find("wrong-one"), std::string::npos) << error;
  // The right one, from PGPASSWORD as libpq takes it.
  q7r4::test::ScopedEnv password("PGPASSWORD", q7r4::test::PostgresServer::kPassword);
  const std::string db = s.CreateDatabase();
  (void)db;
  EXPECT_EQ(OpenError(s.TcpUri("postgres"), Access::Create), "");
}

TEST(LedgerUriTest, APasswordIsShownAsStars) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"postgresql://line:s3cret@db.example.net:5432/q7r4",
       "postgresql://line:***@db.example.net:5432/q7r4"},
      {"postgres://line@db/q7r4?password=s3cret&sslmode=require",
       "postgres://line@db/q7r4?password=***&sslmode=require"},
      {"postgresql://line@db/q7r4", "postgresql://line@db/q7r4"},
      {"/var/lib/q7r4/line.db", "/var/lib/q7r4/line.db"},
  };
  for (const auto& [uri, shown] : cases) EXPECT_EQ(MaskPassword(uri), shown) << uri;
}

}  // namespace
}  // namespace q7r4::ledger::test
