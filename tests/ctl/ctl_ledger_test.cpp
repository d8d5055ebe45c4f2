// q7r4ctl ledger import|status|export|find|release as a user runs them,
// against a SQLite file and a PostgreSQL server of the test's own: texts,
// JSON, exit statuses, and the ledgers that are refused.

#include <sys/stat.h>

#include "ctl_fixture.h"
#include "ledger/ledger.h"
#include "ledger/ledger_queue.h"
#include "support/postgres_server.h"

namespace q7r4::ctl::test {
namespace {

enum class Kind { Sqlite, Postgres };

class LedgerCtlTest : public CtlTest, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    CtlTest::SetUp();
    if (GetParam() == Kind::Sqlite) {
      ledger_ = Path("line.db").string();
      return;
    }
    q7r4::test::PostgresServer& s = q7r4::test::SharedPostgresServer();
    if (!s.SkipReason().empty()) GTEST_SKIP() << s.SkipReason();
    ASSERT_TRUE(s.Error().empty()) << s.Error();
    ledger_ = s.CreateDatabase();
  }

  CtlRun Ledger(std::vector<std::string> args, const Env& env = {}) {
    args.insert(args.begin(), "ledger");
    if (env.count("Q7R4_LEDGER") == 0) args.insert(args.end(), {"--ledger", ledger_});
    if (args[1] == "import") args.insert(args.end(), {"--settings", settings_.string()});
    return Run(args, env);
  }

  void WritePlan(const std::string& name, const std::string& text) {
    AtomicWriteFile(Path(name), text);
  }

  // Three rows with serial numbers 2001.. and MACs; row 2 with a password.
  void WriteLine7() {
    WritePlan("line7.csv",
              "serial,mac,password\r\n2001,0011223344A1,\r\n2002,0011223344A2,topsecret\r\n"
              "2003,0011223344A3,\r\n");
  }

  std::string ledger_;
};

TEST_P(LedgerCtlTest, ImportStoresAPlanOnceAndSaysSo) {
  WriteLine7();
  CtlRun r = Ledger({"import", "line7.csv"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "imported 3 rows as line7\n");
  r = Ledger({"import", "line7.csv"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "the plan line7 is already imported; nothing changed\n");
  WritePlan("line7.csv", "serial,mac\r\n2001,0011223344A1\r\n2002,0011223344A2\r\n");
  r = Ledger({"import", "line7.csv"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("holds a plan \"line7\" with other rows; nothing was imported"),
            std::string::npos)
      << r.err;
  // Under another name its serial numbers are another plan's.
  r = Ledger({"import", "line7.csv", "--name", "line7b"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("  row 1, column serial: serial number 2001 is row 1 of the plan "
                       "\"line7\"\n  row 1, column mac: MAC 00:11:22:33:44:A1 is row 1 of the "
                       "plan \"line7\""),
            std::string::npos)
      << r.err;
  r = Ledger({"status", "--json"});
  EXPECT_EQ(JsonObject(r.out)["plans"].toArray().size(), 1) << r.out;
}

TEST_P(LedgerCtlTest, ImportRefusesWhatBatchRefusesAndStoresNothing) {
  struct Case {
    std::string plan;
    std::vector<std::string> extra;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"serial,mac\r\n2001,0011223344A1\r\n2002,00112233\r\n",
       {},
       "q7r4ctl: the plan \"bad.csv\" is refused; nothing was sent:\n  row 2, mac: \"00112233\" - "
       "Error: bad MAC length!"},
      {"serial,colour\r\n2001,red\r\n", {}, "header, column \"colour\": unknown column"},
      {"serial\r\n2001\r\n2001\r\n",
       {},
       "row 2, column serial: serial number 2001 is also in row 1"},
      {"server-ip\r\n10.0.0.1\r\n10.0.0.2\r\n",
       {},
       "the plan sets no serial number, so every device would get 258 from the settings file; "
       "add a serial column, or pass --same-serial"},
  };
  for (const Case& c : cases) {
    WritePlan("bad.csv", c.plan);
    std::vector<std::string> args = {"import", "bad.csv"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const CtlRun r = Ledger(args);
    EXPECT_EQ(r.status, 2) << c.plan;
    EXPECT_NE(r.err.find(c.expected), std::string::npos) << c.plan << "\n" << r.err;
  }
  // Nothing stored: an empty SQLite file or database is no ledger yet.
  EXPECT_EQ(Ledger({"status"}).status, 2);
  // --same-serial: every device gets the settings file's number, by choice.
  const CtlRun same = Ledger({"import", "bad.csv", "--same-serial"});
  EXPECT_EQ(same.status, 0) << same.err;
}

TEST_P(LedgerCtlTest, StatusExportAndFindShowTheRowsAndNeverAPassword) {
  WriteLine7();
  ASSERT_EQ(Ledger({"import", "line7.csv"}).status, 0);
  {
    // bench-1 writes row 1 and loses row 2's verifying reply; row 3 is claimed.
    ledger::QueueOptions o;
    o.plan = "line7";
    o.station = "bench-1";
    o.ports = {{"COM1", "/dev/ttyUSB0"}};
    o.journalFolder = Path("state");
    ledger::LedgerQueue q(ledger::Ledger::Open(ledger_, ledger::Access::Write), o);
    for (int row = 1; row <= 3; ++row) ASSERT_EQ(q.Take(o.ports[0])->row, row);
    for (int row = 1; row <= 2; ++row) {
      q.MarkInFlight(row, o.ports[0], {258, 0x00A1, 0x8103});
      engine::RowEnd end;
      end.verified = row == 1;
      end.message = "Error: device not answered!";
      end.port = o.ports[0];
      end.device = engine::DeviceSeen{static_cast<std::uint16_t>(2000 + row), 0x00A1, 0x8103};
      end.time = std::chrono::system_clock::now();
      q.Record(row, end);
    }
  }
  CtlRun r = Ledger({"status", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const QJsonObject plan = JsonObject(r.out)["plans"].toArray()[0].toObject();
  EXPECT_EQ(plan["plan"].toString(), "line7");
  EXPECT_EQ(plan["rows"].toInt(), 3);
  EXPECT_EQ(plan["pending"].toInt(), 0);
  EXPECT_EQ(plan["claimed"].toInt(), 1);
  EXPECT_EQ(plan["in_doubt"].toInt(), 1);
  EXPECT_EQ(plan["done"].toInt(), 1);
  const QJsonObject claim = plan["claims"].toArray()[0].toObject();
  EXPECT_EQ(claim["row"].toInt(), 3);
  EXPECT_EQ(claim["station"].toString(), "bench-1");
  EXPECT_EQ(claim["port"].toString(), "COM1");
  EXPECT_EQ(claim["since"].toString().size(), 20);

  r = Ledger({"status"});
  EXPECT_NE(r.out.find("line7: 3 rows, 0 pending, 1 claimed, 1 in doubt, 1 done; 1 done in the "
                       "last hour\n  row 3 claimed by bench-1 COM1 since "),
            std::string::npos)
      << r.out;

  const CtlRun exported = Ledger({"export"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < exported.out.size();) {
    const std::size_t end = exported.out.find("\r\n", start);
    lines.push_back(exported.out.substr(start, end - start));
    start = end + 2;
  }
  ASSERT_EQ(lines.size(), 4u) << exported.out;
  EXPECT_EQ(lines[0], "plan,row,state,station,port,device,serial,mac,id,ver,result,attempts,time");
  EXPECT_EQ(lines[1].substr(0, lines[1].size() - 20),
            "line7,1,done,bench-1,COM1,/dev/ttyUSB0,2001,00:11:22:33:44:A1,161,33027,done,1,");
  EXPECT_EQ(lines[2].substr(0, lines[2].size() - 20),
            "line7,2,in doubt,bench-1,COM1,/dev/ttyUSB0,2002,00:11:22:33:44:A2,161,33027,Error: "
            "device not answered!,1,");
  EXPECT_EQ(lines[3].substr(0, 36), "line7,3,claimed,bench-1,COM1,/dev/tt");

  struct Find {
    std::string value;
    int status;
    std::vector<int> rows;
  };
  for (const Find& f : std::vector<Find>{{"2002", 0, {2}},
                                         {"00:11:22:33:44:a3", 0, {3}},
                                         {"0011223344A1", 0, {1}},
                                         {"161", 0, {1, 2}},
                                         {"4242", 1, {}}}) {
    r = Ledger({"find", f.value, "--json"});
    EXPECT_EQ(r.status, f.status) << f.value << r.err;
    std::vector<int> rows;
    for (std::size_t start = 0; start < r.out.size();) {
      const std::size_t end = r.out.find('\n', start);
      const QJsonObject o = JsonObject(r.out.substr(start, end - start));
      if (o.contains("row")) rows.push_back(o["row"].toInt());
      start = end + 1;
    }
    EXPECT_EQ(rows, f.rows) << f.value << r.out;
  }
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"status"},
                                             {"status", "--json"},
                                             {"export"},
                                             {"find", "2002"},
                                             {"find", "2002", "--json"}}) {
    r = Ledger(args);
    EXPECT_EQ(r.out.find("topsecret"), std::string::npos) << args[0];
    EXPECT_EQ(r.out.find("secret"), std::string::npos) << args[0];
  }
  if (GetParam() == Kind::Sqlite) {
    struct stat st {};
    ASSERT_EQ(::stat(ledger_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds the stations' passwords";
  }
}

TEST_P(LedgerCtlTest, ReleaseNamesThePreviousHolderAndRefusesDoneRows) {
  WriteLine7();
  ASSERT_EQ(Ledger({"import", "line7.csv"}).status, 0);
  {
    ledger::QueueOptions o;
    o.plan = "line7";
    o.station = "bench-2";
    o.ports = {{"COM3", "/dev/ttyUSB2"}};
    o.journalFolder = Path("state");
    ledger::LedgerQueue q(ledger::Ledger::Open(ledger_, ledger::Access::Write), o);
    for (int row = 1; row <= 3; ++row) ASSERT_EQ(q.Take(o.ports[0])->row, row);
    q.MarkInFlight(1, o.ports[0], {258, 1, 1});
    engine::RowEnd end;
    end.verified = true;
    end.port = o.ports[0];
    end.device = engine::DeviceSeen{2001, 1, 1};
    q.Record(1, end);
    q.MarkInFlight(2, o.ports[0], {258, 1, 1});
    end.verified = false;
    end.message = "Error CRC";
    q.Record(2, end);
  }
  const std::string before = Ledger({"export"}).out;
  CtlRun r = Ledger({"release", "--plan", "line7", "--row", "1,2"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("row 1 of the plan \"line7\" is done"), std::string::npos) << r.err;
  EXPECT_EQ(Ledger({"export"}).out, before) << "nothing released";

  r = Ledger({"release", "--plan", "line7", "--in-doubt"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "row 2 released (was in doubt, bench-2 COM3 /dev/ttyUSB2: Error CRC)\n");
  r = Ledger({"release", "--plan", "line7", "--station", "bench-2", "--json"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(JsonObject(r.out)["row"].toInt(), 3) << r.out;
  EXPECT_EQ(JsonObject(r.out)["state"].toString(), "claimed") << r.out;

  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"release", "--plan", "line7"},
           {"release", "--plan", "line7", "--in-doubt", "--row", "2"}}) {
    r = Ledger(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("give exactly one of --row"), std::string::npos) << r.err;
  }
}

TEST_P(LedgerCtlTest, TheLedgerComesFromTheEnvironmentWhenNotGiven) {
  WriteLine7();
  CtlRun r = Ledger({"import", "line7.csv"}, {{"Q7R4_LEDGER", ledger_}});
  EXPECT_EQ(r.status, 0) << r.err;
  r = Run({"ledger", "status"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "q7r4ctl: no ledger given: pass --ledger LEDGER or set Q7R4_LEDGER\n");
  r = Run({"ledger", "status", "--json"});
  EXPECT_EQ(JsonObject(r.out)["exit"].toInt(), 2) << r.out;
  // A plan file where a ledger's plan name goes: the way to write it.
  r = Run({"batch", "--plan", "line7.csv", "--ports", "/dev/null"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "q7r4ctl: batch: --plan names a plan in a ledger, and no ledger is given\n"
            "\"line7.csv\" is a file: give it without --plan, as in q7r4ctl batch line7.csv "
            "--ports PORT\n");
}

TEST_P(LedgerCtlTest, AnUnknownPlanOrNewerLedgerIsRefused) {
  WriteLine7();
  ASSERT_EQ(Ledger({"import", "line7.csv"}).status, 0);
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"status", "--plan", "line8"},
                                             {"export", "--plan", "line8"},
                                             {"release", "--plan", "line8", "--in-doubt"}}) {
    const CtlRun r = Ledger(args);
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find("holds no plan \"line8\" (its plans: line7)"), std::string::npos) << r.err;
  }
  ledger::Ledger::Open(ledger_, ledger::Access::Write)
      ->Database()
      .Exec("UPDATE ledger_meta SET value = '2' WHERE name = 'schema'");
  for (const std::string command : {"status", "export", "import"}) {
    std::vector<std::string> args = {command};
    if (command == std::string("import")) args.emplace_back("line7.csv");
    const CtlRun r = Ledger(args);
    EXPECT_EQ(r.status, 2) << command;
    EXPECT_NE(r.err.find("was made by a newer q7r4ctl (table layout 2;"), std::string::npos)
        << r.err;
  }
}

TEST_P(LedgerCtlTest, OneBatchPerStationAndPortAndAnUnknownPlanIsRefused) {
  WriteLine7();
  ASSERT_EQ(Ledger({"import", "line7.csv"}).status, 0);
  const std::string port = StartSim("a", {"--silent"}).path();
  const Env state = {{"XDG_STATE_HOME", Path("state").string()}};
  // bench-1 waits on its port for a device that never answers.
  const pid_t first = Start({"batch", "--ledger", ledger_, "--plan", "line7", "--ports", port,
                             "--station", "bench-1", "--wait", "--json"},
                            state);
  ASSERT_TRUE(WaitUntil([&] {
    return Run({"ledger", "status", "--ledger", ledger_, "--json"}).out.find("\"claimed\":1") !=
           std::string::npos;
  }));
  CtlRun r = Run(
      {"batch", "--ledger", ledger_, "--plan", "line7", "--ports", port, "--station", "bench-1"},
      state);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("the station bench-1 port " + port + " is in use by process " +
                       std::to_string(first)),
            std::string::npos)
      << r.err;
  r = Run({"batch", "--ledger", ledger_, "--plan", "line9", "--ports", port, "--station", "bench-2",
           "--json"},
          state);
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(JsonObject(r.out)["error"].toString().toStdString().find("holds no plan \"line9\""),
            std::string::npos)
      << r.out;
  // Stopped, it gives its claim back: no frame went out.
  ::kill(first, SIGTERM);
  const CtlRun stopped = Finish(first);
  EXPECT_EQ(stopped.status, 1) << stopped.err;
  EXPECT_NE(Run({"ledger", "status", "--ledger", ledger_, "--json"}).out.find("\"pending\":3"),
            std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Engines, LedgerCtlTest, ::testing::Values(Kind::Sqlite, Kind::Postgres),
                         [](const ::testing::TestParamInfo<Kind>& p) {
                           return p.param == Kind::Sqlite ? "Sqlite" : "Postgres";
                         });

// LEDGER files that are no ledger, and servers that refuse: exit 2 and the
// cause, at once.
TEST_F(CtlTest, LedgerFilesThatAreNoLedgerAreRefused) {
  std::filesystem::create_directory(Path("folder.db"));
  ASSERT_EQ(::mkfifo(Path("fifo.db").c_str(), 0600), 0);
  AtomicWriteFile(Path("notes.db"), "not a database\n");
  AtomicWriteFile(Path("plan.csv"), "serial\r\n2001\r\n");
  struct Case {
    std::string file;
    std::string cause;
  };
  for (const Case& c : std::vector<Case>{{"folder.db", "is a folder, not a SQLite file"},
                                         {"fifo.db", "is a FIFO, not a SQLite file"},
                                         {"notes.db", "is not a SQLite database"}}) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"ledger", "import", "plan.csv", "--settings", settings_.string()},
             {"ledger", "status"},
             {"ledger", "export"},
             {"ledger", "find", "2001"},
             {"ledger", "release", "--plan", "plan", "--in-doubt"}}) {
      std::vector<std::string> all = args;
      all.insert(all.end(), {"--ledger", c.file});
      const CtlRun r = Run(all);
      EXPECT_EQ(r.status, 2) << c.file << " " << args[1];
      EXPECT_NE(r.err.find(c.cause), std::string::npos) << r.err;
    }
  }
  EXPECT_EQ(Slurp(Path("notes.db")), "not a database\n");
}

TEST_F(CtlTest, AReadOnlyLedgerIsReadButNeitherImportedIntoNorReleased) {
  if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "root writes any file, and setpriv is missing to drop that";
  }
  AtomicWriteFile(Path("line7.csv"), "serial\r\n2001\r\n");
  AtomicWriteFile(Path("line8.csv"), "serial\r\n2002\r\n");
  ASSERT_EQ(Run({"ledger", "import", "line7.csv", "--ledger", "line.db", "--settings",
                 settings_.string()})
                .status,
            0);
  // Readable by all, writable by none: nobody may read it, not write it.
  ::chmod(dir_.path().c_str(), 0755);
  ::chmod(Path("line.db").c_str(), 0444);
  ::chmod(settings_.c_str(), 0644);
  ::chmod(Path("line8.csv").c_str(), 0644);
  const std::string before = Slurp(Path("line.db"));
  const std::string db = Path("line.db").string();
  CtlRun r = RunUnprivileged({"ledger", "status", "--ledger", db});
  EXPECT_EQ(r.status, 0) << r.err;
  r = RunUnprivileged({"ledger", "export", "--ledger", db});
  EXPECT_EQ(r.status, 0) << r.err;
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"ledger", "import", Path("line8.csv").string(), "--settings", settings_.string()},
           {"ledger", "release", "--plan", "line7", "--in-doubt"}}) {
    std::vector<std::string> all = args;
    all.insert(all.end(), {"--ledger", db});
    r = RunUnprivileged(all);
    EXPECT_EQ(r.status, 2) << args[1];
    EXPECT_NE(r.err.find("is read-only; this command writes to it"), std::string::npos) << r.err;
  }
  EXPECT_EQ(Slurp(Path("line.db")), before);
}

TEST_F(CtlTest, APostgresLedgerThatRefusesThePasswordIsNamedWithoutIt) {
  q7r4::test::PostgresServer& s = q7r4::test::SharedPostgresServer();
  if (!s.SkipReason().empty()) GTEST_SKIP() << s.SkipReason();
  ASSERT_TRUE(s.Error().empty()) << s.Error();
  const std::string port = std::to_string(s.Port());
  struct Case {
    std::string uri;
    std::string cause;
  };
  for (const Case& c :
       std::vector<Case>{{"postgresql://q7r4:hunter2@127.0.0.1:" + port + "/postgres",
                          "postgresql://q7r4:***@127.0.0.1:" + port + "/postgres: "},
                         {"postgresql://q7r4:hunter2@127.0.0.1:" + port + "/postgres",
                          "password authentication failed"},
                         {"postgres://q7r4@127.0.0.1:" + std::to_string(s.Port() + 1) +
                              "/postgres?password=hunter2",
                          "?password=***"}}) {
    const CtlRun r = Run({"ledger", "status", "--json", "--ledger", c.uri});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
    EXPECT_NE(JsonObject(r.out)["error"].toString().toStdString().find(c.cause), std::string::npos)
        << r.out;
  }
}

}  // namespace
}  // namespace q7r4::ctl::test
