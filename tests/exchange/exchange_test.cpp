// The Read/Write click end to end: field texts in, status lines, files and
// link state out, against q7r4-sim on a pseudo-terminal.

#include "exchange/exchange.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "exchange/config_block.h"
#include "exchange/frame.h"
#include "settings/key_provider.h"
#include "serial/port_list.h"
#include "sim/sample_fields.h"
#include "serial/serial_link.h"
#include "settings/settings_store.h"
#include "sim/sim_process.h"
#include "support/temp_dir.h"

namespace q7r4 {
namespace {

namespace fs = std::filesystem;

const LocalDateTime kNow{2009, 6, 1, 13, 45, 37};
const std::string kOld = "old content\r\n";

FieldTexts ValidFields() { return sim::SampleFieldTexts(); }

std::optional<std::string> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// Passes every call on to the real serial link and notes it, so a test can
// tell which steps the click took and in which order.
class RecordingLine final : public DeviceLine {
 public:
  explicit RecordingLine(DeviceLine& inner) : inner_(inner) {}
  bool Open(int n) override {
    calls.push_back("open " + std::to_string(n));
    return inner_.Open(n);
  }
  bool Write(const unsigned char* b, int count, int* t) override {
    calls.push_back("write");
    return inner_.Write(b, count, t);
  }
  bool Read(unsigned char* b, int count, int* t) override {
    calls.push_back("read");
    return inner_.Read(b, count, t);
  }
  bool Close() override {
    calls.push_back("close");
    return inner_.Close();
  }
  LinkError LastError() const override { return inner_.LastError(); }
  std::vector<std::string> calls;

 private:
  DeviceLine& inner_;
};

class ExchangeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = SecretKey::Random();
    store_.emplace(std::make_unique<MemoryKeyProvider>(key_), dir_);
    ClosePort();
  }
  void TearDown() override {
    ClosePort();
    sim_.reset();
  }

  void StartSim(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--ver", "0x8103", "--id",   "0x0001",  "--ser",
                                     "258",   "--usr1", "0x0001", "--usr2",  "0x00AB",
                                     "--dl",  "5",      "--dt",   "0x0A0B0C"};
    args.insert(args.end(), extra.begin(), extra.end());
    sim_.emplace(Q7R4_SIM_PATH, args, /*quiet=*/true);
    ASSERT_FALSE(sim_->path().empty()) << "q7r4-sim did not start";
    PortEntry entry;
    entry.number = 1;
    entry.devicePath = sim_->path();
    entry.text = "COM1 (" + fs::path(sim_->path()).filename().string() + ")";
    SetPortMap(PortMap({entry}));
  }

  ExchangeOutcome Click(const FieldTexts& fields, const std::string& entry, bool write,
                        DeviceLine& line) {
    return ButtonWriteClick(fields, entry, write, kNow, *store_, line);
  }

  fs::path Settings() const { return dir_ / "trovix1.ini"; }
  fs::path Trace() const { return dir_ / "rrr.txt"; }
  static bool LinkOpen() { return PortHandle() != kInvalidPortHandle; }

  test::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
  SecretKey key_;
  std::optional<SettingsStore> store_;
  std::optional<sim::SimProcess> sim_;
};

constexpr const char* kReadOk = "Read OK  Ver: 0103 (Q7R4)  ID: 0001 Ser: 258";
constexpr const char* kWriteOk = "Write OK  Ver: 0103 (Q7R4)  ID: 0001 Ser: 258";
constexpr const char* kBadCrc = "Error CRC  Ver: 0103 (Q7R4)  ID: 0001 Ser: 258";
constexpr const char* kSecond = "Usr: 000100AB   DL: 0005   DT: 0A0B0C";

struct ClickCase {
  const char* name;
  std::vector<std::string> simArgs;
  const char* entry;
  int comboIndex;
  bool write;
  const char* badField;  // "IP" or "MAC": that field is made invalid
  bool holdPort;         // another program holds the port
  bool linkOpenBefore;   // the link holds the port from an earlier exchange
  std::optional<std::string> labelInf;
  std::optional<std::string> labelInf1;
  std::optional<std::string> messageBox;
  bool traceWritten;
  bool settingsWritten;
  bool linkOpenAfter;
  std::vector<std::string> calls;  // what the click asked of the line, in order
};

class ClickTable : public ExchangeFixture, public ::testing::WithParamInterface<ClickCase> {};

TEST_P(ClickTable, ShowsTheOutcomeWritesTheFilesAndLeavesTheLink) {
  const ClickCase& c = GetParam();
  StartSim(c.simArgs);
  WriteFile(Settings(), kOld);
  WriteFile(Trace(), kOld);
  if (c.linkOpenBefore) {
    ASSERT_TRUE(OpenPort(1));
  }

  int holder = -1;
  if (c.holdPort) {
    holder = ::open(sim_->path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  }

  FieldTexts fields = ValidFields();
  fields.ComboBox1Index = c.comboIndex;
  if (std::string(c.badField) == "IP") fields.EditIP = "192.168.1";
  if (std::string(c.badField) == "MAC") fields.EditMAC = "00:11:22:33:44:55";

  RecordingLine line(SerialDeviceLine());
  const ExchangeOutcome out = Click(fields, c.entry, c.write, line);
  if (holder >= 0) ::close(holder);

  EXPECT_EQ(out.labelInf, c.labelInf);
  EXPECT_EQ(out.labelInf1, c.labelInf1);
  EXPECT_EQ(out.messageBox, c.messageBox);
  EXPECT_EQ(LinkOpen(), c.linkOpenAfter);

  const std::string trace = ReadFile(Trace()).value_or("");
  const std::string settings = ReadFile(Settings()).value_or("");
  if (c.traceWritten) {
    EXPECT_EQ(trace.size(), 749u);
  } else {
    EXPECT_EQ(trace, kOld);
  }
  if (c.settingsWritten) {
    // The new 20 lines, readable again under the same key.
    SettingsStore again(std::make_unique<MemoryKeyProvider>(key_), dir_);
    FieldTexts expected = fields;
    expected.ComboBox1Index = -1;  // line 19 is applied by the window
    EXPECT_EQ(again.ReadSettingsFile(), expected);
    EXPECT_EQ(again.SelectedPortIndex(1), c.comboIndex);
  } else {
    EXPECT_EQ(settings, kOld);
  }
  EXPECT_EQ(line.calls, c.calls);
}

// Columns: name, simulator options, entry, selected index, Write?, bad
// field, port held?, link open before; LabelInf, LabelInf1, message box;
// trace written?, settings written?, link open after; calls on the line.
// clang-format off
const ClickCase kClickCases[] = {
    {"ReadOk", {}, "COM1 (pts)", 0, false, "", false, false,
     kReadOk, kSecond, {}, true, true, true, {"close", "open 1", "write", "read"}},
    {"WriteOk", {}, "COM1 (pts)", 0, true, "", false, false,
     kWriteOk, kSecond, {}, true, true, true, {"close", "open 1", "write", "read"}},
    {"ReadBadCrc", {"--bad-crc"}, "COM1 (pts)", 0, false, "", false, false,
     kBadCrc, kSecond, {}, true, true, true, {"close", "open 1", "write", "read"}},
    {"WriteBadCrc", {"--bad-crc"}, "COM1 (pts)", 0, true, "", false, false,
     kBadCrc, kSecond, {}, true, true, true, {"close", "open 1", "write", "read"}},
    {"Silent", {"--silent"}, "COM1 (pts)", 0, false, "", false, false,
     "Error: device not answered!", {}, {}, true, true, true,
     {"close", "open 1", "write", "read"}},
    {"Partial200", {"--partial", "200"}, "COM1 (pts)", 0, false, "", false, false,
     "Error: bad answer length!", {}, {}, true, true, true,
     {"close", "open 1", "write", "read"}},
    {"HeldPort", {}, "COM1 (pts)", 0, false, "", true, false,
     "Error opening COMport!", {}, {}, true, true, false, {"close", "open 1"}},
    {"Com5", {}, "COM5 (ttyUSB4)", 0, false, "", false, false,
     "Error opening COMport!", {}, {}, true, true, false, {"close", "open 5"}},
    {"ThreeCharacterEntry", {}, "COM", 0, false, "", false, true,
     "Error: bad COMport!", {}, {}, true, true, false, {"close"}},
    {"TwoDigitEntry", {}, "COM10 (ttyUSB9)", 0, false, "", false, true,
     "Error: bad COMport!", {}, {}, true, true, false, {"close"}},
    {"NotSelected", {}, "", -1, true, "", false, true,
     "Error: COMport not selected!", {}, {}, true, false, true, {}},
    {"FieldError", {}, "COM1 (pts)", 0, true, "IP", false, true,
     "Error IP!", {}, {}, false, false, true, {}},
    {"MacError", {}, "COM1 (pts)", 0, false, "MAC", false, true,
     {}, {}, "Error: bad MAC length!", false, false, true, {}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Exchange, ClickTable, ::testing::ValuesIn(kClickCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ExchangeFixture, TheDeviceReceivesExactlyTheBlockBuiltFromTheTexts) {
  const fs::path record = dir_ / "frame.bin";
  StartSim({"--record", record.string()});
  RecordingLine line(SerialDeviceLine());
  const ExchangeOutcome out = Click(ValidFields(), "COM1 (pts)", true, line);
  ASSERT_EQ(out.labelInf, kWriteOk);
  EXPECT_EQ(line.calls, (std::vector<std::string>{"close", "open 1", "write", "read"}));

  const BlockResult built = BuildConfigBlock(ValidFields(), true, kNow);
  ASSERT_TRUE(std::holds_alternative<SealedBlock>(built));
  const ConfigBlock& block = std::get<SealedBlock>(built).block;
  const RequestFrame frame = BuildRequestFrame(block);
  std::string expected(frame.begin(), frame.end());
  // The record shows the GPRS password's hex digits as "**", as the trace
  // masks them: login length at 222, password length after the login.
  const std::size_t passwordLength = 223 + block[222];
  for (std::size_t i = passwordLength + 1; i <= passwordLength + block[passwordLength]; ++i) {
    expected.replace(1 + 2 * i, 2, "**");
  }
  EXPECT_EQ(ReadFile(record), expected);
}

TEST_F(ExchangeFixture, TheTraceMasksBothPasswords) {
  StartSim({});
  RecordingLine line(SerialDeviceLine());
  ASSERT_EQ(Click(ValidFields(), "COM1 (pts)", false, line).labelInf, kReadOk);
  const std::string trace = ReadFile(Trace()).value_or("");
  ASSERT_EQ(trace.size(), 749u);
  EXPECT_EQ(trace.substr(747), "\r\n");
  const std::string entries = trace.substr(0, 747);
  // "gprs" (4) then "gpass" (5): the password bytes stand at 228..232.
  for (std::size_t i = 0; i < 249; ++i) {
    const bool masked = (i >= 69 && i <= 84) || (i >= 228 && i <= 232);
    EXPECT_EQ(entries.substr(3 * i, 3) == "#**", masked) << "offset " << i;
  }
  EXPECT_EQ(entries.substr(3 * 223, 12), "#67#70#72#73");  // the login stays readable
}

TEST_F(ExchangeFixture, TwoExchangesInARowCloseAndReopenThePort) {
  StartSim({});
  RecordingLine line(SerialDeviceLine());
  EXPECT_EQ(Click(ValidFields(), "COM1 (pts)", false, line).labelInf, kReadOk);
  EXPECT_TRUE(LinkOpen());
  EXPECT_EQ(Click(ValidFields(), "COM1 (pts)", true, line).labelInf, kWriteOk);
  EXPECT_EQ(line.calls, (std::vector<std::string>{"close", "open 1", "write", "read", "close",
                                                  "open 1", "write", "read"}));
  EXPECT_TRUE(LinkOpen());
}

TEST_F(ExchangeFixture, AFailedOpenExplainsWhyForTheUser) {
  StartSim({});
  const int holder = ::open(sim_->path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  RecordingLine line(SerialDeviceLine());
  const ExchangeOutcome out = Click(ValidFields(), "COM1 (pts)", false, line);
  ::close(holder);
  EXPECT_EQ(out.labelInf, "Error opening COMport!");
  EXPECT_TRUE(out.reachedPort);
  ASSERT_TRUE(out.linkError.has_value());
  EXPECT_EQ(out.linkError->cause, LinkError::Cause::HeldByLock);
  EXPECT_EQ(out.linkError->devicePath, sim_->path());
}

// A line that takes the device but cannot send the whole frame.
class StuckLine final : public DeviceLine {
 public:
  bool Open(int) override { return open_ = true; }
  bool Write(const unsigned char*, int, int* transferred) override {
    if (transferred) *transferred = 120;
    return false;
  }
  bool Read(unsigned char*, int, int*) override { return false; }
  bool Close() override {
    open_ = false;
    return true;
  }
  LinkError LastError() const override {
    LinkError e;
    e.cause = LinkError::Cause::Timeout;
    return e;
  }
  bool open_ = false;
};

TEST_F(ExchangeFixture, AFrameThatCannotBeSentClosesTheLink) {
  StuckLine line;
  WriteFile(Settings(), kOld);
  const ExchangeOutcome out = Click(ValidFields(), "COM2 (ttyUSB1)", false, line);
  EXPECT_EQ(out.labelInf, "Error sending data!");
  EXPECT_FALSE(out.labelInf1.has_value());
  EXPECT_FALSE(line.open_);
  EXPECT_NE(ReadFile(Settings()), kOld);  // saved before the port was opened
}

TEST_F(ExchangeFixture, AnUnwritableTraceEndsTheClickBeforeTheSettingsAndTheLink) {
  fs::create_directory(Trace());  // "rrr.txt" cannot be replaced by a file
  WriteFile(Settings(), kOld);
  StuckLine line;
  const ExchangeOutcome out = Click(ValidFields(), "COM1 (pts)", false, line);
  ASSERT_TRUE(out.messageBox.has_value());
  EXPECT_NE(out.messageBox->find("rrr.txt"), std::string::npos) << *out.messageBox;
  EXPECT_FALSE(out.labelInf.has_value());
  EXPECT_EQ(ReadFile(Settings()), kOld);
  EXPECT_FALSE(line.open_);
}

TEST_F(ExchangeFixture, AnUnwritableSettingsFileEndsTheClickBeforeTheLink) {
  fs::create_directory(Settings());
  StuckLine line;
  const ExchangeOutcome out = Click(ValidFields(), "COM1 (pts)", false, line);
  ASSERT_TRUE(out.messageBox.has_value());
  EXPECT_NE(out.messageBox->find("trovix1.ini"), std::string::npos) << *out.messageBox;
  EXPECT_FALSE(out.labelInf.has_value());
  EXPECT_EQ(ReadFile(Trace()).value_or("").size(), 749u);
  EXPECT_FALSE(line.open_);
}

}  // namespace
}  // namespace q7r4
