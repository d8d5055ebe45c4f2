// The read's two limits, checked on a clock the test sets.

#include "serial/read_timer.h"

#include <gtest/gtest.h>

namespace q7r4 {
namespace {

using std::chrono::milliseconds;
using T0 = ReadTimer::TimePoint;

TEST(ReadTimerTest, TotalLimitIsTheConstantPlusTheDocumentedPerByteTerm) {
  struct Case {
    int count;
    milliseconds limit;
  };
  const Case cases[] = {
      {237, milliseconds(1237)},  // the reply: within 1.5 s in all
      {1, milliseconds(1001)},
      {0, milliseconds(1000)},
      {-5, milliseconds(1000)},  // a negative count adds nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(ReadTimer::TotalLimit(c.count), c.limit);
  }
  EXPECT_LE(ReadTimer::TotalLimit(237), milliseconds(1500));
}

TEST(ReadTimerTest, EndsByGapOrTotalLimitWhicheverComesFirst) {
  const T0 start{};
  struct Case {
    const char* name;
    std::vector<int> byteTimesMs;  // when bytes arrived, after the start
    milliseconds end;              // when the read ends, after the start
    bool byGap;
  };
  const std::vector<Case> cases = {
      {"silent line", {}, milliseconds(1237), false},
      {"one burst, then silence", {5}, milliseconds(55), true},
      {"bytes keep coming", {5, 40, 85, 130}, milliseconds(180), true},
      {"last byte near the limit", {1200}, milliseconds(1237), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReadTimer timer(start, 237);
    for (int ms : c.byteTimesMs) timer.BytesArrived(start + milliseconds(ms));
    EXPECT_EQ(timer.End(), start + c.end);
    EXPECT_EQ(timer.EndedByGap(), c.byGap);
  }
}

TEST(ReadTimerTest, RemainingCountsDownToZeroAndNeverBelow) {
  const T0 start{};
  ReadTimer timer(start, 237);
  EXPECT_EQ(timer.Remaining(start), milliseconds(1237));
  timer.BytesArrived(start + milliseconds(100));
  EXPECT_EQ(timer.Remaining(start + milliseconds(120)), milliseconds(30));
  EXPECT_EQ(timer.Remaining(start + milliseconds(150)), ReadTimer::Duration::zero());
  EXPECT_EQ(timer.Remaining(start + milliseconds(5000)), ReadTimer::Duration::zero());
}

}  // namespace
}  // namespace q7r4
