#pragma once

// The behaviour every WorkQueue keeps, as a typed test suite that each
// queue's test binary instantiates (#include "engine/queue_contract.h";
// q7r4_test_support puts tests/ on the include path):
//
//   struct MyQueueMaker {
//     // A fresh queue for the plan `rows` whose files live in `dir` (an
//     // empty folder of the test's own).
//     static std::unique_ptr<engine::WorkQueue> Open(
//         const std::vector<engine::WorkRow>& rows, const std::string& dir);
//     // The same queue as a new process finds it after the one from Open
//     // was killed: the suite destroys that queue first, then calls this.
//     // A queue whose orderly end does more than a kill would leave (gives
//     // claims back, say) simulates the kill here. Rows taken and not in
//     // flight come back pending; rows in flight are in flight or in doubt,
//     // held by nobody, and settleable.
//     static std::unique_ptr<engine::WorkQueue> Reopen(
//         const std::vector<engine::WorkRow>& rows, const std::string& dir);
//   };
//   using MyQueues = ::testing::Types<MyQueueMaker>;
//   INSTANTIATE_TYPED_TEST_SUITE_P(My, QueueContract, MyQueues);
//
// The rows handed to Open: row numbers 1..n in order, serial numbers
// 2001.., complete field texts, some pinned to port "COM2".

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/work_queue.h"
#include "support/temp_dir.h"

namespace q7r4::engine::test {

inline WorkRow ContractRow(int row, std::string pinned = {}) {
  WorkRow w;
  w.row = row;
  w.serial = static_cast<std::uint16_t>(2000 + row);
  w.fields.EditSerial = std::to_string(2000 + row);
  w.fields.EditIP = "10.0.0." + std::to_string(row % 250);
  w.fields.EditPassword = "secret";
  char mac[16];
  std::snprintf(mac, sizeof mac, "0011223344%02X", row & 0xFF);
  w.mac = mac;
  w.fields.EditMAC = mac;
  w.pinnedPort = std::move(pinned);
  return w;
}

inline std::vector<WorkRow> ContractRows(int n) {
  std::vector<WorkRow> rows;
  for (int k = 1; k <= n; ++k) rows.push_back(ContractRow(k));
  return rows;
}

inline const PortRef kCom1{"COM1", "/dev/ttyUSB0"};
inline const PortRef kCom2{"COM2", "/dev/ttyUSB1"};

inline DeviceSeen Device(std::uint16_t serial, std::uint16_t id = 0x00A1) {
  return DeviceSeen{serial, id, 0x8103};
}

inline RowEnd Verified(const PortRef& port, std::uint16_t serial, std::uint16_t id = 0x00A1) {
  RowEnd end;
  end.verified = true;
  end.port = port;
  end.device = Device(serial, id);
  end.time = std::chrono::system_clock::now();
  return end;
}

inline RowEnd Doubtful(const PortRef& port, std::string message) {
  RowEnd end;
  end.message = std::move(message);
  end.port = port;
  end.device = Device(0);
  end.time = std::chrono::system_clock::now();
  return end;
}

template <typename Maker>
class QueueContract : public ::testing::Test {
 protected:
  std::unique_ptr<WorkQueue> Open(const std::vector<WorkRow>& rows) {
    rows_ = rows;
    return Maker::Open(rows, dir_.path().string());
  }
  std::unique_ptr<WorkQueue> Reopen() { return Maker::Reopen(rows_, dir_.path().string()); }

  // Takes the next row for `port` and sends it on its way (in flight).
  int TakeInFlight(WorkQueue& q, const PortRef& port) {
    const std::optional<WorkRow> row = q.Take(port);
    EXPECT_TRUE(row.has_value());
    if (!row) return 0;
    q.MarkInFlight(row->row, port, Device(0));
    return row->row;
  }

  static std::vector<int> TakeAll(WorkQueue& q, const PortRef& port) {
    std::vector<int> rows;
    while (const std::optional<WorkRow> row = q.Take(port)) rows.push_back(row->row);
    return rows;
  }

  q7r4::test::TempDir dir_;
  std::vector<WorkRow> rows_;
};

TYPED_TEST_SUITE_P(QueueContract);

TYPED_TEST_P(QueueContract, TakesRowsInOrderWithTheirFieldsAndHonoursPins) {
  std::vector<WorkRow> rows = ContractRows(5);
  rows[1].pinnedPort = "COM2";
  rows[3].pinnedPort = "COM2";
  auto q = this->Open(rows);
  const std::optional<WorkRow> first = q->Take(kCom1);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, rows[0]) << "a row comes with its complete field texts";
  EXPECT_EQ(this->TakeAll(*q, kCom1), (std::vector<int>{3, 5})) << "rows pinned to COM2 skipped";
  EXPECT_EQ(this->TakeAll(*q, kCom2), (std::vector<int>{2, 4}));
  EXPECT_EQ(q->Count(), (QueueCounts{5, 0, 5, 0, 0}));
}

TYPED_TEST_P(QueueContract, PutBackGivesTheRowToTheNextTakeUntouched) {
  const std::vector<WorkRow> rows = ContractRows(3);
  auto q = this->Open(rows);
  ASSERT_EQ(q->Take(kCom1)->row, 1);
  ASSERT_EQ(q->Take(kCom1)->row, 2);
  q->PutBack(1);
  EXPECT_EQ(q->Count(), (QueueCounts{3, 2, 1, 0, 0}));
  EXPECT_FALSE(q->FindBySerial(2001).has_value()) << "a row put back is pending again";
  const std::optional<WorkRow> again = q->Take(kCom2);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, rows[0]);
}

TYPED_TEST_P(QueueContract, ARowInFlightIsHeldHereAndNeverHandedOutAgain) {
  auto q = this->Open(ContractRows(2));
  const int row = this->TakeInFlight(*q, kCom1);
  ASSERT_EQ(row, 1);
  q->PutBack(row);  // too late: its frame is going out
  EXPECT_EQ(this->TakeAll(*q, kCom2), std::vector<int>{2});
  const std::optional<RowStatus> found = q->FindBySerial(2001);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->row, 1);
  EXPECT_EQ(found->state, RowState::InFlight);
  EXPECT_TRUE(found->heldHere);
  EXPECT_EQ(found->port, kCom1);
  // Another port's device that reports its serial number settles nothing
  // while this run holds it.
  q->Settle(1, Verified(kCom2, 2001));
  EXPECT_EQ(q->FindBySerial(2001)->state, RowState::InFlight);
}

TYPED_TEST_P(QueueContract, RecordsDoneAndInDoubtWithTheDeviceAndTheCounts) {
  struct Case {
    const char* name;
    RowEnd end;
    RowState state;
    QueueCounts counts;
  };
  const Case cases[] = {
      {"verified", Verified(kCom1, 2001, 0x00B7), RowState::Done, {3, 2, 0, 0, 1}},
      {"not verified", Doubtful(kCom1, "Error CRC"), RowState::InDoubt, {3, 2, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    q7r4::test::TempDir own;
    auto q = TypeParam::Open(ContractRows(3), own.path().string());
    ASSERT_EQ(q->Take(kCom1)->row, 1);
    q->MarkInFlight(1, kCom1, Device(0, 0x00B7));
    q->Record(1, c.end);
    EXPECT_EQ(q->Count(), c.counts);
    const std::optional<RowStatus> found = q->FindBySerial(2001);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->state, c.state);
    EXPECT_FALSE(found->heldHere);
    EXPECT_EQ(found->port, kCom1);
    ASSERT_TRUE(found->device.has_value());
    EXPECT_EQ(found->device->id, c.end.device->id);
    const std::vector<RowStatus> doubts = q->InDoubt();
    if (c.state == RowState::InDoubt) {
      ASSERT_EQ(doubts.size(), 1u);
      EXPECT_EQ(doubts[0].row, 1);
      EXPECT_EQ(doubts[0].message, "Error CRC");
      EXPECT_EQ(doubts[0].port, kCom1);
    } else {
      EXPECT_TRUE(doubts.empty());
    }
    EXPECT_EQ(TestFixture::TakeAll(*q, kCom1), (std::vector<int>{2, 3}))
        << "a row that went out is never taken again";
  }
}

TYPED_TEST_P(QueueContract, FindsOnlyRowsThatAreNotPending) {
  auto q = this->Open(ContractRows(3));
  EXPECT_FALSE(q->FindBySerial(2001).has_value()) << "pending";
  EXPECT_FALSE(q->FindBySerial(1234).has_value()) << "no row's serial number";
  ASSERT_EQ(q->Take(kCom1)->row, 1);
  const std::optional<RowStatus> claimed = q->FindBySerial(2001);
  ASSERT_TRUE(claimed.has_value());
  EXPECT_EQ(claimed->state, RowState::Claimed);
  EXPECT_TRUE(claimed->heldHere);
  q->MarkInFlight(1, kCom1, Device(0));
  q->Record(1, Verified(kCom1, 2001));
  const std::optional<RowStatus> done = q->FindBySerial(2001);
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->state, RowState::Done);
  EXPECT_EQ(done->serial, std::optional<std::uint16_t>(2001));
}

TYPED_TEST_P(QueueContract, ADeviceReportingTheSerialSettlesARowInDoubtOnce) {
  auto q = this->Open(ContractRows(2));
  ASSERT_EQ(this->TakeInFlight(*q, kCom1), 1);
  q->Record(1, Doubtful(kCom1, "Error: device not answered!"));
  q->Settle(1, Verified(kCom2, 2001, 0x0C01));
  const std::optional<RowStatus> found = q->FindBySerial(2001);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->state, RowState::Done);
  EXPECT_EQ(found->port, kCom2) << "recorded with the device that settled it";
  ASSERT_TRUE(found->device.has_value());
  EXPECT_EQ(found->device->id, 0x0C01);
  EXPECT_EQ(q->Count(), (QueueCounts{2, 1, 0, 0, 1}));
  EXPECT_TRUE(q->InDoubt().empty());
  // A done row stays as it is.
  q->Settle(1, Verified(kCom1, 2001, 0x0D02));
  EXPECT_EQ(q->FindBySerial(2001)->device->id, 0x0C01);
  EXPECT_EQ(this->TakeAll(*q, kCom1), std::vector<int>{2});
}

TYPED_TEST_P(QueueContract, ReleaseMakesRowsPendingButRefusesADoneRow) {
  auto q = this->Open(ContractRows(4));
  ASSERT_EQ(this->TakeInFlight(*q, kCom1), 1);
  ASSERT_EQ(this->TakeInFlight(*q, kCom1), 2);
  ASSERT_EQ(this->TakeInFlight(*q, kCom1), 3);
  q->Record(1, Doubtful(kCom1, "Error CRC"));
  q->Record(2, Verified(kCom1, 2002));
  q->Record(3, Doubtful(kCom1, "Error: bad answer length!"));

  // A list with a done row releases nothing, and the error names the row.
  try {
    q->Release({1, 2});
    ADD_FAILURE() << "a done row was released";
  } catch (const QueueError& e) {
    EXPECT_FALSE(e.Unreachable());
    EXPECT_NE(std::string(e.what()).find("row 2"), std::string::npos) << e.what();
  }
  EXPECT_EQ(q->Count(), (QueueCounts{4, 1, 0, 2, 1}));

  const std::vector<RowStatus> was = q->Release({1, 3});
  ASSERT_EQ(was.size(), 2u);
  EXPECT_EQ(was[0].state, RowState::InDoubt);
  EXPECT_EQ(was[0].message, "Error CRC");
  EXPECT_EQ(q->Count(), (QueueCounts{4, 3, 0, 0, 1}));
  EXPECT_FALSE(q->FindBySerial(2001).has_value());
  EXPECT_EQ(this->TakeAll(*q, kCom1), (std::vector<int>{1, 3, 4}));
}

TYPED_TEST_P(QueueContract, TwoTakersNeverGetTheSameRow) {
  constexpr int kRows = 200;
  auto q = this->Open(ContractRows(kRows));
  std::mutex mutex;
  std::vector<int> taken;
  std::vector<std::thread> takers;
  for (const PortRef& port : {kCom1, kCom2, PortRef{"COM3", "/dev/c"}, PortRef{"COM4", "/dev/d"}}) {
    takers.emplace_back([&, port] {
      while (const std::optional<WorkRow> row = q->Take(port)) {
        q->MarkInFlight(row->row, port, Device(0));
        const std::lock_guard lock(mutex);
        taken.push_back(row->row);
      }
    });
  }
  for (std::thread& t : takers) t.join();
  std::sort(taken.begin(), taken.end());
  std::vector<int> all(kRows);
  for (int k = 0; k < kRows; ++k) all[static_cast<std::size_t>(k)] = k + 1;
  EXPECT_EQ(taken, all) << "every row exactly once";
}

TYPED_TEST_P(QueueContract, AfterAKillTakenRowsComeBackAndRowsInFlightStaySettleable) {
  auto q = this->Open(ContractRows(5));
  ASSERT_EQ(this->TakeInFlight(*q, kCom1), 1);
  q->Record(1, Verified(kCom1, 2001));
  ASSERT_EQ(this->TakeInFlight(*q, kCom1), 2);
  q->Record(2, Doubtful(kCom1, "Error CRC"));
  ASSERT_EQ(this->TakeInFlight(*q, kCom2), 3);  // killed with its frame out
  ASSERT_EQ(q->Take(kCom2)->row, 4);            // killed before its frame
  q.reset();

  auto again = this->Reopen();
  const QueueCounts counts = again->Count();
  EXPECT_EQ(counts.rows, 5);
  EXPECT_EQ(counts.done, 1);
  EXPECT_EQ(counts.pending, 2) << "the row taken before its frame comes back";
  EXPECT_EQ(counts.claimed + counts.inDoubt, 2);
  const std::optional<RowStatus> inFlight = again->FindBySerial(2003);
  ASSERT_TRUE(inFlight.has_value());
  EXPECT_TRUE(inFlight->state == RowState::InFlight || inFlight->state == RowState::InDoubt);
  EXPECT_FALSE(inFlight->heldHere);
  EXPECT_EQ(inFlight->port, kCom2);
  EXPECT_EQ(again->FindBySerial(2002)->state, RowState::InDoubt);
  EXPECT_EQ(again->FindBySerial(2001)->state, RowState::Done);

  EXPECT_EQ(this->TakeAll(*again, kCom1), (std::vector<int>{4, 5}));
  again->Settle(3, Verified(kCom1, 2003));
  EXPECT_EQ(again->FindBySerial(2003)->state, RowState::Done);
}

REGISTER_TYPED_TEST_SUITE_P(QueueContract, TakesRowsInOrderWithTheirFieldsAndHonoursPins,
                            PutBackGivesTheRowToTheNextTakeUntouched,
                            ARowInFlightIsHeldHereAndNeverHandedOutAgain,
                            RecordsDoneAndInDoubtWithTheDeviceAndTheCounts,
                            FindsOnlyRowsThatAreNotPending,
                            ADeviceReportingTheSerialSettlesARowInDoubtOnce,
                            ReleaseMakesRowsPendingButRefusesADoneRow, TwoTakersNeverGetTheSameRow,
                            AfterAKillTakenRowsComeBackAndRowsInFlightStaySettleable);

}  // namespace q7r4::engine::test
