// The rules the ledger keeps, each against a SQLite file and a PostgreSQL
// server: imports, one claim per row, in flight and settled, a station that
// dies, one process per station and port, the layout version, release.

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ledger_fixture.h"

namespace q7r4::ledger::test {
namespace {

using engine::PortRef;
using engine::QueueError;
using engine::RowState;

TEST_P(LedgerTest, ImportStoresAPlanOnceAndRefusesOtherRowsUnderItsName) {
  const std::vector<PlannedRow> rows = PlanRows(5, 2001);
  Import("line7", rows);
  EXPECT_FALSE(Open()->Import("line7", rows)) << "the same rows again change nothing";
  std::vector<PlannedRow> other = rows;
  other[2].fields.EditIP = "192.168.1.99";
  try {
    Open()->Import("line7", other);
    FAIL() << "other rows under the same name were taken";
  } catch (const LedgerError& e) {
    EXPECT_NE(std::string(e.what()).find("other rows"), std::string::npos) << e.what();
  }
  const std::vector<LedgerRow> exported = Open(Access::Read)->Export("line7");
  ASSERT_EQ(exported.size(), 5u);
  EXPECT_EQ(exported[2].serial, 2003);
  EXPECT_EQ(exported[2].mac, "00:11:22:3F:07:D3");
  EXPECT_EQ(States(), std::vector<std::string>(5, "pending"));
}

TEST_P(LedgerTest, PlannedSerialsAndMacsAreUniqueAcrossPlans) {
  Import("line7", PlanRows(5, 2001));
  // line8's first row is line7's fifth (serial number and MAC); its second
  // row has line7's first MAC.
  std::vector<PlannedRow> line8 = PlanRows(3, 2005);
  line8[1].mac = Mac12(2001);
  try {
    Open()->Import("line8", line8);
    FAIL() << "a serial number of another plan was imported";
  } catch (const LedgerError& e) {
    const std::vector<std::string> expected = {
        "row 1, column serial: serial number 2005 is row 5 of the plan \"line7\"",
        "row 1, column mac: MAC 00:11:22:3F:07:D5 is row 5 of the plan \"line7\"",
        "row 2, column mac: MAC 00:11:22:3F:07:D1 is row 1 of the plan \"line7\""};
    EXPECT_EQ(e.Details(), expected);
  }
  EXPECT_THROW(Open(Access::Read)->Export("line8"), LedgerError) << "nothing of line8 stored";

  // The constraint holds on its own, not only the check.
  std::unique_ptr<Ledger> ledger = Open();
  try {
    ledger->Database().Exec(
        "INSERT INTO ledger_rows (plan, row_no, fields, serial, pinned, state) VALUES ('line7', "
        "99, '', 2003, '', 'pending')");
    FAIL() << "a second row with serial 2003 was stored";
  } catch (const DbError& e) {
    EXPECT_EQ(e.Fault(), DbFault::Unique) << e.what();
  }

  // Rows that take the settings file's serial number (--same-serial) hold
  // no planned identity, in any number of plans.
  std::vector<PlannedRow> same = PlanRows(3, 3001);
  for (PlannedRow& r : same) {
    r.serial.reset();
    r.mac.clear();
  }
  Import("same-a", same);
  Import("same-b", same);
}

TEST_P(LedgerTest, TwoImportsOfOnePlanAtOnceStoreItOnce) {
  const std::vector<PlannedRow> rows = PlanRows(300, 5001);
  std::atomic<int> stored{0};
  std::vector<std::string> errors(2);
  std::vector<std::thread> threads;
  for (int k = 0; k < 2; ++k) {
    threads.emplace_back([&, k] {
      try {
        if (Ledger::Open(target_, Access::Create)->Import("line7", rows)) ++stored;
      } catch (const std::exception& e) {
        errors[static_cast<std::size_t>(k)] = e.what();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(errors, std::vector<std::string>(2)) << errors[0] << " / " << errors[1];
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(Open(Access::Read)->Export("line7").size(), 300u);
}

TEST_P(LedgerTest, EveryRowIsClaimedByExactlyOneOfManyStations) {
  Import("line7", PlanRows(60, 2001));
  constexpr int kStations = 4;
  std::vector<std::unique_ptr<LedgerQueue>> queues;
  for (int s = 0; s < kStations; ++s) queues.push_back(Queue("st" + std::to_string(s), {"COM1"}));
  std::mutex mutex;
  std::map<int, int> claims;  // row -> times taken
  std::vector<std::thread> threads;
  for (int s = 0; s < kStations; ++s) {
    threads.emplace_back([&, s] {
      LedgerQueue& q = *queues[static_cast<std::size_t>(s)];
      try {
        while (std::optional<engine::WorkRow> row = q.Take(Port("COM1"))) {
          q.MarkInFlight(row->row, Port("COM1"), {1, 2, 3});
          q.Record(row->row, End(true, "COM1", *row->serial));
          std::lock_guard lock(mutex);
          ++claims[row->row];
        }
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(claims.size(), 60u);
  for (const auto& [row, times] : claims) EXPECT_EQ(times, 1) << "row " << row;
  EXPECT_EQ(queues[0]->Count(), (engine::QueueCounts{60, 0, 0, 0, 60}));
}

// A station's counts after each device: its own claims and ends at once,
// every station's at the latest one reuse time later, and all at once when
// read afresh.
TEST_P(LedgerTest, CountsShowThisStationsDevicesAtOnceAndOthersSoonAfter) {
  Import("line7", PlanRows(6, 2001));
  std::unique_ptr<LedgerQueue> a = Queue("bench-1", {"COM1"});
  std::unique_ptr<LedgerQueue> b = Queue("bench-2", {"COM1"});
  using C = engine::QueueCounts;
  ASSERT_EQ(a->Count(), (C{6, 6, 0, 0, 0}));

  auto finish = [](LedgerQueue& q, bool verified) {
    const std::optional<engine::WorkRow> row = q.Take(Port("COM1"));
    EXPECT_TRUE(row.has_value());
    if (!row) return;
    q.MarkInFlight(row->row, Port("COM1"), {1, 2, 3});
    q.Record(row->row, End(verified, "COM1", *row->serial, verified ? "" : "Error CRC"));
  };
  const auto start = std::chrono::steady_clock::now();
  finish(*a, true);
  finish(*a, false);
  ASSERT_TRUE(a->Take(Port("COM1")).has_value());
  finish(*b, true);
  const C shown = a->Count();
  if (std::chrono::steady_clock::now() - start < LedgerQueue::kCountsReused) {
    EXPECT_EQ(shown, (C{6, 3, 1, 1, 1})) << "this station's own rows, before another's show";
  }
  EXPECT_EQ(a->CountNow(), (C{6, 2, 1, 1, 2}));
  EXPECT_EQ(b->Count(), (C{6, 2, 1, 1, 2}));
  finish(*b, true);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (a->Count() != C{6, 1, 1, 1, 3} && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(a->Count(), (C{6, 1, 1, 1, 3})) << "another station's device shows soon after";
}

TEST_P(LedgerTest, ARowWrittenButNotVerifiedIsInDoubtUntilADeviceReportsIt) {
  Import("line7", PlanRows(3, 2001));
  std::unique_ptr<LedgerQueue> a = Queue("bench-1", {"COM1"});
  std::unique_ptr<LedgerQueue> b = Queue("bench-2", {"COM1"});

  // Claimed and put back: no Write frame went out, the row is the next one again.
  std::optional<engine::WorkRow> first = a->Take(Port("COM1"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->row, 1);
  EXPECT_EQ(first->fields.EditSerial, "2001");
  EXPECT_EQ(first->fields.EditPassword, "secret") << "the stations need the password";
  a->PutBack(1);
  ASSERT_EQ(a->Take(Port("COM1"))->row, 1);

  a->MarkInFlight(1, Port("COM1"), {258, 77, 5});
  a->Record(1, End(false, "COM1", 258, "Error CRC"));
  ASSERT_EQ(a->InDoubt().size(), 1u);
  EXPECT_EQ(a->InDoubt()[0].message, "Error CRC");

  // Never handed to another device: the others take rows 2 and 3, then none.
  EXPECT_EQ(b->Take(Port("COM1"))->row, 2);
  EXPECT_EQ(a->Take(Port("COM1"))->row, 3);
  EXPECT_FALSE(b->Take(Port("COM1")));

  // Any station's device that reports serial 2001 settles it.
  const std::optional<engine::RowStatus> found = b->FindBySerial(2001);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->state, RowState::InDoubt);
  EXPECT_FALSE(found->heldHere);
  b->Settle(1, End(true, "COM1", 2001));
  EXPECT_EQ(States(), (std::vector<std::string>{"done", "claimed", "claimed"}));
  const LedgerRow settled = Open(Access::Read)->Export("line7")[0];
  EXPECT_EQ(settled.station, "bench-2");
  EXPECT_EQ(settled.id, 77);
  EXPECT_EQ(settled.attempts, 1);

  // A row held by this very process is not settled by its own other port.
  const std::optional<engine::RowStatus> held = a->FindBySerial(2003);
  ASSERT_TRUE(held);
  EXPECT_TRUE(held->heldHere);
  a->Settle(3, End(true, "COM2", 2003));
  EXPECT_EQ(States()[2], "claimed");
}

TEST_P(LedgerTest, ADeviceDoneUnderAnotherPlanIsFoundAsDone) {
  Import("line6", PlanRows(2, 1001));
  Import("line7", PlanRows(2, 2001));
  {
    std::unique_ptr<LedgerQueue> six = Queue("bench-1", {"COM1"}, "line6");
    ASSERT_EQ(six->Take(Port("COM1"))->row, 1);
    six->MarkInFlight(1, Port("COM1"), {258, 1, 1});
    six->Record(1, End(true, "COM1", 1001));
    ASSERT_EQ(six->Take(Port("COM1"))->row, 2);
  }
  std::unique_ptr<LedgerQueue> seven = Queue("bench-2", {"COM1"});
  const std::optional<engine::RowStatus> done = seven->FindBySerial(1001);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, RowState::Done);
  EXPECT_FALSE(seven->FindBySerial(1002)) << "another plan's open row is not this queue's";
  EXPECT_FALSE(seven->FindBySerial(2001)) << "a pending row is held by no device";
}

TEST_P(LedgerTest, ARestartedStationGetsBackItsClaimsAndDoubtsItsRowsInFlight) {
  Import("line7", PlanRows(4, 2001));
  // Another station's claim is not this station's business. That station
  // has stopped by the fork below: a live queue's retry thread could hold a
  // lock at that moment, which the dying process would then wait for forever.
  {
    std::unique_ptr<LedgerQueue> other = Queue("bench-2", {"COM1"});
    ASSERT_EQ(other->Take(Port("COM1"))->row, 1);
  }

  const std::string died = AsDyingProcess([&]() -> std::string {
    LedgerQueue* q = Queue("bench-1", {"COM1", "COM2"}).release();  // never cleaned up
    if (q->Take(Port("COM1"))->row != 2) return "row 2 not taken";
    if (q->Take(Port("COM2"))->row != 3) return "row 3 not taken";
    q->MarkInFlight(3, Port("COM2"), {258, 9, 9});
    return {};
  });
  ASSERT_EQ(died, "");
  EXPECT_EQ(States(), (std::vector<std::string>{"claimed", "claimed", "claimed", "pending"}));

  std::unique_ptr<LedgerQueue> again = Queue("bench-1", {"COM1", "COM2"});
  EXPECT_EQ(States(), (std::vector<std::string>{"claimed", "pending", "in doubt", "pending"}));
  const std::vector<engine::RowStatus> doubts = again->InDoubt();
  ASSERT_EQ(doubts.size(), 1u);
  EXPECT_EQ(doubts[0].row, 3);
  EXPECT_EQ(doubts[0].port.label, "COM2");
  // Its device, read again, settles it.
  again->Settle(3, End(true, "COM2", 2003));
  EXPECT_EQ(States()[2], "done");
}

TEST_P(LedgerTest, OneProcessPerStationAndPort) {
  Import("line7", PlanRows(2, 2001));
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t holder = ::fork();
  if (holder == 0) {
    ::close(ready[0]);
    std::unique_ptr<LedgerQueue> q = Queue("bench-1", {"COM1"});
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1) << "the holding process did not start";
  ::close(ready[0]);
  try {
    Queue("bench-1", {"COM2", "COM1"});
    ADD_FAILURE() << "a second process took bench-1 COM1";
  } catch (const LedgerError& e) {
    EXPECT_NE(std::string(e.what()).find("bench-1 port COM1 is in use by process " +
                                         std::to_string(holder)),
              std::string::npos)
        << e.what();
  }
  EXPECT_NO_THROW(Queue("bench-1", {"COM2"})) << "another port of the station is free";
  EXPECT_NO_THROW(Queue("bench-2", {"COM1"})) << "another station's COM1 is free";
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_NO_THROW(Queue("bench-1", {"COM1"})) << "the holder is gone";
}

TEST_P(LedgerTest, ReleaseGivesBackClaimedAndInDoubtRowsAndNeverDoneOnes) {
  Import("line7", PlanRows(4, 2001));
  {
    std::unique_ptr<LedgerQueue> q = Queue("bench-1", {"COM1"});
    for (int k = 1; k <= 3; ++k) ASSERT_EQ(q->Take(Port("COM1"))->row, k);
    q->MarkInFlight(1, Port("COM1"), {1, 2, 3});
    q->Record(1, End(true, "COM1", 2001));
    q->MarkInFlight(2, Port("COM1"), {1, 2, 3});
    q->Record(2, End(false, "COM1", 1, "device not answered"));
  }
  std::unique_ptr<Ledger> ledger = Open();
  try {
    ledger->Release("line7", {{1, 2}, {}, false});
    FAIL() << "a done row was released";
  } catch (const LedgerError& e) {
    EXPECT_NE(std::string(e.what()).find("row 1 of the plan \"line7\" is done"), std::string::npos)
        << e.what();
  }
  EXPECT_EQ(States(), (std::vector<std::string>{"done", "in doubt", "claimed", "pending"}))
      << "a refused release releases nothing";
}

TEST_P(LedgerTest, ReleaseByStationAndInDoubtNamesThePreviousHolder) {
  Import("line7", PlanRows(4, 2001));
  std::unique_ptr<LedgerQueue> q = Queue("bench-1", {"COM1"});
  for (int k = 1; k <= 3; ++k) ASSERT_EQ(q->Take(Port("COM1"))->row, k);
  q->MarkInFlight(2, Port("COM1"), {1, 2, 3});
  q->Record(2, End(false, "COM1", 1, "Error CRC"));
  std::unique_ptr<Ledger> ledger = Open();
  const std::vector<LedgerRow> doubts = ledger->Release("line7", {{}, {}, true});
  ASSERT_EQ(doubts.size(), 1u);
  EXPECT_EQ(doubts[0].row, 2);
  EXPECT_EQ(doubts[0].station, "bench-1");
  EXPECT_EQ(doubts[0].result, "Error CRC");
  const std::vector<LedgerRow> held = ledger->Release("line7", {{}, "bench-1", false});
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].row, 1);
  EXPECT_EQ(held[1].row, 3);
  EXPECT_EQ(States(), std::vector<std::string>(4, "pending"));
  // The station's own claim is gone: its Write frame must not go out.
  try {
    q->MarkInFlight(3, Port("COM1"), {1, 2, 3});
    FAIL() << "a released row went in flight";
  } catch (const QueueError& e) {
    EXPECT_FALSE(e.Unreachable());
  }
}

TEST_P(LedgerTest, ANewerLayoutIsRefusedAndAForeignDatabaseIsNoLedger) {
  Import("line7", PlanRows(1, 2001));
  Open()->Database().Exec("UPDATE ledger_meta SET value = '99' WHERE name = 'schema'");
  for (const Access access : {Access::Read, Access::Write, Access::Create}) {
    try {
      Ledger::Open(target_, access, 300);
      ADD_FAILURE() << "a newer ledger was opened";
    } catch (const LedgerError& e) {
      EXPECT_NE(std::string(e.what()).find("made by a newer q7r4ctl (table layout 99"),
                std::string::npos)
          << e.what();
    }
  }
}

// A ledger of an older layout: here layout 0, the ledger before its claim
// index. Reading commands leave it as it is and say why; the first command
// that writes brings it up, and its rows stay as they were.
TEST_P(LedgerTest, AnOlderLayoutIsBroughtUpByTheFirstCommandThatWrites) {
  Import("line7", PlanRows(3, 2001));
  {
    std::unique_ptr<Ledger> ledger = Open();
    ledger->Database().Exec("DROP INDEX ledger_rows_state");
    ledger->Database().Exec("UPDATE ledger_meta SET value = '0' WHERE name = 'schema'");
  }
  const std::string indexQuery =
      GetParam() == Kind::Sqlite
          ? "SELECT name FROM sqlite_master WHERE type = 'index' AND name = 'ledger_rows_state'"
          : "SELECT indexname FROM pg_indexes WHERE indexname = 'ledger_rows_state'";
  try {
    Ledger::Open(target_, Access::Read, 300);
    ADD_FAILURE() << "an older ledger was read as it is";
  } catch (const LedgerError& e) {
    EXPECT_NE(std::string(e.what()).find("has the older table layout 0; a command that writes"),
              std::string::npos)
        << e.what();
  }
  std::unique_ptr<Ledger> ledger = Open();
  EXPECT_EQ(ledger->Database().Exec(indexQuery).rows.size(), 1u) << "the claim index is back";
  const Result version =
      ledger->Database().Exec("SELECT value FROM ledger_meta WHERE name = 'schema'");
  ASSERT_EQ(version.rows.size(), 1u);
  EXPECT_NE(version.rows[0][0].value_or("0"), "0");
  const std::vector<LedgerRow> rows = Open(Access::Read)->Export("line7");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].serial, 2003);
  EXPECT_EQ(States(), std::vector<std::string>(3, "pending"));
}

TEST_P(LedgerTest, ADatabaseWithOtherTablesIsNoLedgerAndAnEmptyOneBecomesOne) {
  {
    // An empty database (or a missing file) is no ledger to read yet.
    EXPECT_THROW(Ledger::Open(target_, Access::Read, 300), LedgerError);
  }
  Import("line7", PlanRows(1, 2001));
  std::unique_ptr<Ledger> ledger = Open();
  for (const char* table : {"ledger_holders", "ledger_rows", "ledger_plans", "ledger_meta"}) {
    ledger->Database().Exec(std::string("DROP TABLE ") + table);
  }
  ledger->Database().Exec("CREATE TABLE invoices (id INTEGER)");
  ledger.reset();
  for (const Access access : {Access::Read, Access::Create}) {
    try {
      Ledger::Open(target_, access, 300);
      ADD_FAILURE() << "a foreign database was taken for a ledger";
    } catch (const LedgerError& e) {
      EXPECT_NE(std::string(e.what()).find("is not a ledger: it holds other tables (invoices)"),
                std::string::npos)
          << e.what();
    }
  }
}

TEST_P(LedgerTest, ExportAndFindNeverShowAPasswordAndFindTakesAnyMacForm) {
  Import("line7", PlanRows(3, 2001));
  std::unique_ptr<Ledger> ledger = Open(Access::Read);
  for (const LedgerRow& r : ledger->Export(std::nullopt)) {
    for (const std::string& text : {r.result, r.device, r.station, r.mac}) {
      EXPECT_EQ(text.find("secret"), std::string::npos);
    }
  }
  struct Case {
    std::string value;
    std::vector<int> rows;
  };
  for (const Case& c : std::vector<Case>{{"2002", {2}},
                                         {"00:11:22:3f:07:d3", {3}},
                                         {"0011223F07D1", {1}},
                                         {"00-11-22-3F-07-D2", {2}},
                                         {"2004", {}},
                                         {"hello", {}}}) {
    std::vector<int> rows;
    for (const LedgerRow& r : ledger->Find(c.value)) rows.push_back(r.row);
    EXPECT_EQ(rows, c.rows) << c.value;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, LedgerTest, ::testing::Values(Kind::Sqlite, Kind::Postgres),
                         KindName);

}  // namespace
}  // namespace q7r4::ledger::test
