// The settings file when the disk, the folder or the key fails under it, and
// when the file itself is damaged: an error is raised, and the file on disk
// and the protected passwords survive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "settings/key_provider.h"
#include "settings/settings_store.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "types/unique_fd.h"

namespace q7r4 {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

SecretKey FixedKey() {
  unsigned char bytes[SecretKey::kSize];
  for (std::size_t i = 0; i < SecretKey::kSize; ++i)
    bytes[i] = static_cast<unsigned char>(3 * i + 11);
  return SecretKey(bytes);
}

FieldTexts SomeFields(const std::string& ip) {
  FieldTexts f;
  f.EditIP = ip;
  f.EditPort = "8080";
  f.EditLogin = "login";
  f.EditPassword = "server secret";
  f.EditAPN = "internet";
  f.EditSerial = "1234";
  f.EditLocal = f.EditGate = "255.255.255.255";
  f.EditId1 = f.EditId2 = f.EditId3 = f.EditId4 = "025100";
  f.EditSid1 = f.EditSid2 = f.EditSid3 = f.EditSid4 = "10100";
  f.EditMAC = "001122334455";
  f.EditDOM = "q7r4.example";
  f.EditDNS1 = "8.8.8.8";
  f.EditDNS2 = "8.8.4.4";
  f.EditGPRSL = "gprs";
  f.EditGPRSP = "gprs secret";
  f.EditDate = "01.06.09";
  f.ComboBox1Index = 0;
  return f;
}

using test::TempDir;

// A small tmpfs of its own, mounted while the test runs. Only root may mount
// (and not in every container); elsewhere the test is skipped.
class TmpfsMount {
 public:
  explicit TmpfsMount(const fs::path& at, const char* options) : at_(at) {
    if (geteuid() != 0) return;
    mounted_ = mount("q7r4-faults", at.c_str(), "tmpfs", 0, options) == 0;
  }
  ~TmpfsMount() {
    if (mounted_) umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  bool Remount(unsigned long flags, const char* options) {
    return mount("q7r4-faults", at_.c_str(), "tmpfs", MS_REMOUNT | flags, options) == 0;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

SettingsStore MakeStore(const fs::path& dir) {
  return SettingsStore(std::make_unique<MemoryKeyProvider>(FixedKey()), dir);
}

TEST(SettingsFaults, DiskFullLeavesOldFileAndRaises) {
  TempDir dir;
  TmpfsMount disk(dir.path(), "size=64k");
  if (!disk.mounted()) GTEST_SKIP() << "needs root and mount(2) to make a small tmpfs";

  SettingsStore store = MakeStore(dir.path());
  store.WriteSettingsFile(SomeFields("1.2.3.4"));
  const std::string before = ReadAll(dir.path() / SettingsStore::kFileName);

  // Fill the disk to the last block.
  {
    std::ofstream filler(dir.path() / "filler", std::ios::binary);
    const std::string chunk(4096, 'x');
    while (filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) &&
           filler.flush()) {
    }
  }
  {
    std::ofstream filler(dir.path() / "filler-bytes", std::ios::binary);
    while (filler.put('x') && filler.flush()) {
    }
  }

  EXPECT_THROW(store.WriteSettingsFile(SomeFields("5.6.7.8")), FileError);
  EXPECT_EQ(ReadAll(dir.path() / SettingsStore::kFileName), before);
  for (const auto& e : fs::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == SettingsStore::kFileName || name.rfind("filler", 0) == 0)
        << "left behind: " << name;
  }
  SettingsStore reader = MakeStore(dir.path());
  EXPECT_EQ(reader.ReadSettingsFile().EditIP, "1.2.3.4");
}

TEST(SettingsFaults, ReadOnlyFolderRaisesAndKeepsFile) {
  TempDir dir;
  TmpfsMount disk(dir.path(), "size=256k");
  if (!disk.mounted()) GTEST_SKIP() << "needs root and mount(2); root ignores mode bits";

  SettingsStore store = MakeStore(dir.path());
  store.WriteSettingsFile(SomeFields("1.2.3.4"));
  const std::string before = ReadAll(dir.path() / SettingsStore::kFileName);
  // A read-only file system stops root as well as anyone.
  ASSERT_TRUE(disk.Remount(MS_RDONLY, "size=256k"));

  try {
    store.WriteSettingsFile(SomeFields("5.6.7.8"));
    ADD_FAILURE() << "a write to a read-only folder was reported as done";
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find(SettingsStore::kFileName), std::string::npos) << e.what();
  }
  EXPECT_THROW(store.WriteTraceFile("#00"), FileError);
  EXPECT_EQ(ReadAll(dir.path() / SettingsStore::kFileName), before);
  EXPECT_EQ(MakeStore(dir.path()).ReadSettingsFile().EditIP, "1.2.3.4");
}

// A key file that no longer holds a key: the protected lines cannot be
// opened, the password fields come up empty, and the lines are written back
// as they were, so the passwords are not lost should the key come back.
class CorruptKeyFile : public ::testing::TestWithParam<std::string> {};

std::string KeyFileCaseName(const ::testing::TestParamInfo<std::string>& p) {
  static const char* const kNames[] = {"Empty", "Short", "Long", "Garbage"};
  return kNames[p.index];
}

TEST_P(CorruptKeyFile, PasswordsEmptyLinesKept) {
  TempDir dir;
  const fs::path keyFile = dir.path() / "keys" / "settings.key";
  // No session keyring: the key file is the only store.
  setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/q7r4-faults-bus", 1);
  auto provider = [&] {
    return std::make_unique<DefaultKeyProvider>(KeyringKeyStore(std::chrono::milliseconds(500)),
                                                KeyFileStore(keyFile));
  };
  {
    SettingsStore store(provider(), dir.path());
    store.WriteSettingsFile(SomeFields("1.2.3.4"));
  }
  const fs::path file = dir.path() / SettingsStore::kFileName;
  SettingsStore probe = MakeStore(dir.path());
  probe.ReadSettingsFile();
  const std::string line3 = probe.List()[SettingsStore::kPasswordLine];
  const std::string line17 = probe.List()[SettingsStore::kGprsPasswordLine];
  ASSERT_EQ(line3.rfind("ENC1:", 0), 0u) << line3;

  ASSERT_TRUE(fs::exists(keyFile));
  WriteAll(keyFile, GetParam());

  SettingsStore store(provider(), dir.path());
  const FieldTexts read = store.ReadSettingsFile();
  EXPECT_EQ(read.EditPassword, "");
  EXPECT_EQ(read.EditGPRSP, "");
  EXPECT_EQ(read.EditIP, "1.2.3.4");

  // Saving with the fields as read keeps both protected lines byte for byte.
  FieldTexts again = read;
  again.ComboBox1Index = 0;
  store.WriteSettingsFile(again);
  SettingsStore check = MakeStore(dir.path());
  check.ReadSettingsFile();
  EXPECT_EQ(check.List()[SettingsStore::kPasswordLine], line3);
  EXPECT_EQ(check.List()[SettingsStore::kGprsPasswordLine], line17);

  // A new password cannot be protected without a key: a clear error, and
  // neither the file nor the broken key file is replaced.
  const std::string before = ReadAll(file);
  again.EditPassword = "new secret";
  EXPECT_THROW(store.WriteSettingsFile(again), FileError);
  EXPECT_EQ(ReadAll(file), before);
  EXPECT_EQ(ReadAll(keyFile), GetParam());
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

INSTANTIATE_TEST_SUITE_P(KeyFiles, CorruptKeyFile,
                         ::testing::Values(std::string(),                       // emptied
                                           std::string(31, '\x01'),             // one byte short
                                           std::string(33, '\x01'),             // one byte long
                                           std::string("not a key at all\n")),  // garbage text
                         KeyFileCaseName);

// Damaged settings files: whatever their shape, exactly 20 lines come out,
// and what the lines hold is what the file holds.
struct DamagedFile {
  const char* name;
  std::string bytes;
  std::string line0;   // expected line 0
  std::string line19;  // expected line 19
};

std::string ManyLines(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "line" + std::to_string(i) + "\r\n";
  return s;
}

// `count` lines of `length` letters each ('a' for the first, 'b' for the
// next ...), each followed by `end`.
std::string LongLines(int count, std::size_t length, const std::string& end) {
  std::string s;
  for (int i = 0; i < count; ++i) s += std::string(length, static_cast<char>('a' + i)) + end;
  return s;
}

class DamagedSettingsFile : public ::testing::TestWithParam<DamagedFile> {};

TEST_P(DamagedSettingsFile, TwentyLinesOut) {
  const DamagedFile& c = GetParam();
  TempDir dir;
  WriteAll(dir.path() / SettingsStore::kFileName, c.bytes);
  SettingsStore store = MakeStore(dir.path());
  const FieldTexts f = store.ReadSettingsFile();
  ASSERT_EQ(store.List().size(), 20u);
  EXPECT_EQ(store.List()[0], c.line0);
  EXPECT_EQ(store.List()[19], c.line19);
  EXPECT_EQ(f.EditIP, c.line0);
  std::size_t held = 0;
  for (const auto& l : store.List()) held += l.size();
  EXPECT_LE(held, c.bytes.size());  // nothing is made up beyond the file
  // The file is left as it was until a write.
  EXPECT_EQ(ReadAll(dir.path() / SettingsStore::kFileName), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedSettingsFile,
    ::testing::Values(
        DamagedFile{"NulInFirstLine", std::string("1.2\0.3.4\r\nrest\r\n", 16), "1.2", ""},
        DamagedFile{"NulAtStart",
                    std::string("\0"
                                "1.2.3.4\r\n",
                                10),
                    "", ""},
        DamagedFile{"TenThousandLines", ManyLines(10000), "line0", "line19"},
        DamagedFile{"OneMegabyteLine", std::string(1 << 20, 'A'), std::string(1 << 20, 'A'), ""},
        DamagedFile{"MegabyteOfBreaks", std::string(1 << 20, '\n'), "", ""},
        // The file is read in pieces of 64 KiB until its 20 lines are in:
        // CR LF ends one line, not two, also where a piece ends between them.
        DamagedFile{"CrLfLinesBeyondOnePiece", LongLines(20, 4000, "\r\n"), std::string(4000, 'a'),
                    std::string(4000, 't')},
        DamagedFile{"CrLfAcrossPieces",
                    std::string(65535, 'A') + "\r\n" + LongLines(19, 4000, "\r\n") + "rest",
                    std::string(65535, 'A'), std::string(4000, 's')}),
    [](const ::testing::TestParamInfo<DamagedFile>& p) { return std::string(p.param.name); });

// Entries in the settings file's place that are no plain file, or are huge.
// Each read runs in a child with a time limit, so that a read that blocks
// fails here instead of stalling the suite, and reports how far the child's
// resident memory grew.
struct HostileEntry {
  const char* name;
  std::function<void(const fs::path& file)> make;
  bool replacedByDefaults;  // the entry counts as unreadable
};

class HostileSettingsEntry : public ::testing::TestWithParam<HostileEntry> {};

TEST_P(HostileSettingsEntry, NeverHangsNorGrowsAndUnreadableMeansDefaults) {
  TempDir dir;
  const fs::path file = dir.path() / SettingsStore::kFileName;
  GetParam().make(file);
  struct stat before {};
  ASSERT_EQ(::lstat(file.c_str(), &before), 0);

  const test::ChildResult child = test::RunInChild(
      [&] {
        const long start = test::PeakResidentKiB();
        SettingsStore store = MakeStore(dir.path());
        const FieldTexts f = store.ReadSettingsFile();
        const long grown = test::PeakResidentKiB() - start;
        std::string out;
        if (grown > 16 * 1024) out += "memory grew by " + std::to_string(grown) + " KiB; ";
        if (store.List().size() != 20) out += "not 20 lines; ";
        const bool defaults =
            store.List() == SettingsStore::DefaultLines() && f.EditAPN == "internet";
        if (defaults != GetParam().replacedByDefaults)
          out += "defaults used: " + std::to_string(defaults);
        return out;
      },
      20);
  ASSERT_TRUE(child.ended) << child.how;
  EXPECT_EQ(child.text, "");

  struct stat after {};
  ASSERT_EQ(::lstat(file.c_str(), &after), 0);
  if (GetParam().replacedByDefaults) {
    // A regular file of the defaults stands in the entry's place: private
    // when it is new, with the old mode when a regular file was replaced.
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(after.st_mode & 07777, S_ISREG(before.st_mode) ? before.st_mode & 07777 : 0600u);
    EXPECT_EQ(ReadAll(file), JoinLines(SettingsStore::DefaultLines()));
  } else {
    EXPECT_EQ(after.st_ino, before.st_ino) << "a readable file is not rewritten at start-up";
    EXPECT_EQ(after.st_size, before.st_size);
  }
  for (const auto& e : fs::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename(), SettingsStore::kFileName) << "left behind";
  }
}

// A file of `size` bytes that begins with `newlines` line feeds; the rest is
// a hole, so that a huge file costs no disk.
void SparseNewlines(const fs::path& file, off_t newlines, off_t size) {
  WriteAll(file, std::string(static_cast<std::size_t>(newlines), '\n'));
  ASSERT_EQ(::truncate(file.c_str(), size), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, HostileSettingsEntry,
    ::testing::Values(
        HostileEntry{"Fifo", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); },
                     true},
        HostileEntry{"SymlinkToDevZero",
                     [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, true},
        HostileEntry{"HundredMegabytesOfNewlines",
                     [](const fs::path& f) { SparseNewlines(f, 4 << 20, 100 << 20); }, false},
        HostileEntry{"TwentyLinesBehindAlmostOneMegabyte",
                     [](const fs::path& f) {
                       WriteAll(f, std::string((1 << 20) - 20, 'A') + std::string(20, '\n') +
                                       std::string(1 << 20, 'B'));
                     },
                     false},
        HostileEntry{"NoLineEndWithinOneMegabyte",
                     [](const fs::path& f) { WriteAll(f, std::string((1 << 20) + 1, 'A')); },
                     true}),
    [](const ::testing::TestParamInfo<HostileEntry>& p) { return std::string(p.param.name); });

// A link in the settings file's place that leads to a terminal is
// unreadable without being opened: opening a serial line raises its modem
// lines, and a terminal that a session leader opens becomes its controlling
// terminal. The master end shows whether the terminal was ever opened: it
// reports a hang-up once the other end has been opened and closed again.
TEST(SettingsFaults, TerminalInTheSettingsFilesPlaceIsNeverOpened) {
  TempDir dir;
  const UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(master.valid()) << std::strerror(errno);
  ASSERT_EQ(::grantpt(master.get()), 0);
  ASSERT_EQ(::unlockpt(master.get()), 0);
  const fs::path file = dir.path() / SettingsStore::kFileName;
  fs::create_symlink(::ptsname(master.get()), file);

  const test::ChildResult child = test::RunInChild(
      [&] {
        // A session leader without a terminal, as a program started from a
        // desktop launcher can be.
        if (::setsid() < 0) return std::string("setsid: ") + std::strerror(errno);
        SettingsStore store = MakeStore(dir.path());
        store.ReadSettingsFile();
        std::string out;
        if (store.List() != SettingsStore::DefaultLines()) out += "the defaults were not used; ";
        const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (tty >= 0) {
          ::close(tty);
          out += "the terminal became the controlling terminal; ";
        }
        return out;
      },
      20);
  ASSERT_TRUE(child.ended) << child.how;
  EXPECT_EQ(child.text, "");
  pollfd p{master.get(), POLLIN, 0};
  ASSERT_GE(::poll(&p, 1, 0), 0);
  EXPECT_EQ(p.revents & POLLHUP, 0) << "the terminal was opened";
}

// A settings file the user may not write is not replaced behind the user's
// back: the save fails with the system's reason and the file stays. Root
// may write any file, so the test runs as an ordinary user.
TEST(SettingsFaults, ReadOnlySettingsFileIsNotReplaced) {
  const test::ChildResult child = test::RunInChild(
      [] {
        std::string tmpl = "/tmp/q7r4-readonly-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) return std::string("S");
        const fs::path dir = tmpl;
        const fs::path file = dir / SettingsStore::kFileName;
        const std::string old = "old\r\n";
        WriteAll(file, old);
        ::chmod(file.c_str(), 0444);
        std::string out;
        try {
          MakeStore(dir).WriteSettingsFile(SomeFields("5.6.7.8"));
          out = "the save did not fail; ";
        } catch (const FileError& e) {
          const std::string expected =
              std::string("Cannot create file \"trovix1.ini\". ") + std::strerror(EACCES);
          if (e.what() != expected) out += std::string("message: ") + e.what() + "; ";
        }
        if (ReadAll(file) != old) out += "the file changed; ";
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0 || (st.st_mode & 07777) != 0444) out += "mode changed; ";
        std::error_code ec;
        if (std::distance(fs::directory_iterator(dir), fs::directory_iterator()) != 1)
          out += "files left behind; ";
        fs::remove_all(dir, ec);
        return out;
      },
      20, test::RunAs::Unprivileged);
  if (!child.skip.empty()) GTEST_SKIP() << child.skip;
  ASSERT_TRUE(child.ended) << child.how;
  if (child.text == "S") GTEST_SKIP() << "no folder of its own under /tmp for the user";
  EXPECT_EQ(child.text, "");
}

}  // namespace
}  // namespace q7r4
