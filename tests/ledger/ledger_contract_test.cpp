// The work queue's contract suite over the ledger: a SQLite file and a
// PostgreSQL database, each fresh for every case.

#include <map>

#include "engine/queue_contract.h"
#include "ledger_fixture.h"

namespace q7r4::ledger::test {
namespace {

std::vector<PlannedRow> Planned(const std::vector<engine::WorkRow>& rows) {
  std::vector<PlannedRow> planned;
  for (const engine::WorkRow& w : rows) {
    planned.push_back({w.row, w.fields, w.serial, w.mac, w.pinnedPort});
  }
  return planned;
}

template <Kind K>
struct LedgerMaker {
  // The ledger each test folder stands for.
  static std::string& Target(const std::string& dir) {
    static std::map<std::string, std::string> targets;
    return targets[dir];
  }

  static std::unique_ptr<engine::WorkQueue> Queue(const std::string& dir) {
    QueueOptions o;
    o.plan = "contract";
    o.station = "bench-1";
    o.ports = {engine::test::kCom1, engine::test::kCom2};
    o.journalFolder = std::filesystem::path(dir) / "state";
    return std::make_unique<LedgerQueue>(Ledger::Open(Target(dir), Access::Write), o);
  }

  static std::unique_ptr<engine::WorkQueue> Open(const std::vector<engine::WorkRow>& rows,
                                                 const std::string& dir) {
    Target(dir) = K == Kind::Sqlite ? dir + "/ledger.db" : Server().CreateDatabase();
    Ledger::Open(Target(dir), Access::Create)->Import("contract", Planned(rows));
    return Queue(dir);
  }

  // A station started again with the same name finds what the first left.
  static std::unique_ptr<engine::WorkQueue> Reopen(const std::vector<engine::WorkRow>&,
                                                   const std::string& dir) {
    return Queue(dir);
  }
};

}  // namespace
}  // namespace q7r4::ledger::test

namespace q7r4::engine::test {
using Ledgers = ::testing::Types<ledger::test::LedgerMaker<ledger::test::Kind::Sqlite>,
                                 ledger::test::LedgerMaker<ledger::test::Kind::Postgres>>;
INSTANTIATE_TYPED_TEST_SUITE_P(Ledger, QueueContract, Ledgers);
}  // namespace q7r4::engine::test

// The PostgreSQL cases need the server; where PostgreSQL is not installed
// they are left out, and the reason is said.
int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  const std::string& skip = q7r4::ledger::test::Server().SkipReason();
  if (!skip.empty()) {
    std::printf("PostgreSQL cases skipped: %s\n", skip.c_str());
    std::string filter = ::testing::GTEST_FLAG(filter);
    filter += filter.find('-') == std::string::npos ? "-*/1.*" : ":*/1.*";
    ::testing::GTEST_FLAG(filter) = filter;
  }
  return RUN_ALL_TESTS();
}
