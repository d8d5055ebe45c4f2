// The settings file when the disk, the folder or the key fails under it, and
// when the file itself is damaged: an error is raised, and the file on disk
// and the protected passwords survive.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "settings/key_provider.h"
#include "settings/settings_store.h"
#include "support/temp_dir.h"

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
  for (std::size_t i = 0; i < SecretKey::kSize; ++i) bytes[i] = static_cast<unsigned char>(3 * i + 11);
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
    while (filler.write(chunk.data(), static_cast<std::streamsize>(chunk.size())) && filler.flush()) {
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
        DamagedFile{"NulAtStart", std::string("\0" "1.2.3.4\r\n", 10), "", ""},
        DamagedFile{"TenThousandLines", ManyLines(10000), "line0", "line19"},
        DamagedFile{"OneMegabyteLine", std::string(1 << 20, 'A'), std::string(1 << 20, 'A'), ""},
        DamagedFile{"MegabyteOfBreaks", std::string(1 << 20, '\n'), "", ""}),
    [](const ::testing::TestParamInfo<DamagedFile>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace q7r4
