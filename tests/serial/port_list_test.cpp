// Port discovery: the Q7R4_PORTS list, numbering, the sorted port list and
// the port map built from it.

#include "serial/port_list.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "serial/port_map.h"
#include "serial/port_sources.h"

namespace q7r4 {
namespace {

// Gathers each entry's display text in list order, so a whole list can be checked with one
// EXPECT_EQ.
std::vector<std::string> Texts(const std::vector<PortEntry>& entries) {
  std::vector<std::string> texts;
  for (const PortEntry& e : entries) texts.push_back(e.text);
  return texts;
}

// Returns the same given entries on every call, so a test can hand EnumComPorts texts and numbers
// that no real discovery would produce.
class FixedDiscovery : public PortDiscovery {
 public:
  explicit FixedDiscovery(std::vector<PortEntry> entries) : entries_(std::move(entries)) {}
  std::vector<PortEntry> Ports() override { return entries_; }

 private:
  std::vector<PortEntry> entries_;
};

class PortListTest : public ::testing::Test {
 protected:
  // Unsets Q7R4_PORTS after each test so one test's value cannot decide the default discovery in
  // the next.
  void TearDown() override { unsetenv("Q7R4_PORTS"); }
};

TEST_F(PortListTest, ListedPathsKeepTheirOrderAndShowTheirDeviceName) {
  // Entries are separated by colons; the empty field between the double colon and the trailing
  // colon add no entry, so this string yields three ports numbered 1 to 3 in the given order.
  ListedPortDiscovery listed("/dev/ttyUSB1:/tmp/sim/pty3::/dev/pts/4:");
  const std::vector<PortEntry> ports = listed.Ports();
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(Texts(ports),
            (std::vector<std::string>{"COM1 (ttyUSB1)", "COM2 (pty3)", "COM3 (pts/4)"}));
  EXPECT_EQ(ports[0].devicePath, "/dev/ttyUSB1");
  EXPECT_EQ(ports[2].devicePath, "/dev/pts/4");
  EXPECT_EQ(ports[1].number, 2);
}

TEST_F(PortListTest, EnvironmentOverrideDecidesTheDefaultDiscovery) {
  struct Case {
    const char* value;
    std::vector<std::string> texts;
  };
  const Case cases[] = {
      {"/dev/pts/7:/dev/ttyACM0", {"COM1 (pts/7)", "COM2 (ttyACM0)"}},
      {"", {}},  // set but empty: no ports, and none of the system's
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // Overwrite flag 1 replaces the previous case's value rather than keeping it.
    setenv("Q7R4_PORTS", c.value, 1);
    EXPECT_EQ(Texts(MakeDefaultPortDiscovery()->Ports()), c.texts);
  }
}

TEST_F(PortListTest, TenPortsSortAsTextAndKeepTheirNumbersForOpenPort) {
  std::string paths;
  // Builds "/dev/dev1:" through "/dev/dev10:"; the trailing colon adds no port.
  for (int i = 1; i <= 10; ++i) paths += "/dev/dev" + std::to_string(i) + ":";
  ListedPortDiscovery listed(paths);
  // Sorting by text puts COM10 second: at the fifth character, the space in "COM1 (" (0x20) is
  // less than the '0' in "COM10" (0x30), and '1' is less than '2'.
  const std::vector<PortEntry> list = EnumComPorts(listed);
  EXPECT_EQ(Texts(list),
            (std::vector<std::string>{"COM1 (dev1)", "COM10 (dev10)", "COM2 (dev2)", "COM3 (dev3)",
                                      "COM4 (dev4)", "COM5 (dev5)", "COM6 (dev6)", "COM7 (dev7)",
                                      "COM8 (dev8)", "COM9 (dev9)"}));
  // The second entry of the list is COM10; COM2 still opens the second path.
  const PortMap map(list);
  // PathFor looks a port up by its number, not its list position; 0 and 11 fall outside 1..10 and
  // give nullopt.
  EXPECT_EQ(map.PathFor(2), "/dev/dev2");
  EXPECT_EQ(map.PathFor(10), "/dev/dev10");
  EXPECT_EQ(map.PathFor(11), std::nullopt);
  EXPECT_EQ(map.PathFor(0), std::nullopt);
}

TEST_F(PortListTest, PortListSortIgnoresLetterCase) {
  auto entry = [](std::string text, int number) {
    PortEntry e;
    e.text = std::move(text);
    e.number = number;
    e.devicePath = "/dev/x" + std::to_string(number);
    return e;
  };
  FixedDiscovery fixed(
      {entry("com3 (b)", 3), entry("COM2 (a)", 2), entry("Com10 (c)", 10), entry("cOM1 (d)", 1)});
  // Compared without case, the texts read com1, com10, com2, com3; plain byte order would instead
  // put "COM2 (a)" first, since 'C' sorts before 'c'.
  EXPECT_EQ(Texts(EnumComPorts(fixed)),
            (std::vector<std::string>{"cOM1 (d)", "Com10 (c)", "COM2 (a)", "com3 (b)"}));
}

TEST_F(PortListTest, SystemPortsAreNumberedInNaturalOrderOfDeviceName) {
  std::vector<PortEntry> entries(4);
  entries[0].devicePath = "/dev/ttyUSB10";
  entries[1].devicePath = "/dev/ttyS1";
  entries[2].devicePath = "/dev/ttyUSB2";
  entries[3].devicePath = "/dev/ttyACM0";
  // Digit runs compare by value, so ttyUSB2 comes before ttyUSB10, and letters put ttyACM0 before
  // ttyS1 before ttyUSB; numbering then runs from 1 in that order.
  NumberPorts(entries);
  EXPECT_EQ(Texts(entries), (std::vector<std::string>{"COM1 (ttyACM0)", "COM2 (ttyS1)",
                                                      "COM3 (ttyUSB2)", "COM4 (ttyUSB10)"}));
  EXPECT_EQ(entries[3].number, 4);
}

TEST_F(PortListTest, SystemListIsNumberedAndFreeOfPlaceholders) {
  // Whatever ports this machine has (often none): each is numbered in turn,
  // reads "COM<n> (<name>)" and is no placeholder UART.
  unsetenv("Q7R4_PORTS");
  const std::vector<PortEntry> ports = MakeDefaultPortDiscovery()->Ports();
  auto name = [&](std::size_t i) {
    // Takes the part after the last slash; for a path with no slash, rfind gives npos, npos + 1
    // wraps to 0, and the whole path is kept.
    return ports[i].devicePath.substr(ports[i].devicePath.rfind('/') + 1);
  };
  for (std::size_t i = 0; i < ports.size(); ++i) {
    SCOPED_TRACE(ports[i].devicePath);
    EXPECT_EQ(ports[i].number, static_cast<int>(i + 1));
    EXPECT_EQ(ports[i].text, PortEntryText(ports[i].number, ports[i].devicePath));
    EXPECT_FALSE(IsPlaceholderUart(name(i)));
    if (i > 0) {
      // Each name must not be NaturalLess than the one before it, which means the list is in
      // natural order.
      EXPECT_FALSE(NaturalLess(name(i), name(i - 1)));
    }
  }
}

TEST(NaturalLessTest, DigitRunsCompareByValue) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  };
  const Case cases[] = {
      {"ttyS2", "ttyS10", true},
      {"ttyS10", "ttyS2", false},
      {"ttyACM0", "ttyS0", true},
      {"ttyS0", "ttyS0", false},
      {"ttyUSB9", "ttyUSB10", true},
      {"ttyS", "ttyS0", true},
      {"ttyUSB01", "ttyUSB1", true},  // equal values: byte order keeps it strict
      {"ttyUSB1", "ttyUSB01", false},
      {"tty99999999999999999999", "tty100000000000000000000", true},  // beyond 64 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " < " + c.b);
    EXPECT_EQ(NaturalLess(c.a, c.b), c.less);
  }
}

TEST(PlaceholderUartTest, OnlyTtySWithTypeZeroIsDropped) {
  // mkdtemp rewrites the XXXXXX in place; the directory is passed to IsPlaceholderUart as its
  // root, so the check reads the type files made here.
  char dir[] = "/tmp/q7r4-sys-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  auto make = [&](const std::string& name, const char* type) {
    const std::string d = std::string(dir) + "/" + name;
    mkdir(d.c_str(), 0700);
    // A null type leaves the directory without a type file, as for ttyS7.
    if (type != nullptr) std::ofstream(d + "/type") << type << "\n";
  };
  make("ttyS0", "0");
  make("ttyS1", "4");
  make("ttyUSB0", "0");
  make("ttyS7", nullptr);
  struct Case {
    const char* name;
    bool placeholder;
  };
  // Only ttyS0 is dropped, since it has both a ttyS name and type 0; ttyUSB0 has type 0 but
  // another name, ttyS7 has no type file, and ttyS9 has no directory at all.
  const Case cases[] = {
      {"ttyS0", true}, {"ttyS1", false}, {"ttyUSB0", false}, {"ttyS7", false}, {"ttyS9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsPlaceholderUart(c.name, dir), c.placeholder);
  }
  // Removes the temporary tree through the shell and expects its exit status to be 0.
  EXPECT_EQ(system((std::string("rm -rf ") + dir).c_str()), 0);
}

}  // namespace
}  // namespace q7r4
