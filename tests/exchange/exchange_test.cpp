// The Read/Write click: field texts in, status lines, files and line state
// out. The cases run on a scripted device line; a few run end to end
// against q7r4-sim on a pseudo-terminal through a SerialPort.

#include "exchange/exchange.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "golden_request.h"
#include "serial/port_map.h"
#include "serial/serial_port.h"
#include "settings/key_provider.h"
#include "settings/settings_store.h"
#include "sim/sample_fields.h"
#include "sim/sim_process.h"
#include "support/scripted_line.h"
#include "support/temp_dir.h"

namespace q7r4 {
namespace {

namespace fs = std::filesystem;
using test::ScriptedLine;
using Bytes = std::vector<std::uint8_t>;
using Cause = LinkError::Cause;

// Every click gets this fixed time unless a test passes its own, so each run builds its output
// from the same clock value.
const LocalDateTime kNow{2009, 6, 1, 13, 45, 37};
// Both files are filled with this before a table case, so a file still equal to kOld after the
// click shows that the click did not replace it.
const std::string kOld = "old content\r\n";

// Valid sample texts; table cases change one field to make it invalid, or change only the selected
// port index.
FieldTexts ValidFields() { return sim::SampleFieldTexts(); }

// Reads the whole file in binary mode, so CR LF line ends stay as written; a file that cannot be
// opened gives nullopt, which callers turn into an empty string.
std::optional<std::string> ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the whole file with the given bytes in binary mode; nothing checks whether the write
// succeeded.
void WriteFile(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// The frame of a block as the device expects it: 0x03, two lower-case hex
// digits a byte, LF, CR.
Bytes FrameOf(const ConfigBlock& block) {
  // Indexed by a nibble, so byte 0xA5 becomes the characters 'a' then '5'.
  static const char kDigits[] = "0123456789abcdef";
  // A block of n bytes gives a frame of 1 + 2n + 2 bytes; the 501-byte frame named in
  // TakesPartOfFrame is a 249-byte block.
  Bytes frame = {0x03};
  for (std::uint8_t b : block) {
    frame.push_back(static_cast<std::uint8_t>(kDigits[b >> 4]));
    frame.push_back(static_cast<std::uint8_t>(kDigits[b & 15]));
  }
  frame.push_back(0x0A);
  frame.push_back(0x0D);
  return frame;
}

// The seal a frame carries: block bytes 17..20 at frame bytes 35..42.
std::uint32_t SealInFrame(const Bytes& frame) {
  // Block byte k starts at frame byte 1 + 2k, so bytes 17..20 sit at 35..42. The eight characters
  // are read as one big-endian hex number: "12ab34cd" gives 0x12AB34CD.
  std::uint32_t seal = 0;
  // A frame shorter than 43 bytes stops the loop early, so an empty frame gives seal 0.
  for (std::size_t i = 35; i < 43 && i < frame.size(); ++i) {
    const char c = static_cast<char>(frame[i]);
    seal = seal << 4 | static_cast<std::uint32_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return seal;
}

// The device's 237-byte answer, with the values the status lines below show
// and `echo` as the seal.
Bytes Answer(std::uint32_t echo) {
  // Only the bytes set below are nonzero; the other bytes of the 237 stay 0x00.
  Bytes r(237, 0x00);
  r[1] = 0x81;  // Ver 0x8103: the top bit is dropped
  r[2] = 0x03;
  r[4] = 0x01;  // ID
  // The seal is stored big-endian in bytes 5..8: echo 0x11223344 puts 0x11 at r[5] and 0x44 at
  // r[8].
  for (int i = 0; i < 4; ++i)
    r[5 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(echo >> (24 - 8 * i));
  // Bytes 51..52 read as 0x0102, which is 258.
  r[51] = 0x01;  // Ser 258
  r[52] = 0x02;
  // Bytes 53..54 and 55..56 give Usr1 0x0001 and Usr2 0x00AB; the second status line prints them
  // as one run, "000100AB".
  r[54] = 0x01;  // Usr1 0001, Usr2 00AB
  r[56] = 0xAB;
  // DL shows as four hex digits and DT as six, matching "DL: 0005" and "DT: 0A0B0C" in kSecond.
  r[105] = 0x05;  // DL
  r[106] = 0x0A;  // DT
  r[107] = 0x0B;
  r[108] = 0x0C;
  return r;
}

// Ver is printed from 0x8103 with the top bit dropped, as 0103; all three first lines share the
// Ver, ID and Ser part and differ only in their leading word.
constexpr const char* kReadOk = "Read OK  Ver: 0103 (Q7R4)  ID: 0001 Ser: 258";
constexpr const char* kWriteOk = "Write OK  Ver: 0103 (Q7R4)  ID: 0001 Ser: 258";
constexpr const char* kBadCrc = "Error CRC  Ver: 0103 (Q7R4)  ID: 0001 Ser: 258";
// The second status line is expected exactly when a reply was decoded, including in the bad-CRC
// cases.
constexpr const char* kSecond = "Usr: 000100AB   DL: 0005   DT: 0A0B0C";

// What the device on the scripted line does.
enum class Device {
  Answers,           // 237 bytes, its seal the one it was sent
  AnswersOtherSeal,  // 237 bytes, another seal
  Silent,            // takes the frame, says nothing
  Sends200,          // 200 bytes, then silence
  Sends236,          // one byte short
  HangsUpAfter100,   // 100 bytes, then pulled out
  TakesPartOfFrame,  // the line takes 120 of the 501 bytes, then its limit passes
  HeldByAnother,     // another program holds the port
  RefusesASetting,   // opens, but a line setting is refused
};

// Answering devices build their reply from the frame the click wrote, so their seal tracks
// whatever the click sent. Open and write failures are set on the line itself and need no device
// callback.
void Script(ScriptedLine& line, Device device) {
  using P = ScriptedLine;
  switch (device) {
    case Device::Answers:
      line.device = [](const Bytes& w) { return std::vector{P::Send(Answer(SealInFrame(w)))}; };
      break;
    case Device::AnswersOtherSeal:
      line.device = [](const Bytes& w) {
        // XOR with 0x00010000 flips one bit of the seal, for example 0x12AB34CD becomes
        // 0x12AA34CD, so the echo never matches what was sent.
        return std::vector{P::Send(Answer(SealInFrame(w) ^ 0x00010000))};
      };
      break;
    case Device::Silent:
      line.device = [](const Bytes&) { return std::vector{P::Silence()}; };
      break;
    case Device::Sends200:
      line.device = [](const Bytes& w) {
        Bytes part = Answer(SealInFrame(w));
        // 200 of the 237 bytes arrive, then nothing; the click must report a bad length instead of
        // waiting for more.
        part.resize(200);
        return std::vector{P::Send(part), P::Silence()};
      };
      break;
    case Device::Sends236:
      line.device = [](const Bytes& w) {
        Bytes part = Answer(SealInFrame(w));
        part.resize(236);
        return std::vector{P::Send(part)};
      };
      break;
    case Device::HangsUpAfter100:
      line.device = [](const Bytes& w) {
        Bytes part = Answer(SealInFrame(w));
        // Only 100 bytes arrive before the hang-up, a case distinct from plain silence.
        part.resize(100);
        return std::vector{P::Send(part), P::HangUp()};
      };
      break;
    case Device::TakesPartOfFrame:
      // Only 120 of the 501 frame bytes are taken; the table expects the click to close the line
      // after the failed write.
      line.writeTakes = 120;
      break;
    case Device::HeldByAnother:
      line.openFailure = Cause::HeldByLock;
      break;
    case Device::RefusesASetting:
      line.openFailure = Cause::SettingFailed;
      // The port stays open after the refused setting, and the SettingRefused case expects it
      // still open after the click.
      line.openFailureLeavesItOpen = true;
      break;
  }
}

// Passes every call on to another line and notes it, so a test can tell
// which steps the click took and in which order.
class RecordingLine final : public DeviceLine {
 public:
  // Holds only a reference, so the wrapped line must outlive this object.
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
  // Forwarded without a note, so calls lists only the four line steps.
  LinkError LastError() const override { return inner_.LastError(); }
  std::vector<std::string> calls;

 private:
  DeviceLine& inner_;
};

class ExchangeFixture : public ::testing::Test {
 protected:
  // A fresh random key per test; the store is built after it, which is why it sits in an optional.
  void SetUp() override {
    key_ = SecretKey::Random();
    store_.emplace(std::make_unique<MemoryKeyProvider>(key_), dir_);
  }

  // Runs the click with the fixture's store, so every settings file it writes lands in the test's
  // temporary directory.
  ExchangeOutcome Click(const FieldTexts& fields, const std::string& entry, bool write,
                        DeviceLine& line, const LocalDateTime& now = kNow) {
    return ButtonWriteClick(fields, entry, write, now, *store_, line);
  }

  fs::path Settings() const { return dir_ / "trovix1.ini"; }
  fs::path Trace() const { return dir_ / "rrr.txt"; }

  test::TempDir tmp_;
  // Initialised after tmp_ only because tmp_ is declared first; reordering these members would
  // read an unconstructed TempDir.
  const fs::path dir_ = tmp_.path();
  SecretKey key_;
  std::optional<SettingsStore> store_;
};

// A full exchange first closes the line, even if it is not open, then opens the port numbered in
// the entry, writes the frame and reads the reply.
const std::vector<std::string> kFullExchange = {"close", "open 1", "write", "read"};

struct ClickCase {
  const char* name;
  Device device;
  const char* entry;
  int comboIndex;
  bool write;
  const char* badField;  // "IP" or "MAC": that field is made invalid
  // The scripted line starts as open, so the table shows what a click that never reaches the port
  // leaves behind.
  bool linkOpenBefore;   // the line holds the port from an earlier exchange
  std::optional<std::string> labelInf;
  std::optional<std::string> labelInf1;  // also: a reply was decoded
  std::optional<std::string> messageBox;
  bool traceWritten;
  bool settingsWritten;
  bool linkOpenAfter;
  // An empty list means the click stopped before touching the line at all.
  std::vector<std::string> calls;  // what the click asked of the line, in order
};

// Lets gtest print a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const ClickCase& c, std::ostream* os) { *os << c.name; }

class ClickTable : public ExchangeFixture, public ::testing::WithParamInterface<ClickCase> {};

TEST_P(ClickTable, ShowsTheOutcomeWritesTheFilesAndLeavesTheLink) {
  const ClickCase& c = GetParam();
  WriteFile(Settings(), kOld);
  WriteFile(Trace(), kOld);
  ScriptedLine scripted;
  Script(scripted, c.device);
  // Setting the state directly stands in for an exchange made by an earlier click.
  scripted.open = c.linkOpenBefore;

  FieldTexts fields = ValidFields();
  fields.ComboBox1Index = c.comboIndex;
  // These texts are ones the table expects the field checks to reject, before any file or the line
  // is touched.
  if (std::string(c.badField) == "IP") fields.EditIP = "192.168.1";
  if (std::string(c.badField) == "MAC") fields.EditMAC = "00:11:22:33:44:55";

  // The click talks to the recorder, which passes each call on to the scripted line.
  RecordingLine line(scripted);
  const ExchangeOutcome out = Click(fields, c.entry, c.write, line);

  EXPECT_EQ(out.labelInf, c.labelInf);
  EXPECT_EQ(out.labelInf1, c.labelInf1);
  EXPECT_EQ(out.messageBox, c.messageBox);
  EXPECT_EQ(scripted.open, c.linkOpenAfter);
  EXPECT_EQ(line.calls, c.calls);
  // The port is reached exactly when something follows the first close: "close" alone or no call
  // at all means the click stopped earlier.
  EXPECT_EQ(out.reachedPort, line.calls.size() > 1);

  // A reply is decoded exactly when the second status line is shown.
  ASSERT_EQ(out.reply.has_value(), c.labelInf1.has_value());
  if (out.reply) {
    EXPECT_EQ(out.reply->Ver, 0x0103);
    EXPECT_EQ(out.reply->ID, 0x0001);
    // The decoded echo equals the sent seal in every case but the bad-CRC ones.
    EXPECT_EQ(out.reply->CrcEcho == SealInFrame(scripted.written), c.labelInf != kBadCrc);
    EXPECT_EQ(out.reply->Ser, 258);
    EXPECT_EQ(out.reply->Usr1, 0x0001);
    EXPECT_EQ(out.reply->Usr2, 0x00AB);
    EXPECT_EQ(out.reply->DL, 5);
    EXPECT_EQ(out.reply->DT, 0x0A0B0Cu);
  }
  // A failed port step carries the line's reason for the user.
  const bool portFailed = out.labelInf && out.labelInf->rfind("Error", 0) == 0 &&
                          out.labelInf != kBadCrc && line.calls.size() > 1;
  EXPECT_EQ(out.linkError.has_value(), portFailed);

  const std::string trace = ReadFile(Trace()).value_or("");
  const std::string settings = ReadFile(Settings()).value_or("");
  if (c.traceWritten) {
    // 749 bytes are 249 entries of three characters each, 747 in all, plus CR LF.
    EXPECT_EQ(trace.size(), 749u);
  } else {
    EXPECT_EQ(trace, kOld);
  }
  if (c.settingsWritten) {
    // The new 20 lines, readable again under the same key.
    SettingsStore again(std::make_unique<MemoryKeyProvider>(key_), dir_);
    FieldTexts expected = fields;
    // The read-back keeps -1 here, and the saved port index is checked on its own in the next
    // expectation.
    expected.ComboBox1Index = -1;  // line 19 is applied by the window
    EXPECT_EQ(again.ReadSettingsFile(), expected);
    EXPECT_EQ(again.SelectedPortIndex(1), c.comboIndex);
  } else {
    EXPECT_EQ(settings, kOld);
  }
}

// Columns: name, device, entry, selected index, Write?, bad field, link open
// before; LabelInf, LabelInf1, message box; trace written?, settings
// written?, link open after; calls on the line.
// clang-format off
const ClickCase kClickCases[] = {
    {"ReadOk", Device::Answers, "COM1 (pts)", 0, false, "", false,
     kReadOk, kSecond, {}, true, true, true, kFullExchange},
    {"WriteOk", Device::Answers, "COM1 (pts)", 0, true, "", false,
     kWriteOk, kSecond, {}, true, true, true, kFullExchange},
    {"ReadBadCrc", Device::AnswersOtherSeal, "COM1 (pts)", 0, false, "", false,
     kBadCrc, kSecond, {}, true, true, true, kFullExchange},
    {"WriteBadCrc", Device::AnswersOtherSeal, "COM1 (pts)", 0, true, "", false,
     kBadCrc, kSecond, {}, true, true, true, kFullExchange},
    {"Silent", Device::Silent, "COM1 (pts)", 0, false, "", false,
     "Error: device not answered!", {}, {}, true, true, true, kFullExchange},
    {"Partial200", Device::Sends200, "COM1 (pts)", 0, false, "", false,
     "Error: bad answer length!", {}, {}, true, true, true, kFullExchange},
    {"OneByteShort", Device::Sends236, "COM1 (pts)", 0, true, "", false,
     "Error: bad answer length!", {}, {}, true, true, true, kFullExchange},
    {"HangUpMidReply", Device::HangsUpAfter100, "COM1 (pts)", 0, false, "", false,
     "Error: bad answer length!", {}, {}, true, true, true, kFullExchange},
    {"FrameNotTaken", Device::TakesPartOfFrame, "COM1 (pts)", 0, false, "", false,
     "Error sending data!", {}, {}, true, true, false,
     {"close", "open 1", "write", "close"}},
    {"HeldPort", Device::HeldByAnother, "COM1 (pts)", 0, false, "", false,
     "Error opening COMport!", {}, {}, true, true, false, {"close", "open 1"}},
    {"SettingRefused", Device::RefusesASetting, "COM1 (pts)", 0, false, "", false,
     "Error opening COMport!", {}, {}, true, true, true, {"close", "open 1"}},
    {"Com5", Device::Answers, "COM5 (ttyUSB4)", 0, false, "", false,
     "Error opening COMport!", {}, {}, true, true, false, {"close", "open 5"}},
    {"ThreeCharacterEntry", Device::Answers, "COM", 0, false, "", true,
     "Error: bad COMport!", {}, {}, true, true, false, {"close"}},
    {"TwoDigitEntry", Device::Answers, "COM10 (ttyUSB9)", 0, false, "", true,
     "Error: bad COMport!", {}, {}, true, true, false, {"close"}},
    {"NotSelected", Device::Answers, "", -1, true, "", true,
     "Error: COMport not selected!", {}, {}, true, false, true, {}},
    {"FieldError", Device::Answers, "COM1 (pts)", 0, true, "IP", true,
     "Error IP!", {}, {}, false, false, true, {}},
    {"MacError", Device::Answers, "COM1 (pts)", 0, false, "MAC", true,
     {}, {}, "Error: bad MAC length!", false, false, true, {}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Exchange, ClickTable, ::testing::ValuesIn(kClickCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(ExchangeFixture, TheDeviceReceivesExactlyTheBlockBuiltFromTheTexts) {
  // The golden frame is fixed for the default constants, so any other build would fail for reasons
  // outside the click.
  if (!golden::DefaultFirmwareConstants()) {
    GTEST_SKIP() << "built with other firmware constants than the defaults";
  }
  ScriptedLine scripted;
  Script(scripted, Device::Answers);
  FieldTexts fields = golden::GoldenFields();
  fields.ComboBox1Index = 0;
  // The golden time is used because the expected block was built at that time, not at kNow.
  const ExchangeOutcome out = Click(fields, "COM1 (pts)", true, scripted, golden::kNow);
  EXPECT_EQ(out.labelInf.value_or("").rfind("Write OK", 0), 0u) << out.labelInf.value_or("");
  // Byte-for-byte equality shows the click sent exactly the block built from the texts and nothing
  // more.
  EXPECT_EQ(scripted.written, FrameOf(golden::kGoldenWriteBlock));
}

TEST_F(ExchangeFixture, TheDevicePartNeedsNoSettingsFile) {
  if (!golden::DefaultFirmwareConstants()) {
    GTEST_SKIP() << "built with other firmware constants than the defaults";
  }
  const SealedBlock sealed{golden::kGoldenWriteBlock, golden::kGoldenWriteSeal};
  ScriptedLine scripted;
  Script(scripted, Device::Answers);
  RecordingLine line(scripted);
  // Only the sealed block and port 1 go in; no store is used, so the settings and trace steps are
  // skipped.
  const ExchangeOutcome out = TalkToDevice(sealed, true, 1, line);
  EXPECT_EQ(out.labelInf, kWriteOk);
  EXPECT_EQ(out.labelInf1, kSecond);
  ASSERT_TRUE(out.reply.has_value());
  EXPECT_EQ(out.reply->CrcEcho, golden::kGoldenWriteSeal);
  EXPECT_EQ(line.calls, kFullExchange);
  EXPECT_EQ(scripted.written, FrameOf(golden::kGoldenWriteBlock));
  // An empty directory shows that neither file was created.
  EXPECT_TRUE(fs::is_empty(dir_)) << "no trace, no settings";
}

TEST_F(ExchangeFixture, TheTraceMasksBothPasswords) {
  ScriptedLine scripted;
  Script(scripted, Device::Answers);
  ASSERT_EQ(Click(ValidFields(), "COM1 (pts)", false, scripted).labelInf, kReadOk);
  const std::string trace = ReadFile(Trace()).value_or("");
  ASSERT_EQ(trace.size(), 749u);
  // The trace ends with CR LF after its 249 three-character entries.
  EXPECT_EQ(trace.substr(747), "\r\n");
  const std::string entries = trace.substr(0, 747);
  // "gprs" (4) then "gpass" (5): the password bytes stand at 228..232.
  for (std::size_t i = 0; i < 249; ++i) {
    // Offsets 69..84 cover 16 bytes and 228..232 cover 5; every other entry must stay unmasked.
    const bool masked = (i >= 69 && i <= 84) || (i >= 228 && i <= 232);
    EXPECT_EQ(entries.substr(3 * i, 3) == "#**", masked) << "offset " << i;
  }
  // Entry k starts at character 3k, so the login at offsets 223..226 begins at character 669 and
  // reads as plain values.
  EXPECT_EQ(entries.substr(3 * 223, 12), "#67#70#72#73");  // the login stays readable
}

TEST_F(ExchangeFixture, TwoExchangesInARowCloseAndReopenThePort) {
  ScriptedLine scripted;
  Script(scripted, Device::Answers);
  RecordingLine line(scripted);
  EXPECT_EQ(Click(ValidFields(), "COM1 (pts)", false, line).labelInf, kReadOk);
  // The line is left open after a successful exchange, so the second click starts by closing it.
  EXPECT_TRUE(scripted.open);
  EXPECT_EQ(Click(ValidFields(), "COM1 (pts)", true, line).labelInf, kWriteOk);
  EXPECT_EQ(line.calls, (std::vector<std::string>{"close", "open 1", "write", "read", "close",
                                                  "open 1", "write", "read"}));
  EXPECT_TRUE(scripted.open);
}

TEST_F(ExchangeFixture, AnUnwritableTraceEndsTheClickBeforeTheSettingsAndTheLink) {
  // A directory at the trace path cannot be replaced by a file, so the trace step must fail.
  fs::create_directory(Trace());  // "rrr.txt" cannot be replaced by a file
  WriteFile(Settings(), kOld);
  ScriptedLine scripted;
  RecordingLine line(scripted);
  const ExchangeOutcome out = Click(ValidFields(), "COM1 (pts)", false, line);
  ASSERT_TRUE(out.messageBox.has_value());
  EXPECT_NE(out.messageBox->find("rrr.txt"), std::string::npos) << *out.messageBox;
  EXPECT_FALSE(out.labelInf.has_value());
  // The settings file still holds kOld, which shows the trace is written before the settings file.
  EXPECT_EQ(ReadFile(Settings()), kOld);
  // No call on the line at all, not even the first close.
  EXPECT_TRUE(line.calls.empty());
}

TEST_F(ExchangeFixture, AnUnwritableSettingsFileEndsTheClickBeforeTheLink) {
  // A directory at the settings path makes the settings step fail.
  fs::create_directory(Settings());
  ScriptedLine scripted;
  RecordingLine line(scripted);
  const ExchangeOutcome out = Click(ValidFields(), "COM1 (pts)", false, line);
  ASSERT_TRUE(out.messageBox.has_value());
  EXPECT_NE(out.messageBox->find("trovix1.ini"), std::string::npos) << *out.messageBox;
  EXPECT_FALSE(out.labelInf.has_value());
  // The trace was still written in full, so it comes before the settings step.
  EXPECT_EQ(ReadFile(Trace()).value_or("").size(), 749u);
  EXPECT_TRUE(line.calls.empty());
}

// --- End to end: a SerialPort on q7r4-sim's terminal ----------------------

struct SimCase {
  const char* name;
  std::vector<std::string> simArgs;
  bool write;
  bool holdPort;  // another program holds the port (flock)
  std::optional<std::string> labelInf;
  std::optional<std::string> labelInf1;
  Cause cause;  // of the port step; None when it did not fail
  bool portOpenAfter;
  std::vector<std::string> calls;
};

void PrintTo(const SimCase& c, std::ostream* os) { *os << c.name; }

class SimClickTable : public ExchangeFixture, public ::testing::WithParamInterface<SimCase> {};

TEST_P(SimClickTable, AClickAgainstTheSimulator) {
  const SimCase& c = GetParam();
  // These values match those in Answer, so the same status lines hold against the simulator.
  std::vector<std::string> args = {"--ver", "0x8103", "--id",   "0x0001",  "--ser",
                                   "258",   "--usr1", "0x0001", "--usr2",  "0x00AB",
                                   "--dl",  "5",      "--dt",   "0x0A0B0C"};
  args.insert(args.end(), c.simArgs.begin(), c.simArgs.end());
  sim::SimProcess sim(Q7R4_SIM_PATH, args, /*quiet=*/true);
  // An empty path means the simulator never published its terminal.
  ASSERT_FALSE(sim.path().empty()) << "q7r4-sim did not start";
  PortEntry entry;
  entry.number = 1;
  entry.devicePath = sim.path();
  // The entry text takes the same "COM1 (...)" form as the table; the PortMap maps number 1 to the
  // simulator's device path.
  entry.text = "COM1 (" + fs::path(sim.path()).filename().string() + ")";

  int holder = -1;
  if (c.holdPort) {
    // An exclusive, non-blocking flock on a separate descriptor, held through the click and
    // released after it, makes the port look taken by another program.
    holder = ::open(sim.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
  }
  SerialPort port;
  SerialPortLine serial(port, PortMap({entry}));
  RecordingLine line(serial);
  const ExchangeOutcome out = Click(ValidFields(), entry.text, c.write, line);
  if (holder >= 0) ::close(holder);

  EXPECT_EQ(out.labelInf, c.labelInf);
  EXPECT_EQ(out.labelInf1, c.labelInf1);
  EXPECT_EQ(line.calls, c.calls);
  EXPECT_EQ(port.IsOpen(), c.portOpenAfter);
  // Every simulator case gets past the first close and reaches the port.
  EXPECT_TRUE(out.reachedPort);
  if (c.cause == Cause::None) {
    EXPECT_FALSE(out.linkError.has_value());
  } else {
    ASSERT_TRUE(out.linkError.has_value());
    EXPECT_EQ(out.linkError->cause, c.cause);
    // The link error names the device path the SerialPort tried to open.
    EXPECT_EQ(out.linkError->devicePath, sim.path());
  }
}

// clang-format off
const SimCase kSimCases[] = {
    {"ReadOk", {}, false, false, kReadOk, kSecond, Cause::None, true, kFullExchange},
    {"WriteBadCrc", {"--bad-crc"}, true, false, kBadCrc, kSecond, Cause::None, true,
     kFullExchange},
    {"HeldPort", {}, false, true, "Error opening COMport!", {}, Cause::HeldByLock, false,
     {"close", "open 1"}},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Exchange, SimClickTable, ::testing::ValuesIn(kSimCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace q7r4
