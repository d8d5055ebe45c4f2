// The ledger down while stations run: no new claims, the end of the device
// in flight kept in the station's journal and recorded once the ledger
// answers again; a station killed meanwhile records it at its next start.
// SQLite is "down" while another process holds its write lock; PostgreSQL
// when its server stops as a crash would stop it.

#include <sys/stat.h>

#include "ledger_fixture.h"

namespace q7r4::ledger::test {
namespace {

using engine::QueueError;

class OutageTest : public LedgerTest {
 protected:
  void SetUp() override {
    LedgerTest::SetUp();
    busyMs_ = 300;
  }
  void Down() {
    if (GetParam() == Kind::Postgres) {
      ASSERT_TRUE(Server().Stop(true));
      return;
    }
    lock_ = OpenSqlite(target_, FileMode::ReadWrite);
    lock_->Begin();
  }
  void Up() {
    if (GetParam() == Kind::Postgres) {
      ASSERT_TRUE(Server().Start());
      return;
    }
    lock_->Rollback();
    lock_.reset();
  }
  void TearDown() override {
    if (GetParam() == Kind::Postgres && !Server().Running() && Server().SkipReason().empty()) {
      Server().Start();
    }
  }

  // The journal files in the state folder.
  std::vector<std::filesystem::path> Journals() const {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(journals_, ec)) {
      files.push_back(e.path());
    }
    return files;
  }

  template <typename Predicate>
  bool WaitUntil(Predicate done, int ms = 20000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::unique_ptr<Db> lock_;
};

TEST_P(OutageTest, TheDeviceInFlightIsJournalledAndRecordedWhenTheLedgerAnswers) {
  Import("line7", PlanRows(3, 2001));
  std::unique_ptr<LedgerQueue> q = Queue("bench-1", {"COM1"});
  ASSERT_EQ(q->Take(Port("COM1"))->row, 1);
  q->MarkInFlight(1, Port("COM1"), {258, 77, 5});

  Down();
  try {
    q->Take(Port("COM1"));
    FAIL() << "a row was claimed from a ledger that is down";
  } catch (const QueueError& e) {
    EXPECT_TRUE(e.Unreachable());
    EXPECT_EQ(std::string(e.what()).rfind("ledger unreachable: ", 0), 0u) << e.what();
    EXPECT_NE(std::string(e.what()).find("; retrying"), std::string::npos) << e.what();
  }
  ASSERT_NO_THROW(q->Record(1, End(true, "COM1", 2001)));
  EXPECT_EQ(q->Unrecorded(), 1u);
  const std::vector<std::filesystem::path> journals = Journals();
  ASSERT_EQ(journals.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(journals[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Up();
  EXPECT_TRUE(WaitUntil([&] { return q->Unrecorded() == 0; }))
      << "the journal was not recorded after the ledger came back";
  EXPECT_EQ(States(), (std::vector<std::string>{"done", "pending", "pending"}));
  EXPECT_TRUE(Journals().empty());
  EXPECT_EQ(q->Take(Port("COM1"))->row, 2) << "claims go on";
}

TEST_P(OutageTest, AStationKilledWhileTheLedgerWasDownRecordsItsJournalAtItsNextStart) {
  Import("line7", PlanRows(3, 2001));
  const std::string died = AsDyingProcess([&]() -> std::string {
    LedgerQueue* q = Queue("bench-1", {"COM1"}).release();  // never cleaned up
    if (q->Take(Port("COM1"))->row != 1) return "row 1 not taken";
    q->MarkInFlight(1, Port("COM1"), {258, 77, 5});
    if (GetParam() == Kind::Postgres) {
      if (!Server().Stop(true)) return "the server did not stop";
    } else {
      // Held until this process ends.
      OpenSqlite(target_, FileMode::ReadWrite).release()->Begin();
    }
    q->Record(1, End(false, "COM1", 258, "Error CRC"));
    return q->Unrecorded() == 1 ? "" : "the end was not journalled";
  });
  ASSERT_EQ(died, "");
  if (GetParam() == Kind::Postgres) {
    ASSERT_TRUE(Server().Start());
  }
  EXPECT_EQ(States()[0], "claimed") << "the end is only in the journal";
  ASSERT_EQ(Journals().size(), 1u);

  std::unique_ptr<LedgerQueue> again = Queue("bench-1", {"COM1"});
  const std::vector<engine::RowStatus> doubts = again->InDoubt();
  ASSERT_EQ(doubts.size(), 1u);
  EXPECT_EQ(doubts[0].message, "Error CRC") << "the journal's end, not a guess";
  EXPECT_TRUE(Journals().empty());
}

TEST_P(OutageTest, ALedgerDownWhenAStationStartsRefusesTheStart) {
  Import("line7", PlanRows(1, 2001));
  Down();
  EXPECT_THROW(Queue("bench-1", {"COM1"}), LedgerError);
  Up();
}

INSTANTIATE_TEST_SUITE_P(Engines, OutageTest, ::testing::Values(Kind::Sqlite, Kind::Postgres),
                         KindName);

}  // namespace
}  // namespace q7r4::ledger::test
