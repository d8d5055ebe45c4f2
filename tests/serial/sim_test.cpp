// q7r4-sim driven through the serial link, as the tool drives a device.

#include <gtest/gtest.h>
#include <q7r4/firmware.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "digest/crc32.h"
#include "line_fixtures.h"
#include "serial/serial_link.h"

namespace q7r4 {
namespace {

using testing::MapPorts;
using testing::SimProcess;
using testing::Since;
using Cause = LinkError::Cause;
using Block = std::array<std::uint8_t, 249>;
using Bytes = std::vector<std::uint8_t>;

// The block is passed by value, so the caller keeps its own byte 50. The seal is CRC-32 over bytes
// 21 through 248, 228 bytes (21 + 228 = 249), with byte 50 set to firmware::SealByte. Bytes 0..20,
// including the seal's slots 17..20, never enter it.
std::uint32_t SealOf(Block b) {
  b[50] = firmware::SealByte;
  return Crc32(b.data() + 21, 228);
}

// A block as the tool sends it: fields at their offsets, seal at 17..20,
// 0x00 at 50.
Block MakeBlock(bool write) {
  // Every byte starts as 0xFF and bytes 21..52 are then cleared. A write block sets 37..49 back to
  // 0xFF, which is the only difference between the two kinds.
  Block b;
  b.fill(0xFF);
  for (int i = 21; i <= 52; ++i) b[i] = 0;
  if (write) {
    for (int i = 37; i <= 49; ++i) b[i] = 0xFF;
  }
  const std::uint8_t ip[] = {192, 168, 1, 20};
  std::copy(std::begin(ip), std::end(ip), b.begin() + 53);
  b[59] = 0x1F;  // port 8080
  b[60] = 0x90;
  b[63] = 0x12;  // serial 4660
  b[64] = 0x34;
  const std::string apn = "internet";
  // The length byte at 85 counts the APN's 8 characters plus the two bytes written after them, so
  // it holds 10.
  b[85] = static_cast<std::uint8_t>(apn.size() + 2);
  std::copy(apn.begin(), apn.end(), b.begin() + 86);
  b[86 + apn.size()] = 0x22;
  b[87 + apn.size()] = 0x0D;
  const std::uint8_t mac[] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  std::copy(std::begin(mac), std::end(mac), b.begin() + 157);
  // GPRS: total, login "user", password "abc".
  b[221] = 4 + 3 + 6;
  // Each GPRS string follows its own length byte: "user" at 223..226 after 4 at 222, and "abc" at
  // 228..230 after 3 at 227.
  b[222] = 4;
  std::copy_n("user", 4, b.begin() + 223);
  b[227] = 3;
  std::copy_n("abc", 3, b.begin() + 228);
  // The seal is computed only after every field is in place, then stored big-endian at 17..20.
  // Byte 50 is then reset to 0.
  const std::uint32_t seal = SealOf(b);
  for (int i = 0; i < 4; ++i) b[17 + i] = static_cast<std::uint8_t>(seal >> (24 - 8 * i));
  b[50] = 0;
  return b;
}

// A frame is the start byte 0x03, then each block byte as two lower-case hex digits, high nibble
// first, then 0x0A 0x0D. That gives 1 + 2 × 249 + 2 = 501 bytes, and block byte i lands at frame
// offsets 1 + 2i and 2 + 2i.
Bytes MakeFrame(const Block& b) {
  static const char digits[] = "0123456789abcdef";
  Bytes f = {0x03};
  for (std::uint8_t v : b) {
    f.push_back(static_cast<std::uint8_t>(digits[v >> 4]));
    f.push_back(static_cast<std::uint8_t>(digits[v & 15]));
  }
  f.push_back(0x0A);
  f.push_back(0x0D);
  return f;
}

// Reads width bytes starting at at as one big-endian number; for example 0x81 0x07 gives 0x8107.
// The caller must keep at + width within the reply.
unsigned Be(const Bytes& r, std::size_t at, int width) {
  unsigned v = 0;
  for (int i = 0; i < width; ++i) v = (v << 8) | r[at + static_cast<std::size_t>(i)];
  return v;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// ok and transferred stay false and -1 when the exchange stops at the open or the write. A failed
// read instead leaves transferred at 0 or more. error holds the link's last error in every case.
struct Exchange {
  bool ok = false;
  int transferred = -1;
  Bytes reply;
  std::chrono::milliseconds elapsed{};
  LinkError error;
};

class SimTest : public ::testing::Test {
 protected:
  void TearDown() override { link_.ClosePort(); }

  // Opens the simulator's terminal, sends `frame` and reads `want` bytes.
  SerialLink link_;

  // Each call remaps port 1 to this simulator and closes the previous port, so several exchanges
  // in one test each start on a freshly opened port. The clock starts before the write, so elapsed
  // covers sending the frame as well as waiting for the reply.
  Exchange Run(const SimProcess& sim, const Bytes& frame, int want = 237) {
    SerialLink& link = link_;
    Exchange x;
    MapPorts(link, {sim.path()});
    link.ClosePort();
    if (!link.OpenPort(1)) {
      x.error = link.LastPortError();
      return x;
    }
    x.reply.assign(static_cast<std::size_t>(want), 0xFF);
    const auto t0 = std::chrono::steady_clock::now();
    int written = 0;
    if (!link.WritePort(frame.data(), static_cast<int>(frame.size()), &written)) {
      x.error = link.LastPortError();
      return x;
    }
    x.transferred = 0;
    x.ok = link.ReadPort(x.reply.data(), want, &x.transferred);
    x.elapsed = Since(t0);
    x.error = link.LastPortError();
    return x;
  }
};

TEST_F(SimTest, ReadIsAnsweredWithTheDeviceValuesAndItsOwnSeal) {
  SimProcess sim({"--ver", "0x8107", "--id", "0x1234", "--usr1", "1", "--usr2", "0xab", "--dl", "5",
                  "--dt", "0x0a0b0c", "--ser", "258"});
  ASSERT_FALSE(sim.path().empty());
  Block b = MakeBlock(false);
  // SealOf leaves 17..20 out, so this is the value the simulator must echo even after byte 17 is
  // spoiled.
  const std::uint32_t seal = SealOf(b);
  // The device computes the seal itself; what the request claims at 17..20
  // plays no part.
  b[17] ^= 0xFF;
  const Exchange x = Run(sim, MakeFrame(b));
  ASSERT_TRUE(x.ok) << x.error.systemMessage;
  EXPECT_EQ(x.transferred, 237);
  EXPECT_EQ(Be(x.reply, 1, 2), 0x8107u);      // Ver
  EXPECT_EQ(Be(x.reply, 3, 2), 0x1234u);      // ID
  EXPECT_EQ(Be(x.reply, 5, 4), seal);         // CrcEcho
  EXPECT_EQ(Be(x.reply, 51, 2), 258u);        // Ser
  EXPECT_EQ(Be(x.reply, 53, 2), 1u);          // Usr1
  EXPECT_EQ(Be(x.reply, 55, 2), 0xABu);       // Usr2
  EXPECT_EQ(x.reply[105], 5);                 // DL
  EXPECT_EQ(Be(x.reply, 106, 3), 0x0A0B0Cu);  // DT
  // Stop is expected to return the simulator's exit status, which must be 0.
  EXPECT_EQ(sim.Stop(), 0) << "SIGTERM ends the simulator cleanly";
}

TEST_F(SimTest, FaultModesAsTheLinkSeesThem) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool ok;
    int transferred;
    Cause cause;
    bool sealEchoed;
    std::chrono::milliseconds atLeast;
  };
  using std::chrono::milliseconds;
  // atLeast is the least time the exchange must take. The silent case waits out the whole 1237 ms
  // total limit of a 237-byte read.
  const std::vector<Case> cases = {
      {"answers", {}, true, 237, Cause::None, true, milliseconds(0)},
      {"bad seal", {"--bad-crc"}, true, 237, Cause::None, false, milliseconds(0)},
      {"partial", {"--partial", "100"}, false, 100, Cause::Timeout, true, milliseconds(0)},
      {"silent", {"--silent"}, false, 0, Cause::Timeout, false, milliseconds(1237)},
      {"vanishes", {"--vanish"}, false, 0, Cause::DeviceGone, false, milliseconds(0)},
      {"thinks", {"--delay", "300"}, true, 237, Cause::None, true, milliseconds(300)},
      // 738 bytes of line time at 115200 baud, 10 bits a byte: 64.06 ms.
      {"paced", {"--paced"}, true, 237, Cause::None, true, milliseconds(64)},
  };
  const Block b = MakeBlock(false);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SimProcess sim(c.args);
    ASSERT_FALSE(sim.path().empty());
    const Exchange x = Run(sim, MakeFrame(b));
    EXPECT_EQ(x.ok, c.ok);
    EXPECT_EQ(x.transferred, c.transferred);
    EXPECT_EQ(x.error.cause, c.cause) << x.error.systemMessage;
    // The echo at 5..8 can only be compared when at least 9 bytes arrived. For the bad-seal mode
    // the echoed value must differ from the block's seal.
    if (x.transferred >= 9) {
      EXPECT_EQ(Be(x.reply, 5, 4) == SealOf(b), c.sealEchoed);
    }
    EXPECT_GE(x.elapsed, c.atLeast);
    // The upper bound of three seconds past atLeast catches an exchange that never ends.
    EXPECT_LT(x.elapsed, c.atLeast + std::chrono::seconds(3)) << "the exchange hung";
  }
}

TEST_F(SimTest, VanishingSimulatorExits) {
  SimProcess sim({"--vanish"});
  ASSERT_FALSE(sim.path().empty());
  const Exchange x = Run(sim, MakeFrame(MakeBlock(false)));
  EXPECT_EQ(x.error.cause, Cause::DeviceGone);
  // After the device vanishes, the simulator process must end on its own with status 0 within 3000
  // ms.
  EXPECT_EQ(sim.WaitForExit(3000), 0);
}

TEST_F(SimTest, MalformedFramesAreNotAnsweredAndTheNextFrameIs) {
  SimProcess sim({});
  ASSERT_FALSE(sim.path().empty());
  const Block good = MakeBlock(false);
  Block other = MakeBlock(false);
  // other differs from good at 53, so its seal differs too. Any reply to a malformed frame would
  // therefore echo a seal other than the good one's.
  other[53] = 10;

  Bytes upper = MakeFrame(other);
  // Block byte 0 is 0xFF, so frame offset 1 held 'f'. 'A' in its place is an upper-case digit.
  upper[1] = 'A';  // upper-case hex digit
  Bytes wrongEnd = MakeFrame(other);
  // In a 501-byte frame these are the last two bytes, so the end bytes arrive swapped.
  wrongEnd[499] = 0x0D;  // CR LF instead of LF CR
  wrongEnd[500] = 0x0A;
  Bytes cut = MakeFrame(other);
  cut.resize(300);  // broken off; the next 0x03 starts afresh

  // Leading noise, the three bad frames and the good frame all go out in one write.
  Bytes stream = {'n', 'o', 'i', 's', 'e'};
  for (const Bytes* part : {&upper, &wrongEnd, &cut})
    stream.insert(stream.end(), part->begin(), part->end());
  const Bytes goodFrame = MakeFrame(good);
  stream.insert(stream.end(), goodFrame.begin(), goodFrame.end());

  // Room for two replies: exactly one must come, for the good frame.
  const Exchange x = Run(sim, stream, 2 * 237);
  // Asking for 474 bytes makes the read end by the gap rule, with ok false. Exactly 237 bytes
  // means one reply, and its echo must be the good frame's seal.
  EXPECT_FALSE(x.ok);
  ASSERT_EQ(x.transferred, 237);
  EXPECT_EQ(Be(x.reply, 5, 4), SealOf(good));
}

// Each test gets its own temporary directory. TearDown closes the port through SimTest first, then
// removes the directory with whatever the simulator wrote.
class SimFilesTest : public SimTest {
 protected:
  void SetUp() override { ASSERT_NE(mkdtemp(dir_), nullptr); }
  void TearDown() override {
    SimTest::TearDown();
    EXPECT_EQ(system((std::string("rm -rf ") + dir_).c_str()), 0);
  }
  std::string Path(const char* name) const { return std::string(dir_) + "/" + name; }
  char dir_[32] = "/tmp/q7r4-sim-XXXXXX";
};

TEST_F(SimFilesTest, WriteStoresTheSettingsAndTheSerialNumberSurvivesARestart) {
  const std::string state = Path("state.json");
  {
    // The inner scope ends the first simulator, so the state file is read after it is gone. The
    // second simulator then starts from that file.
    SimProcess sim({"--state", state, "--ser", "7"});
    ASSERT_FALSE(sim.path().empty());
    const Exchange read = Run(sim, MakeFrame(MakeBlock(false)));
    ASSERT_TRUE(read.ok);
    EXPECT_EQ(Be(read.reply, 51, 2), 7u) << "no Write yet: the serial number of --ser";
    EXPECT_EQ(access(state.c_str(), F_OK), -1) << "a Read stores nothing";

    const Exchange write = Run(sim, MakeFrame(MakeBlock(true)));
    ASSERT_TRUE(write.ok);
    EXPECT_EQ(Be(write.reply, 51, 2), 0x1234u) << "Ser is the serial number just written";
  }
  // serial 4660 is the block's 0x1234. The password may appear only as its length, 3, and never as
  // its text.
  const std::string json = ReadFile(state);
  for (const char* expected :
       {"\"serial\": 4660", "\"serverIp\": \"192.168.1.20\"", "\"serverPort\": 8080",
        "\"apn\": \"internet\"", "\"mac\": \"001A2B3C4D5E\"", "\"gprsLogin\": \"user\"",
        "\"gprsPasswordLength\": 3", "\"writes\": 1"}) {
    EXPECT_NE(json.find(expected), std::string::npos) << expected << " missing in\n" << json;
  }
  EXPECT_EQ(json.find("abc"), std::string::npos) << "the GPRS password must not be stored";
  // No file named after the state path with a ".tmp." suffix may be left behind.
  EXPECT_EQ(access((state + ".tmp.").c_str(), F_OK), -1);

  SimProcess again({"--state", state, "--ser", "7"});
  ASSERT_FALSE(again.path().empty());
  const Exchange read = Run(again, MakeFrame(MakeBlock(false)));
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(Be(read.reply, 51, 2), 0x1234u) << "the stored serial number wins over --ser";
}

TEST_F(SimFilesTest, UnreadableStateFileStopsTheSimulatorAndIsKept) {
  const std::string state = Path("state.json");
  // The file is not valid JSON. The simulator must exit with code 1 without offering a terminal,
  // and leave the file's content unchanged.
  std::ofstream(state) << "{ not json";
  SimProcess sim({"--state", state});
  EXPECT_TRUE(sim.path().empty());
  EXPECT_EQ(sim.WaitForExit(3000), 1);
  EXPECT_EQ(ReadFile(state), "{ not json");
}

TEST_F(SimFilesTest, RecordKeepsTheLatestWellFormedFrame) {
  const std::string record = Path("frame.bin");
  SimProcess sim({"--record", record});
  ASSERT_FALSE(sim.path().empty());
  const Bytes first = MakeFrame(MakeBlock(false));
  const Bytes second = MakeFrame(MakeBlock(true));
  ASSERT_TRUE(Run(sim, first).ok);
  ASSERT_TRUE(Run(sim, second).ok);
  const std::string kept = ReadFile(record);
  // The GPRS password "abc" (block offsets 228..230) shows as "**" digits.
  Bytes expected = second;
  // Block offset i maps to frame offsets 1 + 2i and 2 + 2i, so offsets 228..230 cover frame
  // offsets 457..462: six '*' characters.
  for (std::size_t i = 228; i <= 230; ++i) expected[1 + 2 * i] = expected[2 + 2 * i] = '*';
  EXPECT_EQ(Bytes(kept.begin(), kept.end()), expected);
  struct stat st {};
  ASSERT_EQ(stat(record.c_str(), &st), 0);
  // The record file must be readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// True once process `pid` has ended (gone, or a zombie nobody reaped yet).
bool ProcessEnded(pid_t pid) {
  // The state letter follows the last ')' and a space. rfind is used because the command name in
  // parentheses may itself contain ')'. Empty text means the stat file could not be read, so the
  // process is gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return text.empty() ||
         (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z');
}

// The child creates a SimProcess with new and leaves through _exit, so no destructor runs. The
// simulator's pid goes back through the pipe, or -1 if it did not start.
TEST(SimLifetimeTest, ATestThatDiesLeavesNoSimulatorBehind) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A test process that crashes: its SimProcess is never destroyed.
    auto* sim = new SimProcess(std::vector<std::string>{});
    const pid_t simPid = sim->path().empty() ? -1 : sim->pid();
    (void)!write(pipeFds[1], &simPid, sizeof simPid);
    _exit(0);
  }
  // The parent closes its write end, so the only writer left is the child.
  close(pipeFds[1]);
  pid_t simPid = -1;
  ASSERT_EQ(read(pipeFds[0], &simPid, sizeof simPid), static_cast<ssize_t>(sizeof simPid));
  close(pipeFds[0]);
  waitpid(child, nullptr, 0);
  ASSERT_GT(simPid, 0) << "the simulator did not start";
  bool ended = false;
  // The loop polls for up to 500 × 10 ms = 5 s. A simulator still running after that is killed, so
  // it does not outlive the test run, and the test fails.
  for (int i = 0; i < 500 && !ended; ++i) {
    ended = ProcessEnded(simPid);
    if (!ended) usleep(10'000);
  }
  if (!ended) kill(simPid, SIGKILL);
  EXPECT_TRUE(ended) << "q7r4-sim outlived the process that started it";
}

TEST(SimCommandLineTest, HelpAndBadOptions) {
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    const char* firstLineStart;
  };
  // Each bad case gives a value out of range or an unknown argument, for example a partial length
  // above the 237-byte reply or a version above 16 bits.
  const Case cases[] = {
      {{"--help"}, 0, "Usage: q7r4-sim"},
      {{"--partial", "238"}, 2, ""},
      {{"--ver", "0x10000"}, 2, ""},
      {{"--delay", "-5"}, 2, ""},
      {{"--dl", "abc"}, 2, ""},
      {{"--no-such-option"}, 2, ""},
      {{"stray"}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    SimProcess sim(c.args);
    // path() must begin with firstLineStart. An empty prefix matches anything, so for bad options
    // only the exit code is checked: 0 for --help and 2 for each rejected input.
    EXPECT_EQ(sim.path().rfind(c.firstLineStart, 0), 0u) << sim.path();
    EXPECT_EQ(sim.WaitForExit(3000), c.exitCode);
  }
}

}  // namespace
}  // namespace q7r4
