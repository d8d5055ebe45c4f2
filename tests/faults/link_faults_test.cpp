// The serial link when the ground goes: the device hangs up in the middle of
// its reply, and a listed port disappears between discovery and open.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "serial/port_list.h"
#include "serial/serial_link.h"

namespace q7r4 {
namespace {

int OpenFdCount() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)e;
    ++n;
  }
  return n;
}

// A pseudo-terminal whose master side plays the device.
struct Pty {
  int master = -1;
  std::string slave;
  Pty() {
    master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
    slave = ptsname(master);
  }
  ~Pty() { CloseMaster(); }
  void CloseMaster() {
    if (master >= 0) close(master);
    master = -1;
  }
  bool ok() const { return master >= 0 && !slave.empty(); }
};

void MapComOne(SerialLink& link, const std::string& path) {
  PortEntry e;
  e.text = "COM1 (" + std::filesystem::path(path).filename().string() + ")";
  e.number = 1;
  e.devicePath = path;
  link.SetPortMap(PortMap({e}));
}

class LinkFaults : public ::testing::Test {
 protected:
  void TearDown() override {
    link_.ClosePort();
    unsetenv("Q7R4_PORTS");
  }
  SerialLink link_;
};

TEST_F(LinkFaults, DeviceHangsUpMidReplyThenLinkOpensAgain) {
  Pty device;
  ASSERT_TRUE(device.ok());
  MapComOne(link_, device.slave);
  ASSERT_TRUE(link_.OpenPort(1)) << link_.LastPortError().systemMessage;

  // The device takes the request, sends 100 of its 237 bytes and is pulled out.
  std::thread unplug([&] {
    std::vector<unsigned char> part(100, 0x5A);
    ASSERT_EQ(write(device.master, part.data(), part.size()), 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    device.CloseMaster();
  });
  std::vector<unsigned char> reply(237, 0xFF);
  int transferred = 0;
  const auto start = std::chrono::steady_clock::now();
  const bool ok = link_.ReadPort(reply.data(), 237, &transferred);
  const auto took = std::chrono::steady_clock::now() - start;
  unplug.join();

  EXPECT_FALSE(ok);
  EXPECT_EQ(transferred, 100);
  EXPECT_EQ(link_.LastPortError().cause, LinkError::Cause::DeviceGone)
      << link_.LastPortError().systemMessage;
  // A hang-up ends the read; it does not wait out its limit. Generous bound
  // against a hang only.
  EXPECT_LT(took, std::chrono::seconds(5));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(reply[static_cast<std::size_t>(i)], 0x5A);

  // The link recovers: close, and a device plugged in again opens and talks.
  link_.ClosePort();
  EXPECT_EQ(link_.PortHandle(), kInvalidPortHandle);
  Pty again;
  ASSERT_TRUE(again.ok());
  MapComOne(link_, again.slave);
  ASSERT_TRUE(link_.OpenPort(1)) << link_.LastPortError().systemMessage;
  const unsigned char hello[] = {0x03, 'a', 'b'};
  ASSERT_TRUE(link_.WritePort(hello, 3, &transferred));
  unsigned char got[3] = {};
  ASSERT_EQ(read(again.master, got, 3), 3);
  EXPECT_EQ(got[0], 0x03);
}

TEST_F(LinkFaults, ListedPortRemovedBeforeOpenFailsCleanly) {
  Pty device;
  ASSERT_TRUE(device.ok());
  const auto dir =
      std::filesystem::temp_directory_path() / ("q7r4-faults-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const auto link = dir / "ttyQ7R4";
  std::filesystem::create_symlink(device.slave, link);
  setenv("Q7R4_PORTS", link.c_str(), 1);

  const auto discovery = MakeDefaultPortDiscovery();
  const auto entries = EnumComPorts(*discovery);
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ(entries[0].devicePath, link.string());
  link_.SetPortMap(PortMap(entries));  // as the window does with its port list

  std::filesystem::remove(link);  // the adapter is pulled out now
  const int fdsBefore = OpenFdCount();
  EXPECT_FALSE(link_.OpenPort(entries[0].number));
  EXPECT_EQ(link_.LastPortError().cause, LinkError::Cause::NoSuchDevice);
  EXPECT_EQ(link_.LastPortError().devicePath, link.string());
  EXPECT_EQ(link_.PortHandle(), kInvalidPortHandle);
  EXPECT_EQ(OpenFdCount(), fdsBefore);  // nothing left open behind the failure
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace q7r4
