#include "settings/key_provider.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "settings/protected_password.h"
#include "settings/settings_store.h"
#include "support/temp_dir.h"

namespace q7r4 {
namespace {

using test::ReadBytes;
using test::ScopedEnv;
using test::TempDir;
using test::WriteBytes;

mode_t ModeOf(const std::filesystem::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(KeyFileStoreTest, DefaultPathFollowsXdgConfigHomeElseHome) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/x/conf");
    EXPECT_EQ(KeyFileStore::DefaultPath(), "/x/conf/q7r4-config/settings.key");
  }
  ScopedEnv home("HOME", "/home/u");
  for (const char* xdg_value : {static_cast<const char*>(nullptr), "", "relative/conf"}) {
    ScopedEnv xdg("XDG_CONFIG_HOME", xdg_value);
    EXPECT_EQ(KeyFileStore::DefaultPath(), "/home/u/.config/q7r4-config/settings.key");
  }
}

TEST(KeyFileStoreTest, FirstUseCreatesAPrivateKeyThatLaterUsesRead) {
  TempDir dir;
  const auto file = dir.path() / "conf" / "q7r4-config" / "settings.key";
  KeyFileStore store(file);
  EXPECT_EQ(store.Load(), std::nullopt);

  const SecretKey key = store.LoadOrCreate();
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(file.parent_path()), 0700u);
  EXPECT_EQ(ReadBytes(file).size(), SecretKey::kSize);
  EXPECT_EQ(store.Load(), key);
  EXPECT_EQ(KeyFileStore(file).LoadOrCreate(), key);
  EXPECT_NE(key, SecretKey());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                          std::filesystem::directory_iterator()),
            1) << "no temporary file left";
}

TEST(KeyFileStoreTest, DamagedKeyFileIsNeverReplaced) {
  TempDir dir;
  const auto file = dir.path() / "settings.key";
  WriteBytes(file, "short");
  KeyFileStore store(file);
  EXPECT_EQ(store.Load(), std::nullopt);
  EXPECT_THROW(store.LoadOrCreate(), FileError);
  EXPECT_EQ(ReadBytes(file), "short");
}

TEST(KeyFileStoreTest, RacingFirstUsesAllEndWithTheStoredKey) {
  TempDir dir;
  const auto file = dir.path() / "q7r4-config" / "settings.key";
  std::vector<std::optional<SecretKey>> keys(8);
  {
    std::vector<std::thread> threads;
    for (auto& key : keys) threads.emplace_back([&key, &file] { key = KeyFileStore(file).LoadOrCreate(); });
    for (auto& t : threads) t.join();
  }
  const auto stored = KeyFileStore(file).Load();
  ASSERT_TRUE(stored.has_value());
  for (const auto& key : keys) EXPECT_EQ(key, stored);
}

// Without a session bus the keyring answers at once that it is not there, and
// the key file takes over.
class NoSessionBusTest : public testing::Test {
 protected:
  TempDir dir_;
  ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/q7r4-no-bus"};
  ScopedEnv display_{"DISPLAY", nullptr};
  ScopedEnv config_{"XDG_CONFIG_HOME", (dir_.path() / "config").c_str()};
};

TEST_F(NoSessionBusTest, KeyringReportsUnavailableNotATimeout) {
  std::optional<SecretKey> key;
  // A watchdog far above any answer: a TimedOut result would mean the call
  // hung instead of failing over.
  const KeyringKeyStore keyring(std::chrono::seconds(20));
  EXPECT_EQ(keyring.Lookup(key), KeyringResult::Unavailable);
  EXPECT_EQ(keyring.LoadOrCreate(key), KeyringResult::Unavailable);
  EXPECT_FALSE(key.has_value());
}

TEST_F(NoSessionBusTest, DefaultProviderFallsBackToTheKeyFile) {
  const auto key_file = dir_.path() / "config" / "q7r4-config" / "settings.key";
  TempDir work;
  SettingsStore store(MakeDefaultKeyProvider(), work.path());
  FieldTexts f = store.ReadSettingsFile();
  EXPECT_FALSE(std::filesystem::exists(key_file)) << "no key is made before one is needed";
  f.EditPassword = "server pw";
  f.ComboBox1Index = 0;
  store.WriteSettingsFile(f);

  const auto file_key = KeyFileStore(key_file).Load();
  ASSERT_TRUE(file_key.has_value());
  const std::string line = SplitLines(ReadBytes(work.path() / "trovix1.ini")).at(3);
  EXPECT_EQ(OpenProtectedPassword(line, {*file_key}, "EditPassword"), "server pw");

  SettingsStore next_run(MakeDefaultKeyProvider(), work.path());
  EXPECT_EQ(next_run.ReadSettingsFile().EditPassword, "server pw");
}

TEST_F(NoSessionBusTest, KeyringIsNotAskedAgainAfterItFailed) {
  DefaultKeyProvider provider(KeyringKeyStore(std::chrono::seconds(20)),
                              KeyFileStore(dir_.path() / "k" / "settings.key"));
  EXPECT_TRUE(provider.KeyringInUse());
  EXPECT_TRUE(provider.ExistingKeys().empty());
  EXPECT_FALSE(provider.KeyringInUse());
  const SecretKey key = provider.KeyForWriting();
  EXPECT_EQ(provider.ExistingKeys().size(), 1u);
  EXPECT_EQ(provider.ExistingKeys().front(), key);
}

TEST_F(NoSessionBusTest, UnusableKeyFolderIsAFileError) {
  WriteBytes(dir_.path() / "config", "not a folder");
  SettingsStore store(MakeDefaultKeyProvider(), dir_.path());
  FieldTexts f;
  f.EditGPRSP = "pw";
  EXPECT_THROW(store.WriteSettingsFile(f), FileError);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "trovix1.ini"));
}

}  // namespace
}  // namespace q7r4
