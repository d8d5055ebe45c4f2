// The serial link against pseudo-terminals whose device side the test plays.

#include "serial/serial_link.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "line_fixtures.h"
#include "serial/read_timer.h"

namespace q7r4 {
namespace {

using testing::CountOpenFds;
using testing::MapPorts;
using testing::Pty;
using testing::Since;
using Cause = LinkError::Cause;

// Each byte is i*7+1 taken mod 256. Since 7 is odd, any 256 consecutive values are all different,
// so a dropped, doubled or shifted byte changes a comparison. For 237 bytes the values run 1, 8,
// 15, … and wrap past 255.
std::vector<std::uint8_t> Pattern(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return v;
}

// Each test gets its own pseudo-terminal and a link whose port 1 is that terminal's path. Tests
// that need other devices remap the ports themselves.
class SerialLinkTest : public ::testing::Test {
 protected:
  // The link is closed first so every test begins with no port open. The pty must be usable before
  // its path is mapped, or every open would fail.
  void SetUp() override {
    link_.ClosePort();
    ASSERT_TRUE(pty_.ok());
    MapPorts(link_, {pty_.path()});
  }
  // Closing and then emptying the map leaves no open port and no device path behind for the next
  // test.
  void TearDown() override {
    link_.ClosePort();
    link_.SetPortMap({});
  }
  Pty pty_;
  SerialLink link_;
};

// --- Opening --------------------------------------------------------------

TEST_F(SerialLinkTest, RefusesPortNumbersOutsideOneToFour) {
  // Every number stands for a working terminal, so only the number can refuse.
  MapPorts(link_, {pty_.path(), pty_.path(), pty_.path(), pty_.path(), pty_.path(), pty_.path()});
  // The range ends and the int limits are tried. Numbers 5 and 6 have devices mapped, so their
  // refusal can come from the number alone.
  for (int number : {0, 5, 6, -1, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(number);
    // Counting descriptors before and after each refusal shows that no device was opened for an
    // out-of-range number.
    const int fdsBefore = CountOpenFds();
    EXPECT_FALSE(link_.OpenPort(number));
    EXPECT_EQ(link_.PortHandle(), kInvalidPortHandle);
    EXPECT_EQ(link_.LastPortError().cause, Cause::BadPortNumber);
    EXPECT_EQ(CountOpenFds(), fdsBefore);
  }
}

TEST_F(SerialLinkTest, FailsToOpenWhatIsNotThere) {
  struct Case {
    const char* name;
    std::vector<std::string> map;
    int number;
    Cause cause;
  };
  // With one entry in the map, number 2 fails as a bad number. A mapped but absent path reaches
  // the open itself and fails there with its own cause.
  const Case cases[] = {
      {"number without a device", {pty_.path()}, 2, Cause::BadPortNumber},
      {"device path missing", {"/dev/q7r4-no-such-device"}, 1, Cause::NoSuchDevice},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MapPorts(link_, c.map);
    const int fdsBefore = CountOpenFds();
    EXPECT_FALSE(link_.OpenPort(c.number));
    EXPECT_EQ(link_.PortHandle(), kInvalidPortHandle);
    EXPECT_EQ(link_.LastPortError().cause, c.cause);
    EXPECT_EQ(CountOpenFds(), fdsBefore);
  }
}

TEST_F(SerialLinkTest, OpenPortAppliesRawLineSettingsAndDropsStaleBytes) {
  // Leave the terminal in a cooked state with flow control and bytes waiting.
  {
    // The settings are applied through a separate descriptor that is then closed. They stay on the
    // pty, so the link must overwrite each one rather than rely on defaults.
    const int fd = open(pty_.path().c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(fd, 0);
    termios t{};
    ASSERT_EQ(tcgetattr(fd, &t), 0);
    t.c_iflag |= IXON | IXOFF | ICRNL;
    t.c_lflag |= ICANON | ECHO;
    t.c_oflag |= OPOST;
    t.c_cflag |= CRTSCTS | PARENB | CSTOPB;
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    ASSERT_EQ(tcsetattr(fd, TCSANOW, &t), 0);
    close(fd);
  }
  // These bytes sit in the queue before the link opens. The FIONREAD check at the end expects the
  // open to flush them.
  ASSERT_TRUE(pty_.Send({'o', 'l', 'd', '\n'}));

  ASSERT_TRUE(link_.OpenPort(1)) << link_.LastPortError().systemMessage;
  const int fd = link_.PortHandle();
  ASSERT_NE(fd, kInvalidPortHandle);
  EXPECT_EQ(link_.LastPortError().cause, Cause::None);

  // Read back, the line must be raw 8N1 at 115200 baud. It must have no flow control, no input or
  // output translation and no canonical mode, so every flag set above is off again.
  termios t{};
  ASSERT_EQ(tcgetattr(fd, &t), 0);
  EXPECT_EQ(cfgetispeed(&t), static_cast<speed_t>(B115200));
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), static_cast<tcflag_t>(CLOCAL | CREAD));
  EXPECT_EQ(t.c_iflag & (IXON | IXOFF | IXANY | ICRNL | INLCR | IGNCR | ISTRIP), 0u);
  EXPECT_EQ(t.c_oflag & OPOST, 0u);
  EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  // VMIN and VTIME of zero make a read return at once with whatever is queued. All waiting is left
  // to the link's own limits.
  EXPECT_EQ(t.c_cc[VMIN], 0);
  EXPECT_EQ(t.c_cc[VTIME], 0);

  // The handle must be non-blocking and close-on-exec, so a program started through exec does not
  // inherit the port.
  const int flags = fcntl(fd, F_GETFL);
  EXPECT_TRUE(flags & O_NONBLOCK);
  EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);

  int waiting = -1;
  ASSERT_EQ(ioctl(fd, FIONREAD, &waiting), 0);
  EXPECT_EQ(waiting, 0) << "bytes from before the open must be dropped";
}

// Two terminals are mapped, so opening number 2 must pick the second path and not the first.
TEST_F(SerialLinkTest, OpenPortOpensTheDeviceOfTheNumber) {
  Pty second;
  ASSERT_TRUE(second.ok());
  MapPorts(link_, {pty_.path(), second.path()});
  ASSERT_TRUE(link_.OpenPort(2));
  // Comparing the device numbers from fstat and stat identifies the terminal behind the handle
  // without relying on the path string.
  struct stat opened {};
  struct stat wanted {};
  ASSERT_EQ(fstat(link_.PortHandle(), &opened), 0);
  ASSERT_EQ(stat(second.path().c_str(), &wanted), 0);
  EXPECT_EQ(opened.st_rdev, wanted.st_rdev);
}

TEST_F(SerialLinkTest, PortHeldByAnotherProcessIsRefusedAndLinkStaysClosed) {
  // ready carries the child's report of whether it took the lock. release keeps the child, and
  // with it the lock, alive until the parent has checked the refusal.
  int ready[2];
  int release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child opens the terminal and takes an exclusive non-blocking flock, then blocks on the
  // release pipe. _exit ends it without running the test framework's exit handlers.
  if (child == 0) {
    const int fd = open(pty_.path().c_str(), O_RDWR | O_NOCTTY);
    const char ok = (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
    (void)!write(ready[1], &ok, 1);
    char c;
    (void)!read(release[0], &c, 1);
    _exit(0);
  }
  // Waiting for the child's 'y' makes sure the lock is held before the link tries to open.
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, 'y');

  // The refusal must name the flock step and the device path. It must also close the descriptor it
  // opened before finding the lock taken.
  const int fdsBefore = CountOpenFds();
  EXPECT_FALSE(link_.OpenPort(1));
  EXPECT_EQ(link_.PortHandle(), kInvalidPortHandle);
  EXPECT_EQ(link_.LastPortError().cause, Cause::HeldByLock);
  EXPECT_EQ(link_.LastPortError().step, "flock");
  EXPECT_EQ(link_.LastPortError().devicePath, pty_.path());
  EXPECT_EQ(CountOpenFds(), fdsBefore) << "the refused descriptor leaked";

  // Writing to release lets the child exit, which drops its lock. waitpid reaps the child before
  // the pipes are closed.
  ASSERT_EQ(write(release[1], "x", 1), 1);
  int status = 0;
  waitpid(child, &status, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) close(fd);

  // Once the other holder is gone, the same port opens.
  EXPECT_TRUE(link_.OpenPort(1)) << link_.LastPortError().systemMessage;
}

// While the link holds the port, a second descriptor on the same terminal cannot take the
// exclusive lock. After ClosePort it can, so the lock lives and ends with the link's handle.
TEST_F(SerialLinkTest, OpenPortHoldsTheLockWhileOpen) {
  ASSERT_TRUE(link_.OpenPort(1));
  const int other = open(pty_.path().c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(other, 0);
  EXPECT_NE(flock(other, LOCK_EX | LOCK_NB), 0);
  ASSERT_TRUE(link_.ClosePort());
  EXPECT_EQ(flock(other, LOCK_EX | LOCK_NB), 0) << "ClosePort must release the lock";
  close(other);
}

TEST_F(SerialLinkTest, DeviceThatIsNoTerminalIsRefusedButLeftOpen) {
  // mkdtemp replaces the XXXXXX in place, so dir then holds the real directory name used below and
  // in the cleanup.
  char dir[] = "/tmp/q7r4-link-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/fifo";
  const std::string file = std::string(dir) + "/file";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  close(open(file.c_str(), O_CREAT | O_WRONLY, 0600));

  // /dev/urandom answers EINVAL where the others answer ENOTTY.
  for (const std::string& path : {fifo, file, std::string("/dev/urandom")}) {
    // A fifo, a plain file and a character device that is no terminal all open, but applying
    // terminal settings to them fails. The handle stays open until ClosePort, which then returns
    // true.
    SCOPED_TRACE(path);
    MapPorts(link_, {path});
    EXPECT_FALSE(link_.OpenPort(1));
    EXPECT_EQ(link_.LastPortError().cause, Cause::NotATerminal) << link_.LastPortError().step;
    EXPECT_NE(link_.PortHandle(), kInvalidPortHandle) << "a failed setting keeps the port open";
    EXPECT_TRUE(link_.ClosePort());
    EXPECT_EQ(link_.PortHandle(), kInvalidPortHandle);
  }
  // The fifo and the file are removed before their directory, since rmdir only removes an empty
  // directory.
  unlink(fifo.c_str());
  unlink(file.c_str());
  rmdir(dir);
}

TEST_F(SerialLinkTest, FolderAsThePortIsNoTerminal) {
  char dir[] = "/tmp/q7r4-link-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  // A directory cannot be opened for reading and writing, so no handle remains here, unlike the
  // cases above. The cause is still NotATerminal.
  MapPorts(link_, {dir});
  EXPECT_FALSE(link_.OpenPort(1));
  EXPECT_EQ(link_.LastPortError().cause, Cause::NotATerminal)
      << link_.LastPortError().systemMessage;
  EXPECT_EQ(link_.PortHandle(), kInvalidPortHandle);
  rmdir(dir);
}

TEST_F(SerialLinkTest, ClosePortWithoutPortChangesNothingAndReopenWorks) {
  // ClosePort reports false when nothing is open. The three open-close rounds then show that each
  // close frees the port and its lock for the next open.
  EXPECT_FALSE(link_.ClosePort());
  EXPECT_EQ(link_.PortHandle(), kInvalidPortHandle);
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(link_.OpenPort(1))
        << "round " << round << ": " << link_.LastPortError().systemMessage;
    EXPECT_TRUE(link_.ClosePort());
    EXPECT_EQ(link_.PortHandle(), kInvalidPortHandle);
  }
}

// --- Transfers without a port ----------------------------------------------

TEST_F(SerialLinkTest, TransfersWithoutPortOrBufferLeaveTransferredAlone) {
  std::array<std::uint8_t, 8> buffer{};
  struct Case {
    const char* name;
    bool open;
    bool withBuffer;
  };
  // One case lacks the port, the other the buffer. Both must be refused before any I/O.
  const Case cases[] = {
      {"no port open", false, true},
      {"no buffer", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    link_.ClosePort();
    if (c.open) {
      ASSERT_TRUE(link_.OpenPort(1));
    }
    void* data = c.withBuffer ? buffer.data() : nullptr;
    // The -7 sentinel shows that a refused read or write leaves transferred untouched.
    int transferred = -7;
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(link_.ReadPort(data, 8, &transferred));
    EXPECT_EQ(transferred, -7);
    EXPECT_FALSE(link_.WritePort(data, 8, &transferred));
    EXPECT_EQ(transferred, -7);
    // Finishing well under 500 ms shows the refusal does not wait on any read or write limit.
    EXPECT_LT(Since(t0).count(), 500) << "must fail at once, without waiting";
    // A null count pointer is refused as well.
    EXPECT_FALSE(link_.ReadPort(data, 8, nullptr));
  }
}

// --- Reads ---------------------------------------------------------------

TEST_F(SerialLinkTest, ReadOfAFullReplyReturnsTheMomentTheLastByteArrives) {
  ASSERT_TRUE(link_.OpenPort(1));
  const std::vector<std::uint8_t> reply = Pattern(237);
  // The device sends in three bursts with pauses well inside the gap rule
  // (the rule itself is checked on a scripted clock in serial_port_test).
  std::thread device([&] {
    // The reply goes out as three bursts of 79 bytes, at offsets 0, 79 and 158. A 5 ms pause
    // follows each burst, well inside the gap rule.
    for (std::size_t at = 0; at < reply.size(); at += 79) {
      std::vector<std::uint8_t> part(
          reply.begin() + static_cast<long>(at),
          reply.begin() + static_cast<long>(std::min(at + 79, reply.size())));
      pty_.Send(part);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  // The buffer is prefilled with 0xEE, so any byte the read failed to store shows up in the
  // comparison.
  std::vector<std::uint8_t> got(237, 0xEE);
  int transferred = 0;
  const auto t0 = std::chrono::steady_clock::now();
  const bool ok = link_.ReadPort(got.data(), 237, &transferred);
  const auto elapsed = Since(t0);
  device.join();
  EXPECT_TRUE(ok) << link_.LastPortError().systemMessage;
  EXPECT_EQ(transferred, 237);
  EXPECT_EQ(got, reply);
  // Ending before TotalLimit(237), which is 1237 ms, shows the read returned once all 237 bytes
  // were in rather than running to its limit.
  EXPECT_LT(elapsed, ReadTimer::TotalLimit(237)) << "the read must not wait for its limit";
}

TEST_F(SerialLinkTest, ReadEndsByTheGapRuleAfterPartOfTheReply) {
  ASSERT_TRUE(link_.OpenPort(1));
  // Only 100 of the 237 bytes ever come, and then the line stays silent.
  ASSERT_TRUE(pty_.Send(Pattern(100)));
  std::vector<std::uint8_t> got(237);
  int transferred = 0;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(link_.ReadPort(got.data(), 237, &transferred));
  const auto elapsed = Since(t0);
  EXPECT_EQ(transferred, 100);
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.begin() + 100), Pattern(100));
  EXPECT_EQ(link_.LastPortError().cause, Cause::Timeout);
  EXPECT_EQ(link_.LastPortError().bytesMoved, 100);
  // The read must wait at least one gap after the last byte, and it must end before the 1237 ms
  // total limit.
  EXPECT_GE(elapsed.count(), kReadGapMs);
  EXPECT_LT(elapsed, ReadTimer::TotalLimit(237)) << "the gap rule, not the total limit, ends it";
}

TEST_F(SerialLinkTest, ReadOfASilentLineFailsAfterItsTotalLimit) {
  ASSERT_TRUE(link_.OpenPort(1));
  std::vector<std::uint8_t> got(237);
  int transferred = -1;
  const auto t0 = std::chrono::steady_clock::now();
  // With no byte at all the gap rule never starts, so only the total limit can end the read.
  EXPECT_FALSE(link_.ReadPort(got.data(), 237, &transferred));
  const auto elapsed = Since(t0);
  EXPECT_EQ(transferred, 0);
  EXPECT_EQ(link_.LastPortError().cause, Cause::Timeout);
  EXPECT_GE(elapsed, ReadTimer::TotalLimit(237));
  // The upper bound catches a read that never returns. The message must name the total limit in
  // milliseconds.
  EXPECT_LT(elapsed, ReadTimer::TotalLimit(237) + std::chrono::seconds(3)) << "the read hung";
  EXPECT_EQ(link_.LastPortError().systemMessage, "no byte arrived within 1237 ms");
}

TEST_F(SerialLinkTest, ReadFailsAtOnceWhenTheDeviceHangsUp) {
  ASSERT_TRUE(link_.OpenPort(1));
  // Closing the master side 100 ms into the read makes the port see a hang-up while it waits.
  std::thread device([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pty_.CloseMaster();
  });
  std::vector<std::uint8_t> got(237);
  int transferred = -1;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(link_.ReadPort(got.data(), 237, &transferred));
  const auto elapsed = Since(t0);
  device.join();
  EXPECT_EQ(transferred, 0);
  EXPECT_EQ(link_.LastPortError().cause, Cause::DeviceGone);
  EXPECT_LT(elapsed, ReadTimer::TotalLimit(237)) << "a hang-up must not wait for the limit";
}

// --- Writes --------------------------------------------------------------

TEST_F(SerialLinkTest, WriteOfAFrameReachesTheDevice) {
  ASSERT_TRUE(link_.OpenPort(1));
  // 501 bytes is the length of a frame as the simulator tests build it.
  const std::vector<std::uint8_t> frame = Pattern(501);
  int transferred = 0;
  EXPECT_TRUE(link_.WritePort(frame.data(), 501, &transferred));
  EXPECT_EQ(transferred, 501);
  // Drain returns what the device side received, which must equal the frame byte for byte.
  EXPECT_EQ(pty_.Drain(), frame);
}

TEST_F(SerialLinkTest, WriteThatTheLineTakesOnlyInPartReportsWhatWasTaken) {
  // Nobody drains the device side, so the terminal's queues fill up; the
  // write that meets the full queue ends by its limit with what was taken.
  ASSERT_TRUE(link_.OpenPort(1));
  const std::vector<std::uint8_t> frame = Pattern(501);
  // reported sums every byte the link claimed to have taken, over all writes, including the
  // failing one.
  long reported = 0;
  int transferred = -1;
  int writes = 0;
  const auto t0 = std::chrono::steady_clock::now();
  // Each successful write must take all 501 bytes. The first failure is the write that met the
  // full queue, and the 10000-write cap stops the test if the queue never fills.
  while (link_.WritePort(frame.data(), 501, &transferred)) {
    ASSERT_EQ(transferred, 501);
    reported += transferred;
    ASSERT_LT(++writes, 10000) << "the queue never filled";
  }
  EXPECT_LT(Since(t0), std::chrono::seconds(10)) << "the write hung";
  // The failing write reports a count from 0 to 500 and a Timeout, and that count is added to the
  // total as well.
  EXPECT_GE(transferred, 0);
  EXPECT_LT(transferred, 501);
  EXPECT_EQ(link_.LastPortError().cause, Cause::Timeout);
  reported += transferred;

  // Every byte reported as taken, and no other, reaches the device side.
  long received = 0;
  // The device side is drained part by part until a drain returns nothing. The total must match
  // the reported count exactly, so a byte taken but unreported, or reported but lost, both fail.
  for (;;) {
    const std::vector<std::uint8_t> part = pty_.Drain(100);
    if (part.empty()) break;
    received += static_cast<long>(part.size());
  }
  EXPECT_EQ(received, reported);
}

}  // namespace
}  // namespace q7r4
