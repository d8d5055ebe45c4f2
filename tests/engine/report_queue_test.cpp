// The report-file queue: the queue contract, and what only a report file
// has: its text, the lock, the journal a killed run leaves, reports of the
// previous version, and the refusals of a report that is not this plan's.

#include "engine/report_queue.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "files/atomic_file.h"
#include "queue_contract.h"

namespace q7r4::engine::test {
namespace {

namespace fs = std::filesystem;

// Joins the fixed report name onto the given directory, so Open and Reopen of the contract maker
// reach the same file and a reopen finds what the earlier queue left.
std::string ReportIn(const std::string& dir) {
  return (fs::path(dir) / "plan.report.csv").string();
}

// Gives the QueueContract suite its two ways in. Both open the same report path, so a reopen
// resumes from the file on disk and not from memory.
struct ReportQueueMaker {
  static std::unique_ptr<WorkQueue> Open(const std::vector<WorkRow>& rows, const std::string& dir) {
    return ReportQueue::Open(ReportIn(dir), rows, "queue test");
  }
  static std::unique_ptr<WorkQueue> Reopen(const std::vector<WorkRow>& rows,
                                           const std::string& dir) {
    return ReportQueue::Open(ReportIn(dir), rows, "queue test");
  }
};

using ReportQueues = ::testing::Types<ReportQueueMaker>;
// Runs every QueueContract test against the report-file queue through ReportQueueMaker.
INSTANTIATE_TYPED_TEST_SUITE_P(ReportFile, QueueContract, ReportQueues);

// Reads at most 1 << 24 bytes. A missing or unreadable file gives the empty string, which
// ParseReport refuses.
std::string Slurp(const fs::path& path) { return ReadRegularFile(path, 1 << 24).value_or(""); }

// A refusal from ParseReport becomes a test failure and an empty list; otherwise the parsed lines
// are returned in file order.
std::vector<ReportLine> Lines(const fs::path& path) {
  auto parsed = ParseReport(Slurp(path));
  if (auto* lines = std::get_if<std::vector<ReportLine>>(&parsed)) return *lines;
  ADD_FAILURE() << std::get<std::string>(parsed);
  return {};
}

// The refusal QueueError of `open`, or empty when it opened.
template <typename F>
std::string Refusal(F open) {
  // Only QueueError is caught, and it must be a refusal and not Unreachable. Any other exception
  // passes through and fails the test.
  try {
    open();
  } catch (const QueueError& e) {
    EXPECT_FALSE(e.Unreachable());
    return e.what();
  }
  return {};
}

class ReportQueueTest : public ::testing::Test {
 protected:
  std::unique_ptr<ReportQueue> Open(const std::vector<WorkRow>& rows) {
    return ReportQueue::Open(report_.string(), rows, "q7r4ctl batch");
  }
  q7r4::test::TempDir dir_;
  // report_ is initialised from dir_, which works because dir_ is declared first and members are
  // built in declaration order.
  fs::path report_ = dir_.path() / "plan.report.csv";
};

// Commas, quotes and empty columns must come back unchanged, so the text and the parse are exact
// inverses over these lines.
TEST(ReportTextTest, ReadsBackLineForLineWhateverTheMessageHolds) {
  const std::vector<ReportLine> lines = {
      {1, "COM1", "/dev/ttyUSB0", "done", "1001", "2026-12-15T10:30:00Z", "00A1", "8103",
       "0123456789abcdef"},
      {2, "COM2", "/dev/ttyUSB1", "in doubt: Error, \"bad\" answer", "1002", "t", "", "", "x"},
      {3, "", "", "pending", "", "", "", "", ""}};
  const std::string text = ReportText(lines);
  // The header is the text up to the first CRLF, so the report uses CRLF line ends.
  EXPECT_EQ(text.substr(0, text.find("\r\n")), "row,port,device,result,serial,time,id,ver,fields");
  const auto back = ParseReport(text);
  ASSERT_TRUE(std::holds_alternative<std::vector<ReportLine>>(back)) << std::get<std::string>(back);
  EXPECT_EQ(std::get<std::vector<ReportLine>>(back), lines);
}

TEST(ReportTextTest, RefusesWhatIsNoReport) {
  // These texts are refused: an empty text, a foreign header, a row that is not a number, a row
  // with fewer columns than its header, and an unclosed quote.
  for (const char* text :
       {"", "serial,mac\n1,2\n", "row,port,device,result,serial,time\nx,,,,,\n",
        "row,port,device,result,serial,time\n1,a,b\n",
        "row,port,device,result,serial,time,id,ver,fields\n1,,,pending,,\n", "row\n\"1\n"}) {
    EXPECT_TRUE(std::holds_alternative<std::string>(ParseReport(text))) << text;
  }
}

TEST(ReportTextTest, ResultsOfBothVersionsGiveTheRowState) {
  const struct {
    const char* result;
    RowState state;
    const char* message;
  } cases[] = {
      {"done", RowState::Done, ""},
      {"pending", RowState::Pending, ""},
      {"in flight", RowState::InFlight, ""},
      {"in doubt: Error CRC", RowState::InDoubt, "Error CRC"},
      // The previous version wrote the failure itself after a Write frame.
      {"Error: device not answered!", RowState::InDoubt, "Error: device not answered!"},
  };
  // StateOfResult turns a report result into a row state and a message. Text after "in doubt: "
  // becomes the message, and a bare failure text from the older reports maps to InDoubt with the
  // whole text as the message.
  for (const auto& c : cases) {
    EXPECT_EQ(StateOfResult(c.result), std::make_pair(c.state, std::string(c.message))) << c.result;
  }
}

TEST(ReportTextTest, PathTimeAndDigest) {
  // Only a ".csv" on the last path part is replaced, and a name without one gets the suffix added;
  // a directory named "x.csv" is left alone.
  EXPECT_EQ(DefaultReportPath("plans/line7.csv"), "plans/line7.report.csv");
  EXPECT_EQ(DefaultReportPath("line7"), "line7.report.csv");
  EXPECT_EQ(DefaultReportPath("dir.csv/plan"), "dir.csv/plan.report.csv");
  EXPECT_EQ(UtcTimestamp(std::chrono::system_clock::from_time_t(1797330600)),
            "2026-12-15T10:30:00Z");

  // FieldsDigest is 16 lowercase hex characters. Both password fields leave it unchanged, but the
  // IP changes it.
  const FieldTexts a = ContractRow(1).fields;
  FieldTexts otherPassword = a;
  otherPassword.EditPassword = "another";
  otherPassword.EditGPRSP = "another";
  FieldTexts otherIp = a;
  otherIp.EditIP = "10.0.0.99";
  EXPECT_EQ(FieldsDigest(a).size(), 16u);
  EXPECT_EQ(FieldsDigest(a).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(FieldsDigest(a), FieldsDigest(otherPassword)) << "passwords are left out";
  EXPECT_NE(FieldsDigest(a), FieldsDigest(otherIp));
}

// Take writes nothing to the file. MarkInFlight writes the port, the device, the id and version as
// four hex digits, and the field digest. Record writes "in doubt: " plus the message.
TEST_F(ReportQueueTest, TheReportSaysWhatWasWrittenAtEveryStep) {
  auto q = Open(ContractRows(2));
  ASSERT_EQ(q->Take(kCom1)->row, 1);
  EXPECT_EQ(Lines(report_)[0].result, "pending") << "a claim is never written";
  q->MarkInFlight(1, kCom1, DeviceSeen{0, 0x00A1, 0x8103});
  ReportLine inFlight = Lines(report_)[0];
  EXPECT_EQ(inFlight.result, "in flight");
  EXPECT_EQ(inFlight.port, "COM1");
  EXPECT_EQ(inFlight.device, "/dev/ttyUSB0");
  EXPECT_EQ(inFlight.id, "00A1");
  EXPECT_EQ(inFlight.ver, "8103");
  EXPECT_EQ(inFlight.fields, FieldsDigest(ContractRow(1).fields));
  q->Record(1, Doubtful(kCom1, "Error CRC"));
  EXPECT_EQ(Lines(report_)[0].result, "in doubt: Error CRC");
  EXPECT_NE(Slurp(report_).find("secret"), 0u);
  EXPECT_EQ(Slurp(report_).find("secret"), std::string::npos) << "no password in the report";
}

TEST_F(ReportQueueTest, OneRunPerReportNamingTheHolder) {
  auto first = Open(ContractRows(1));
  // The holder is this same process, so the refusal must name getpid() and the label given to
  // Open.
  const std::string refusal = Refusal([&] { Open(ContractRows(1)); });
  EXPECT_EQ(refusal, "the report " + report_.string() + " is in use by process " +
                         std::to_string(::getpid()) + " (q7r4ctl batch); one run per report");
  first.reset();
  // Closing the queue removes the lock and leaves no journal, so every change is in the report
  // itself.
  EXPECT_FALSE(fs::exists(report_.string() + ".lock"));
  EXPECT_FALSE(fs::exists(report_.string() + ".journal")) << "the report holds it all";
  EXPECT_NE(Open(ContractRows(1)), nullptr) << "free again once the holder ends";
}

TEST_F(ReportQueueTest, ALinkIsRefusedNamingItsTarget) {
  const fs::path target = dir_.path() / "elsewhere.csv";
  AtomicWriteFile(target, "x");
  // The report path is a symbolic link. The refusal must name its target, and the target keeps its
  // "x".
  fs::create_symlink(target, report_);
  const std::string refusal = Refusal([&] { Open(ContractRows(1)); });
  EXPECT_NE(refusal.find("symbolic link to " + target.string()), std::string::npos) << refusal;
  EXPECT_EQ(Slurp(target), "x");
}

TEST_F(ReportQueueTest, StaleTemporariesOfTheReportAreRemoved) {
  const fs::path stale = dir_.path() / ".plan.report.csv.a1B2c3";
  const fs::path other = dir_.path() / ".plan.csv.a1B2c3";
  AtomicWriteFile(stale, "half a report");
  AtomicWriteFile(other, "not ours");
  // Open removes temporaries named after the report file, but not those of the plan, whose name
  // differs.
  Open(ContractRows(1));
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_TRUE(fs::exists(other));
}

TEST_F(ReportQueueTest, AJournalLeftByAKilledRunIsReplayed) {
  // A run that died with row 1 in flight and row 2 done after the report
  // was last replaced: the journal holds both, the second line torn.
  Open(ContractRows(3));
  // Row 1 was in flight and row 2 done, each with its own row's digest, so the replay matches them
  // to the plan.
  ReportLine inFlight{1,           "COM1", "/dev/a",
                      "in flight", "2001", "t",
                      "00A1",      "8103", FieldsDigest(ContractRow(1).fields)};
  ReportLine done = inFlight;
  done.row = 2;
  done.result = "done";
  done.serial = "2002";
  done.fields = FieldsDigest(ContractRow(2).fields);
  const std::string torn = ReportLineText(done);
  // Two whole lines and the first 10 characters of a third. Replay takes the whole lines and drops
  // the torn tail.
  AtomicWriteFile(report_.string() + ".journal",
                  ReportLineText(inFlight) + ReportLineText(done) + torn.substr(0, 10));
  auto q = Open(ContractRows(3));
  EXPECT_EQ(q->Count(), (QueueCounts{3, 1, 0, 1, 1}));
  // A row still in flight when its run ended reads back as in doubt with this message.
  EXPECT_EQ(Lines(report_)[0].result, "in doubt: in flight when its run ended")
      << "the report holds the journal's changes";
  // After replay the journal is left empty, because the report now holds its changes.
  EXPECT_EQ(Slurp(report_.string() + ".journal"), "");
}

TEST_F(ReportQueueTest, ALargeReportIsLeftToItsJournalUntilTheRunEnds) {
  // With 6000 rows, each change goes only to the journal. The report is rewritten when the queue
  // closes.
  auto q = Open(ContractRows(6000));  // over 4,000 rows
  const std::string before = Slurp(report_);
  q->Take(kCom1);
  q->MarkInFlight(1, kCom1, Device(0));
  // Compared with == so that a failure does not print two 6000-row texts.
  EXPECT_TRUE(Slurp(report_) == before) << "no rewrite of a large report per device";
  EXPECT_NE(Slurp(report_.string() + ".journal").find("in flight"), std::string::npos);
  q.reset();
  EXPECT_EQ(Lines(report_)[0].result, "in flight") << "the end of the run writes it all";
  // The in-flight row of the closed run opens as the single in-doubt row.
  EXPECT_EQ(Open(ContractRows(6000))->InDoubt().size(), 1u);
}

TEST_F(ReportQueueTest, AReportOfThePreviousVersionIsResumed) {
  // A six-column report in which row 2 holds a bare failure text, read as in doubt.
  AtomicWriteFile(report_,
                  "row,port,device,result,serial,time\r\n"
                  "1,COM1,/dev/a,done,2001,2026-12-15T10:30:00Z\r\n"
                  "2,COM1,/dev/a,Error CRC,2002,2026-12-15T10:31:00Z\r\n"
                  "3,,,pending,2003,\r\n");
  auto q = Open(ContractRows(3));
  EXPECT_EQ(q->Count(), (QueueCounts{3, 1, 0, 1, 1}));
  EXPECT_EQ(q->InDoubt()[0].message, "Error CRC");
  // Row 1 is done and row 2 in doubt, so Take hands out row 3.
  EXPECT_EQ(q->Take(kCom1)->row, 3);
  q.reset();
  const std::string text = Slurp(report_);
  // On close the report is rewritten with the current header.
  EXPECT_EQ(text.substr(0, text.find("\r\n")), kReportHeader);
}

TEST_F(ReportQueueTest, RefusesTheReportOfOtherFieldTextsNamingTheRow) {
  {
    // Row 1 is verified and the queue is closed at the brace, which leaves a report with one done
    // row.
    auto q = Open(ContractRows(3));
    q->Take(kCom1);
    q->MarkInFlight(1, kCom1, Device(0));
    q->Record(1, Verified(kCom1, 2001));
  }
  const std::string before = Slurp(report_);
  struct Case {
    const char* name;
    std::vector<WorkRow> rows;
    const char* refusal;  // empty: opens
  };
  std::vector<WorkRow> editedDone = ContractRows(3);
  editedDone[0].fields.EditIP = "10.9.9.9";
  std::vector<WorkRow> editedPending = ContractRows(3);
  editedPending[1].fields.EditIP = "10.9.9.9";
  editedPending[1].serial = 2999;
  std::vector<WorkRow> newPassword = ContractRows(3);
  newPassword[0].fields.EditPassword = "changed";
  // A done row whose fields changed, or a plan shorter than the report, is refused. Edits to
  // pending rows, a changed password and appended rows are accepted.
  const Case cases[] = {
      {"a done row edited", editedDone, "row 1 of the report"},
      {"fewer rows", ContractRows(2), "it has 3 rows, the plan 2"},
      {"a pending row edited", editedPending, ""},
      {"a password changed", newPassword, ""},
      {"rows appended to the plan", ContractRows(5), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string refusal = Refusal([&] { Open(c.rows); });
    if (*c.refusal == '\0') {
      EXPECT_EQ(refusal, "");
    } else {
      EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
      // A refused open must not rewrite the report, so it stays byte for byte as before.
      EXPECT_EQ(Slurp(report_), before) << "a refused report is left as it was";
    }
  }
  // The appended rows are new pending rows beside the row done before.
  const QueueCounts counts = Open(ContractRows(5))->Count();
  EXPECT_EQ(counts.done, 1);
  EXPECT_EQ(counts.pending, 4);
}

TEST_F(ReportQueueTest, AReportThatCannotBeReplacedFailsTheRecordAndKeepsTheRowInFlight) {
  auto q = Open(ContractRows(2));
  q->Take(kCom1);
  q->MarkInFlight(1, kCom1, Device(0));
  // A folder where the report stood: no one, root included, renames a file
  // over it.
  fs::remove(report_);
  // A directory at the report path stops the report from being replaced.
  fs::create_directories(report_ / "in-the-way");
  try {
    q->Record(1, Verified(kCom1, 2001));
    ADD_FAILURE() << "recorded over a folder";
  } catch (const QueueError& e) {
    // The failure is Unreachable and names the report path, and the row keeps its InFlight state
    // and its claim.
    EXPECT_TRUE(e.Unreachable());
    EXPECT_NE(std::string(e.what()).find(report_.string()), std::string::npos) << e.what();
  }
  EXPECT_EQ(q->FindBySerial(2001)->state, RowState::InFlight);
  EXPECT_EQ(q->Count().claimed, 1);
  // Removes the directory tree that stands at the report path.
  fs::remove_all(report_);
}

}  // namespace
}  // namespace q7r4::engine::test
