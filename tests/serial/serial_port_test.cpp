// SerialPort on its own: the read and write limits against a clock that
// moves only when the port waits, and several ports open at once.

#include "serial/serial_port.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "line_fixtures.h"

namespace q7r4 {
namespace {

using testing::Pty;
using Cause = LinkError::Cause;
using std::chrono::milliseconds;
using TimePoint = LinkClock::TimePoint;

std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 13 + seed);
  return v;
}

// The device side of a pty, played against a clock that moves only when the
// port waits. Each step of the script is a burst of bytes that arrives
// `after` the previous burst (the first one: after the clock was made). A
// wait whose deadline comes first jumps the clock to the deadline and
// reports it; otherwise the clock jumps to the burst, the burst is written,
// and the wait returns once the kernel has handed it to the port's side.
class ScriptedDevice {
 public:
  struct Burst {
    milliseconds after;
    std::size_t bytes;
  };

  ScriptedDevice(const Pty& pty, std::vector<Burst> script)
      : pty_(pty), script_(std::move(script)) {}

  LinkClock Clock() {
    return LinkClock{
        [this] { return now_; },
        [this](int fd, short events, TimePoint deadline) { return Wait(fd, events, deadline); }};
  }

  milliseconds Elapsed() const { return std::chrono::duration_cast<milliseconds>(now_ - kStart); }
  // Every byte the script has sent so far, in order.
  const std::vector<std::uint8_t>& Sent() const { return sent_; }
  // How far ahead of the clock each wait was asked to end.
  const std::vector<milliseconds>& WaitsAhead() const { return waitsAhead_; }

 private:
  static constexpr TimePoint kStart{std::chrono::hours(1)};

  int Wait(int fd, short events, TimePoint deadline) {
    waitsAhead_.push_back(std::chrono::duration_cast<milliseconds>(deadline - now_));
    if (next_ >= script_.size() || (events & POLLIN) == 0 ||
        lastBurst_ + script_[next_].after > deadline) {
      now_ = std::max(now_, deadline);
      return 0;
    }
    const Burst& burst = script_[next_++];
    now_ = lastBurst_ = lastBurst_ + burst.after;
    const std::vector<std::uint8_t> bytes =
        Pattern(burst.bytes, static_cast<std::uint8_t>(sent_.size()));
    sent_.insert(sent_.end(), bytes.begin(), bytes.end());
    if (!pty_.Send(bytes)) return -1;
    // The pty hands bytes over through a kernel work queue: wait (in real
    // time, bounded) until the whole burst can be read from the port.
    for (int tries = 0; tries < 500; ++tries) {
      int queued = 0;
      if (::ioctl(fd, FIONREAD, &queued) == 0 && queued >= static_cast<int>(bytes.size())) break;
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 10);
    }
    return POLLIN;
  }

  const Pty& pty_;
  std::vector<Burst> script_;
  std::size_t next_ = 0;
  TimePoint now_ = kStart;
  TimePoint lastBurst_ = kStart;
  std::vector<std::uint8_t> sent_;
  std::vector<milliseconds> waitsAhead_;
};

struct ReadCase {
  const char* name;
  std::vector<ScriptedDevice::Burst> script;
  bool ok;
  int transferred;
  Cause cause;
  milliseconds elapsed;  // on the port's clock, when the read returned
};

// A 237-byte read: a total limit of 1000 ms + 1 ms a byte = 1237 ms, and a
// gap limit of 50 ms once a byte has come.
std::vector<ReadCase> ReadCases() {
  std::vector<ScriptedDevice::Burst> trickle(40, {milliseconds(40), 1});
  return {
      {"whole reply in one burst",
       {{milliseconds(5), 237}},
       true,
       237,
       Cause::None,
       milliseconds(5)},
      {"bursts 50 ms apart are one reply",
       {{milliseconds(0), 79}, {milliseconds(50), 79}, {milliseconds(50), 79}},
       true,
       237,
       Cause::None,
       milliseconds(100)},
      {"a gap of 51 ms ends the read 50 ms after the last byte",
       {{milliseconds(20), 100}, {milliseconds(51), 137}},
       false,
       100,
       Cause::Timeout,
       milliseconds(70)},
      {"the gap counts from the latest byte, not the first",
       {{milliseconds(0), 1},
        {milliseconds(45), 1},
        {milliseconds(45), 1},
        {milliseconds(45), 234}},
       true,
       237,
       Cause::None,
       milliseconds(135)},
      {"a late first byte is still taken",
       {{milliseconds(1237), 237}},
       true,
       237,
       Cause::None,
       milliseconds(1237)},
      {"a silent line ends at the total limit", {}, false, 0, Cause::Timeout, milliseconds(1237)},
      {"a first byte after the total limit is not waited for",
       {{milliseconds(1238), 237}},
       false,
       0,
       Cause::Timeout,
       milliseconds(1237)},
      {"a trickle within the gap rule ends at the total limit", trickle, false, 30, Cause::Timeout,
       milliseconds(1237)},
      {"the gap rule never reaches past the total limit",
       {{milliseconds(1230), 1}},
       false,
       1,
       Cause::Timeout,
       milliseconds(1237)},
  };
}

TEST(SerialPortReadLimits, GapAndTotalLimitOnTheClockOfThePort) {
  for (const ReadCase& c : ReadCases()) {
    SCOPED_TRACE(c.name);
    Pty pty;
    ASSERT_TRUE(pty.ok());
    ScriptedDevice device(pty, c.script);
    SerialPort port(device.Clock());
    ASSERT_TRUE(port.Open(pty.path())) << port.LastError().systemMessage;

    std::vector<std::uint8_t> got(237, 0xEE);
    int transferred = -1;
    EXPECT_EQ(port.Read(got.data(), 237, &transferred), c.ok);
    EXPECT_EQ(transferred, c.transferred);
    EXPECT_EQ(port.LastError().cause, c.cause) << port.LastError().systemMessage;
    EXPECT_EQ(device.Elapsed(), c.elapsed);
    EXPECT_EQ(port.LastError().bytesMoved, c.ok ? 0 : c.transferred);
    ASSERT_LE(static_cast<std::size_t>(c.transferred), device.Sent().size());
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + c.transferred, device.Sent().begin()));
  }
}

TEST(SerialPortDiscard, DropsLateBytesUntilTheLineIsQuietOrTheLimitPasses) {
  const struct {
    const char* name;
    std::vector<ScriptedDevice::Burst> script;
    bool quiet;
    milliseconds elapsed;
  } cases[] = {
      {"silent line", {}, true, milliseconds(100)},
      {"a late reply in two parts",
       {{milliseconds(10), 200}, {milliseconds(50), 37}},
       true,
       milliseconds(160)},
      {"a device that never stops", std::vector<ScriptedDevice::Burst>(20, {milliseconds(50), 10}),
       false, milliseconds(300)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Pty pty;
    ASSERT_TRUE(pty.ok());
    ScriptedDevice device(pty, c.script);
    SerialPort port(device.Clock());
    ASSERT_TRUE(port.Open(pty.path())) << port.LastError().systemMessage;
    EXPECT_EQ(port.DiscardUntilQuiet(100, 300), c.quiet);
    EXPECT_EQ(device.Elapsed(), c.elapsed);
    if (c.quiet) {
      int queued = -1;
      ASSERT_EQ(::ioctl(port.Handle(), FIONREAD, &queued), 0);
      EXPECT_EQ(queued, 0) << "every byte that came was dropped";
    }
  }
  SerialPort closed;
  EXPECT_FALSE(closed.DiscardUntilQuiet(100, 300));
}

TEST(SerialPortWriteLimit, AWriteThatMeetsAFullQueueEndsOneSecondAfterItBegan) {
  // Nobody drains the device side, so the terminal's queues fill up.
  Pty pty;
  ASSERT_TRUE(pty.ok());
  ScriptedDevice device(pty, {});
  SerialPort port(device.Clock());
  ASSERT_TRUE(port.Open(pty.path()));
  const std::vector<std::uint8_t> frame = Pattern(501, 3);
  long taken = 0;
  int transferred = -1;
  int writes = 0;
  while (port.Write(frame.data(), 501, &transferred)) {
    taken += transferred;
    ASSERT_LT(++writes, 10000) << "the queue never filled";
  }
  EXPECT_LT(transferred, 501);
  EXPECT_EQ(port.LastError().cause, Cause::Timeout);
  EXPECT_EQ(port.LastError().bytesMoved, transferred);
  // The only wait was the failing write's, for its whole limit.
  EXPECT_EQ(device.WaitsAhead(), std::vector<milliseconds>{milliseconds(1000)});
  EXPECT_EQ(device.Elapsed(), milliseconds(1000));

  taken += transferred;
  long received = 0;
  for (std::vector<std::uint8_t> part = pty.Drain(100); !part.empty(); part = pty.Drain(100)) {
    received += static_cast<long>(part.size());
  }
  EXPECT_EQ(received, taken) << "every byte reported as taken, and no other, reaches the device";
}

TEST(SerialPortInstances, TwoPortsOnTwoDevicesAtOnceKeepTheirOwnBytesAndErrors) {
  Pty ptyA;
  Pty ptyB;
  ASSERT_TRUE(ptyA.ok());
  ASSERT_TRUE(ptyB.ok());
  SerialPort a;
  SerialPort b;
  ASSERT_TRUE(a.Open(ptyA.path())) << a.LastError().systemMessage;
  ASSERT_TRUE(b.Open(ptyB.path())) << b.LastError().systemMessage;
  EXPECT_NE(a.Handle(), b.Handle());
  EXPECT_EQ(a.DevicePath(), ptyA.path());
  EXPECT_EQ(b.DevicePath(), ptyB.path());

  // Both devices answer, both ports read at the same time.
  const std::vector<std::uint8_t> replyA = Pattern(237, 1);
  const std::vector<std::uint8_t> replyB = Pattern(237, 101);
  ASSERT_TRUE(ptyA.Send(replyA));
  ASSERT_TRUE(ptyB.Send(replyB));
  std::vector<std::uint8_t> gotA(237);
  std::vector<std::uint8_t> gotB(237);
  int movedA = 0;
  int movedB = 0;
  bool okA = false;
  bool okB = false;
  std::thread readerA([&] { okA = a.Read(gotA.data(), 237, &movedA); });
  std::thread readerB([&] { okB = b.Read(gotB.data(), 237, &movedB); });
  readerA.join();
  readerB.join();
  EXPECT_TRUE(okA) << a.LastError().systemMessage;
  EXPECT_TRUE(okB) << b.LastError().systemMessage;
  EXPECT_EQ(gotA, replyA);
  EXPECT_EQ(gotB, replyB);

  // A failure on one port is that port's alone.
  std::vector<std::uint8_t> nothing(237);
  int moved = -1;
  ptyA.CloseMaster();
  EXPECT_FALSE(a.Read(nothing.data(), 237, &moved));
  EXPECT_EQ(a.LastError().cause, Cause::DeviceGone);
  EXPECT_EQ(a.LastError().devicePath, ptyA.path());
  EXPECT_EQ(b.LastError().cause, Cause::None);

  // Closing one leaves the other open and working.
  EXPECT_TRUE(a.Close());
  EXPECT_FALSE(a.IsOpen());
  ASSERT_TRUE(b.IsOpen());
  const std::vector<std::uint8_t> frame = Pattern(501, 7);
  EXPECT_TRUE(b.Write(frame.data(), 501, &moved)) << b.LastError().systemMessage;
  EXPECT_EQ(ptyB.Drain(), frame);
}

TEST(SerialPortInstances, APortThatGoesAwayClosesItsDevice) {
  Pty pty;
  ASSERT_TRUE(pty.ok());
  const int fdsBefore = testing::CountOpenFds();
  {
    SerialPort port;
    ASSERT_TRUE(port.Open(pty.path()));
    EXPECT_EQ(testing::CountOpenFds(), fdsBefore + 1);
  }
  EXPECT_EQ(testing::CountOpenFds(), fdsBefore);
  // Released, not only closed: the lock and the exclusive flag are gone.
  SerialPort again;
  EXPECT_TRUE(again.Open(pty.path())) << again.LastError().systemMessage;
}

}  // namespace
}  // namespace q7r4
