// The batch report: its text, reading it back, and which report a run goes
// on from.

#include "ctl/report.h"

#include <gtest/gtest.h>

#include "ctl/batch.h"

namespace q7r4::ctl {
namespace {

using Lines = std::vector<ReportLine>;

// The lines cover a finished row, an error text with spaces, a colon and an exclamation mark, and
// a pending row whose other fields are all empty; reading the text back must give exactly these
// lines again.
TEST(ReportTest, TextReadsBackLineForLine) {
  const Lines lines = {
      {1, "COM1", "/dev/ttyUSB0", "done", "1001", "2026-12-15T10:30:00Z"},
      {2, "COM2", "/dev/ttyUSB1", "Error: device not answered!", "1002", "2026-12-15T10:30:01Z"},
      {3, "", "", "pending", "", ""}};
  const std::string text = ReportText(lines);
  // Everything before the first CRLF is the header, so lines end in "\r\n" and the columns come in
  // the order row, port, device, result, serial, time.
  EXPECT_EQ(text.substr(0, text.find("\r\n")), "row,port,device,result,serial,time");
  // The error text appears as it is, after a CRLF and with no quotes, between the device and
  // serial columns.
  EXPECT_NE(text.find("\r\n2,COM2,/dev/ttyUSB1,Error: device not answered!,1002,"),
            std::string::npos);
  const auto back = ParseReport(text);
  // When parsing fails, the variant holds an error message instead, and it is shown with the
  // failure.
  ASSERT_TRUE(std::holds_alternative<Lines>(back)) << std::get<std::string>(back);
  EXPECT_EQ(std::get<Lines>(back), lines);
}

TEST(ReportTest, RefusesWhatIsNoReport) {
  // The four texts are empty text, a foreign header, a non-numeric row number and a row with too
  // few fields; each must give an error string and no lines.
  for (const char* text : {"", "serial,mac\n1,2\n", "row,port,device,result,serial,time\nx,,,,,\n",
                           "row,port,device,result,serial,time\n1,a,b\n"}) {
    EXPECT_TRUE(std::holds_alternative<std::string>(ParseReport(text))) << text;
  }
}

TEST(ReportTest, DefaultPathSitsBesideThePlan) {
  // A final ".csv" becomes ".report.csv", and a name without it just gets ".report.csv" appended;
  // a ".csv" in a folder name is left alone.
  EXPECT_EQ(DefaultReportPath("plans/line7.csv"), "plans/line7.report.csv");
  EXPECT_EQ(DefaultReportPath("line7.csv"), "line7.report.csv");
  EXPECT_EQ(DefaultReportPath("line7"), "line7.report.csv");
  EXPECT_EQ(DefaultReportPath("dir.csv/plan"), "dir.csv/plan.report.csv");
}

TEST(ReportTest, TimestampIsUtcIso8601) {
  // 2026-12-15T10:30:00Z as seconds since the epoch.
  const auto when = std::chrono::system_clock::from_time_t(1797330600);
  EXPECT_EQ(UtcTimestamp(when), "2026-12-15T10:30:00Z");
}

TEST(StartingReportTest, FreshRunHasEveryRowPending) {
  // With no earlier report, there is one pending line for each plan serial, numbered from 1; an
  // empty serial stays empty.
  const auto start = StartingReport(std::nullopt, {"1001", ""});
  ASSERT_TRUE(std::holds_alternative<Lines>(start));
  EXPECT_EQ(std::get<Lines>(start),
            (Lines{{1, "", "", "pending", "1001", ""}, {2, "", "", "pending", "", ""}}));
}

TEST(StartingReportTest, KeepsAnEarlierRunOfTheSamePlan) {
  const Lines earlier = {{1, "COM1", "/dev/a", "done", "1001", "2026-12-15T10:30:00Z"},
                         {2, "", "", "pending", "1002", ""}};
  // An earlier report whose serials match the plan row for row is returned unchanged, with its
  // done results kept.
  const auto start = StartingReport(earlier, {"1001", "1002"});
  ASSERT_TRUE(std::holds_alternative<Lines>(start));
  EXPECT_EQ(std::get<Lines>(start), earlier);
}

TEST(StartingReportTest, RowsAppendedToAPlanAreNewPendingRows) {
  const Lines earlier = {{1, "COM1", "/dev/a", "done", "1001", "2026-12-15T10:30:00Z"},
                         {2, "COM2", "/dev/b", "Error CRC", "1002", "2026-12-15T10:30:01Z"}};
  // Plan rows past the end of the earlier report become pending lines numbered 3 and 4, after the
  // kept ones.
  const auto start = StartingReport(earlier, {"1001", "1002", "1003", ""});
  ASSERT_TRUE(std::holds_alternative<Lines>(start));
  Lines expected = earlier;
  expected.push_back({3, "", "", "pending", "1003", ""});
  expected.push_back({4, "", "", "pending", "", ""});
  EXPECT_EQ(std::get<Lines>(start), expected);
  // The covered rows must still be the report's: a changed serial number in
  // them is another plan, appended rows or not.
  EXPECT_TRUE(std::holds_alternative<std::string>(StartingReport(earlier, {"1001", "2002", "1003"})));
}

TEST(StartingReportTest, RefusesTheReportOfAnotherPlan) {
  const Lines earlier = {{1, "COM1", "/dev/a", "done", "1001", "t"},
                         {2, "", "", "pending", "1002", ""}};
  // A plan shorter than the report is refused, and so is a plan whose second serial differs.
  EXPECT_TRUE(std::holds_alternative<std::string>(StartingReport(earlier, {"1001"})));
  EXPECT_TRUE(std::holds_alternative<std::string>(StartingReport(earlier, {"1001", "2002"})));
  Lines shuffled = earlier;
  // With its row numbers swapped, the report runs 2, 1; it is refused as well, here against a plan
  // of two empty serials.
  std::swap(shuffled[0].row, shuffled[1].row);
  EXPECT_TRUE(std::holds_alternative<std::string>(StartingReport(shuffled, {"", ""})));
}

}  // namespace
}  // namespace q7r4::ctl
