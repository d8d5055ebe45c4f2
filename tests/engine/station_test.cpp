// One port's loop over the scripted line and a real report-file queue: a
// table of what a device on the port can be, and what the station does
// with it.

#include "engine/station.h"

#include <gtest/gtest.h>

#include <mutex>

#include "engine/report_queue.h"
#include "queue_contract.h"
#include "sim/sample_fields.h"
#include "support/scripted_line.h"

namespace q7r4::engine::test {
namespace {

using q7r4::test::ScriptedLine;
using Bytes = ScriptedLine::Bytes;
using Piece = ScriptedLine::Piece;

// A device behind the scripted line: it takes the serial number of a Write
// and reports it, as the firmware does, unless told otherwise.
struct FakeDevice {
  enum class Kind {
    Good,         // answers every frame, takes the Write's serial number
    KeepsSerial,  // answers, but keeps its own serial number
    BadSeal,      // echoes another seal
    Silent,       // never answers: an empty socket
    LosesVerify,  // takes the Write, then falls silent
    Short,        // sends half a reply
  };
  Kind kind = Kind::Good;
  std::uint16_t serial = 0;
  std::uint16_t id = 0x00A1;
  int writes = 0;
  int frames = 0;
  // Frames it answers before it leaves the socket (silence); -1: never leaves.
  int leavesAfter = -1;

  static std::uint8_t BlockByte(const Bytes& frame, std::size_t offset) {
    auto hex = [&](std::size_t i) {
      const char c = static_cast<char>(frame[i]);
      return c <= '9' ? c - '0' : c - 'a' + 10;
    };
    return static_cast<std::uint8_t>(hex(1 + 2 * offset) << 4 | hex(2 + 2 * offset));
  }

  std::vector<Piece> Answer(const Bytes& frame) {
    ++frames;
    if (kind == Kind::Silent || (leavesAfter >= 0 && frames > leavesAfter))
      return {ScriptedLine::Silence()};
    bool write = false;
    for (std::size_t k = block_offset::WriteMask; k < block_offset::WriteMask + 13; ++k) {
      write = write || BlockByte(frame, k) != 0;
    }
    if (kind == Kind::LosesVerify && writes > 0) return {ScriptedLine::Silence()};
    if (write) {
      ++writes;
      if (kind != Kind::KeepsSerial) {
        serial = static_cast<std::uint16_t>(BlockByte(frame, block_offset::Serial) << 8 |
                                            BlockByte(frame, block_offset::Serial + 1));
      }
    }
    Bytes r(237, 0x00);
    r[1] = 0x81;
    r[2] = 0x03;
    r[3] = static_cast<std::uint8_t>(id >> 8);
    r[4] = static_cast<std::uint8_t>(id);
    for (std::size_t k = 0; k < 4; ++k) r[5 + k] = BlockByte(frame, block_offset::Seal + k);
    if (kind == Kind::BadSeal) r[8] ^= 0x01;
    r[51] = static_cast<std::uint8_t>(serial >> 8);
    r[52] = static_cast<std::uint8_t>(serial);
    if (kind == Kind::Short) r.resize(100);
    return {ScriptedLine::Send(r), ScriptedLine::Silence()};
  }
};

// The events of a run, and a stop that a case may pull on one of them.
class Recorder final : public StationEvents {
 public:
  void OnEvent(const StationEvent& event) override {
    const std::lock_guard lock(mutex_);
    events.push_back(event);
    if (stopOn && stopOn(event, events)) stop = true;
  }
  std::vector<std::string> States() const {
    std::vector<std::string> words;
    for (const StationEvent& e : events) words.emplace_back(PortStateWord(e.state));
    return words;
  }
  const StationEvent* Last(PortState state) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->state == state) return &*it;
    }
    return nullptr;
  }

  std::vector<StationEvent> events;
  std::function<bool(const StationEvent&, const std::vector<StationEvent>&)> stopOn;
  std::atomic<bool> stop{false};

 private:
  std::mutex mutex_;
};

// What goes wrong with the queue in a case.
enum class Fault {
  None,
  Unrecordable,     // Record fails as a full disk makes it fail
  UnreachableOnce,  // the first Take finds the queue out of reach (a server down)
};

// A report queue with a fault.
class FaultyQueue final : public WorkQueue {
 public:
  FaultyQueue(WorkQueue& q, Fault fault) : q_(q), fault_(fault) {}
  std::optional<WorkRow> Take(const PortRef& p) override {
    if (fault_ == Fault::UnreachableOnce && takes_++ == 0) {
      throw QueueError("the ledger's server does not answer", true);
    }
    return q_.Take(p);
  }
  void PutBack(int row) override { q_.PutBack(row); }
  void MarkInFlight(int row, const PortRef& p, const DeviceSeen& d) override {
    q_.MarkInFlight(row, p, d);
  }
  void Record(int row, const RowEnd& end) override {
    if (fault_ == Fault::Unrecordable) {
      throw QueueError("cannot write \"plan.report.csv\": No space left on device", true);
    }
    q_.Record(row, end);
  }
  std::optional<RowStatus> FindBySerial(std::uint16_t s) override { return q_.FindBySerial(s); }
  void Settle(int row, const RowEnd& end) override { q_.Settle(row, end); }
  std::vector<RowStatus> Release(const std::vector<int>& rows) override { return q_.Release(rows); }
  std::vector<RowStatus> InDoubt() override { return q_.InDoubt(); }
  QueueCounts Count() override { return q_.Count(); }

 private:
  WorkQueue& q_;
  Fault fault_;
  int takes_ = 0;
};

const PortRef kPort{"COM1", "/dev/scripted1"};

struct Case {
  const char* name;
  FakeDevice device;
  // Before the station starts: 0 nothing; 1 row 1 done on another device;
  // 2 row 1 left in flight by a killed run.
  int before = 0;
  bool wait = false;
  Fault fault = Fault::None;
  // Ends a station-mode run on the first event of this state.
  std::optional<PortState> stopAt;
  int stopCount = 1;  // ... on its stopCount-th event of that state
  std::vector<std::string> states;
  RowState row1;
  RowState row2;
  int writes;
  std::string message;  // of the last Done, DoneAlready or Failed event; empty: not looked at
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class StationTest : public ::testing::TestWithParam<Case> {};

TEST_P(StationTest, Device) {
  const Case& c = GetParam();
  q7r4::test::TempDir dir;
  const std::string report = (std::filesystem::path(dir.path()) / "plan.report.csv").string();
  std::vector<WorkRow> rows = ContractRows(2);
  for (WorkRow& r : rows) {
    const FieldTexts planned = r.fields;
    r.fields = sim::SampleFieldTexts();
    r.fields.EditSerial = planned.EditSerial;
    r.fields.EditMAC = planned.EditMAC;
  }
  if (c.before != 0) {
    auto earlier = ReportQueue::Open(report, rows, "test");
    ASSERT_EQ(earlier->Take(PortRef{"COM9", "/dev/other"})->row, 1);
    earlier->MarkInFlight(1, PortRef{"COM9", "/dev/other"}, Device(0, 0x0777));
    if (c.before == 1) earlier->Record(1, Verified(PortRef{"COM9", "/dev/other"}, 2001, 0x0777));
  }
  auto reportQueue = ReportQueue::Open(report, rows, "test");
  FaultyQueue queue(*reportQueue, c.fault);

  FakeDevice device = c.device;
  ScriptedLine line;
  line.device = [&device](const Bytes& frame) { return device.Answer(frame); };
  Recorder events;
  if (c.stopAt) {
    events.stopOn = [&c](const StationEvent& e, const std::vector<StationEvent>& all) {
      return e.state == *c.stopAt &&
             std::count_if(all.begin(), all.end(), [&](const StationEvent& x) {
               return x.state == e.state;
             }) == c.stopCount;
    };
  }
  StationOptions options;
  options.wait = c.wait;
  options.probeInterval = std::chrono::milliseconds(1);
  Station station(kPort, LinkOverLine(line, kPort.device), queue, events, options);
  station.Run(events.stop);

  EXPECT_EQ(events.States(), c.states);
  EXPECT_EQ(device.writes, c.writes) << "Write frames the device took";
  auto stateOf = [&](std::uint16_t serial) {
    const std::optional<RowStatus> s = reportQueue->FindBySerial(serial);
    return s ? s->state : RowState::Pending;
  };
  EXPECT_EQ(RowStateText(stateOf(2001)), std::string(RowStateText(c.row1)));
  EXPECT_EQ(RowStateText(stateOf(2002)), std::string(RowStateText(c.row2)));
  EXPECT_EQ(station.Unrecorded().size(), c.fault == Fault::Unrecordable ? 1u : 0u);
  if (!c.message.empty()) {
    const StationEvent* last = nullptr;
    for (const StationEvent& e : events.events) {
      if (e.state == PortState::Done || e.state == PortState::DoneAlready ||
          e.state == PortState::Failed) {
        last = &e;
      }
    }
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->message, c.message);
  }
  for (const StationEvent& e : events.events) {
    EXPECT_EQ(e.port, kPort);
    if (e.state == PortState::Done && e.row == 1 && !e.unrecorded) {
      ASSERT_TRUE(e.counts.has_value()) << "counts read back after the record";
      EXPECT_EQ(e.counts->done, c.row2 == RowState::Done ? 2 : 1);
      EXPECT_EQ(e.serial, std::optional<std::uint16_t>(2001));
    }
  }
}

using K = FakeDevice::Kind;

// Columns: name, device, before, wait, queue fault, stop at, stop count,
// events, row 1, row 2, Write frames taken, last outcome's message.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, StationTest,
    ::testing::Values(
        Case{"NewDeviceIsDone", {K::Good}, 0, false, Fault::None, {}, 1,
             {"WAITING", "WRITING", "VERIFYING", "DONE", "FINISHED"},
             RowState::Done, RowState::Pending, 1, ""},
        Case{"WrongSerialIsInDoubt", {K::KeepsSerial, 17}, 0, false, Fault::None, {}, 1,
             {"WAITING", "WRITING", "VERIFYING", "FAILED", "FINISHED"},
             RowState::InDoubt, RowState::Pending, 1,
             "Error: serial not taken (the device reports 17)"},
        Case{"LostVerifyingReplyIsInDoubt", {K::LosesVerify}, 0, false, Fault::None, {}, 1,
             {"WAITING", "WRITING", "VERIFYING", "FAILED", "FINISHED"},
             RowState::InDoubt, RowState::Pending, 1, "Error: device not answered!"},
        Case{"DeviceDoneBeforeIsNotWritten", {K::Good, 2001}, 1, false, Fault::None, {}, 1,
             {"WAITING", "DONE ALREADY", "FINISHED"},
             RowState::Done, RowState::Pending, 0, ""},
        Case{"SilentDeviceLeavesTheRowPending", {K::Silent}, 0, false, Fault::None, {}, 1,
             {"WAITING", "FAILED", "FINISHED"},
             RowState::Pending, RowState::Pending, 0, "Error: device not answered!"},
        Case{"StopWhileWaiting", {K::Silent}, 0, true, Fault::None, PortState::Waiting, 1,
             {"WAITING", "FINISHED"},
             RowState::Pending, RowState::Pending, 0, ""},
        Case{"FaultyDeviceIsShownNotWritten", {K::BadSeal}, 0, true, Fault::None, PortState::Failed, 1,
             {"WAITING", "FAILED", "FINISHED"},
             RowState::Pending, RowState::Pending, 0, "Error CRC"},
        Case{"ShortAnswerIsShownNotWritten", {K::Short}, 0, false, Fault::None, {}, 1,
             {"WAITING", "FAILED", "FINISHED"},
             RowState::Pending, RowState::Pending, 0, "Error: bad answer length!"},
        Case{"InFlightRowIsSettledByItsDevice", {K::Good, 2001}, 2, false, Fault::None, {}, 1,
             {"WAITING", "DONE", "FINISHED"},
             RowState::Done, RowState::Pending, 0,
             "settled: the device holds the row's serial number"},
        Case{"UnrecordedWriteStopsThePort", {K::Good}, 0, true, Fault::Unrecordable, {}, 1,
             {"WAITING", "WRITING", "VERIFYING", "DONE", "FINISHED"},
             RowState::InFlight, RowState::Pending, 1, ""},
        Case{"UnreachableQueueIsShownAndTriedAgain", {K::Good}, 0, false,
             Fault::UnreachableOnce, {}, 1,
             {"QUEUE UNREACHABLE", "WAITING", "WRITING", "VERIFYING", "DONE", "FINISHED"},
             RowState::Done, RowState::Pending, 1, ""},
        // Station mode: the outcome holds while the device stays, WAITING
        // once it leaves.
        Case{"StationHoldsTheOutcomeUntilTheDeviceLeaves", {K::Good, 0, 0x00A1, 0, 0, 5}, 0,
             true, Fault::None, PortState::Waiting, 2,
             {"WAITING", "WRITING", "VERIFYING", "DONE", "WAITING", "FINISHED"},
             RowState::Done, RowState::Pending, 1, ""}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });
// clang-format on

}  // namespace
}  // namespace q7r4::engine::test
