/*
 * Tests how the key that protects passwords is found, created and refused. KeyFileStore keeps the
 * key in a file under XDG_CONFIG_HOME or HOME, creates it 0600 in a 0700 folder, and refuses key
 * files that others could read or change. KeyringKeyStore asks the Secret Service instead.
 * DefaultKeyProvider tries the keyring first and uses the key file once the keyring is
 * unavailable. SettingsStore takes such a provider to protect the passwords it writes, and a later
 * store with a new provider reads them back.
 */
#include "settings/key_provider.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "settings/protected_password.h"
#include "settings/settings_store.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace q7r4 {
namespace {

using test::ReadBytes;
using test::ScopedEnv;
using test::TempDir;
using test::WriteBytes;

// st starts zeroed, so a failed stat is reported and 0 is returned. EXPECT is used rather than
// ASSERT because the function returns a value.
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
  // A null value, an empty value and a relative path are each ignored in favour of HOME/.config.
  for (const char* xdg_value : {static_cast<const char*>(nullptr), "", "relative/conf"}) {
    ScopedEnv xdg("XDG_CONFIG_HOME", xdg_value);
    EXPECT_EQ(KeyFileStore::DefaultPath(), "/home/u/.config/q7r4-config/settings.key");
  }
}

TEST(KeyFileStoreTest, FirstUseCreatesAPrivateKeyThatLaterUsesRead) {
  TempDir dir;
  // Neither folder exists yet; LoadOrCreate must create both of them.
  const auto file = dir.path() / "conf" / "q7r4-config" / "settings.key";
  KeyFileStore store(file);
  EXPECT_EQ(store.Load(), std::nullopt);

  const SecretKey key = store.LoadOrCreate();
  EXPECT_EQ(ModeOf(file), 0600u);
  EXPECT_EQ(ModeOf(file.parent_path()), 0700u);
  // The file holds the raw key bytes, exactly kSize of them.
  EXPECT_EQ(ReadBytes(file).size(), SecretKey::kSize);
  EXPECT_EQ(store.Load(), key);
  // A second store object reads the same file and gets the same key instead of making a new one.
  EXPECT_EQ(KeyFileStore(file).LoadOrCreate(), key);
  EXPECT_NE(key, SecretKey());
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()),
                          std::filesystem::directory_iterator()),
            1)
      << "no temporary file left";
}

TEST(KeyFileStoreTest, DamagedKeyFileIsNeverReplaced) {
  TempDir dir;
  const auto file = dir.path() / "settings.key";
  // The content has the wrong length, so it is no key. LoadOrCreate must throw rather than
  // overwrite the file.
  WriteBytes(file, "short");
  KeyFileStore store(file);
  EXPECT_EQ(store.Load(), std::nullopt);
  EXPECT_THROW(store.LoadOrCreate(), FileError);
  EXPECT_EQ(ReadBytes(file), "short");
}

TEST(KeyFileStoreTest, RacingFirstUsesAllEndWithTheStoredKey) {
  TempDir dir;
  const auto file = dir.path() / "q7r4-config" / "settings.key";
  // Sized before any thread starts, so the references captured below stay valid.
  std::vector<std::optional<SecretKey>> keys(8);
  {
    std::vector<std::thread> threads;
    for (auto& key : keys)
      threads.emplace_back([&key, &file] { key = KeyFileStore(file).LoadOrCreate(); });
    for (auto& t : threads) t.join();
  }
  const auto stored = KeyFileStore(file).Load();
  ASSERT_TRUE(stored.has_value());
  for (const auto& key : keys) EXPECT_EQ(key, stored);
}

// Key files that must not be trusted, as OpenSSH refuses a private key: the
// key is not used, LoadOrCreate names the file and the fix, and the file is
// left as it is. Each case runs in a child with a time limit, so that a key
// file that blocks (a FIFO) fails its row instead of stalling the suite.
struct TrustCase {
  // Used as the parameter name in the test name.
  const char* name;
  // Turns the trusted key file `file` (in its 0700 folder) into the case.
  std::function<void(const std::filesystem::path& file)> make;
  const char* reason;  // part of the message; empty: the key is trusted
};

class KeyFileTrust : public testing::TestWithParam<TrustCase> {};

TEST_P(KeyFileTrust, UntrustedKeyFileIsRefusedWithTheFix) {
  TempDir dir;
  const auto file = dir.path() / "q7r4-config" / "settings.key";
  // Creates a trusted key first, so each case starts from a valid file in a 0700 folder.
  const SecretKey key = KeyFileStore(file).LoadOrCreate();
  GetParam().make(file);
  struct stat before {};
  ASSERT_EQ(::lstat(file.c_str(), &before), 0);

  // The child reports "loaded|" or "refused|" from Load and then the LoadOrCreate result or its
  // error text. The 20 is the time limit after which the child is cut off, as with a FIFO that
  // blocks.
  const test::ChildResult child = test::RunInChild(
      [&] {
        KeyFileStore store(file);
        std::string out = store.Load() ? "loaded|" : "refused|";
        try {
          out += store.LoadOrCreate() == key ? "the key" : "another key";
        } catch (const FileError& e) {
          out += e.what();
        }
        return out;
      },
      20);
  // ended is false when the child did not finish normally; `how` says why.
  ASSERT_TRUE(child.ended) << child.how;
  const std::string reason = GetParam().reason;
  if (reason.empty()) {
    EXPECT_EQ(child.text, "loaded|the key");
  } else {
    // rfind with position 0 only matches at the start, so this checks that the message begins with
    // the quoted file path.
    EXPECT_EQ(child.text.rfind("refused|Cannot use key file \"" + file.string() + "\". ", 0), 0u)
        << child.text;
    EXPECT_NE(child.text.find(reason), std::string::npos) << child.text;
  }
  struct stat after {};
  ASSERT_EQ(::lstat(file.c_str(), &after), 0);
  // Same inode and mode: the refused file was neither replaced nor chmodded.
  EXPECT_EQ(after.st_ino, before.st_ino) << "the key file was replaced";
  EXPECT_EQ(after.st_mode, before.st_mode);
}

void Chmod(const std::filesystem::path& path, mode_t mode) {
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// Moves the key's folder into `shared` (created with `sharedMode`) and puts a
// symbolic link to it in its place: the key is reached as before.
void LinkFolderInto(const std::filesystem::path& file, const std::string& shared,
                    mode_t sharedMode) {
  // With file D/q7r4-config/settings.key and shared "shared", the key folder moves to
  // D/shared/keys and D/q7r4-config becomes a link to it, so the key's real folder lies inside
  // D/shared with mode sharedMode.
  const auto folder = file.parent_path();
  const auto real = folder.parent_path() / shared;
  std::filesystem::create_directory(real);
  Chmod(real, sharedMode);
  std::filesystem::rename(folder, real / "keys");
  std::filesystem::create_directory_symlink(real / "keys", folder);
}

// Moves the key aside and puts a symbolic link to `target` in its place.
void LinkTo(const std::filesystem::path& file, const std::filesystem::path& target) {
  // The key bytes stay in real.key, so the case where the link points at the key itself still has
  // a valid key behind the link.
  std::filesystem::rename(file, file.parent_path() / "real.key");
  std::filesystem::create_symlink(target, file);
}

INSTANTIATE_TEST_SUITE_P(
    Files, KeyFileTrust,
    testing::Values(
        TrustCase{"Private", [](const auto&) {}, ""},
        TrustCase{"GroupReadable", [](const auto& f) { Chmod(f, 0640); },
                  "(mode 0640); fix with: chmod 600"},
        TrustCase{"WorldWritable", [](const auto& f) { Chmod(f, 0602); },
                  "(mode 0602); fix with: chmod 600"},
        TrustCase{"SymlinkToTheKey", [](const auto& f) { LinkTo(f, f.parent_path() / "real.key"); },
                  "It is a symbolic link"},
        TrustCase{"SymlinkToDevZero", [](const auto& f) { LinkTo(f, "/dev/zero"); },
                  "It is a symbolic link"},
        TrustCase{"Fifo",
                  [](const auto& f) {
                    // The FIFO takes the place of the key file with the same 0600 mode.
                    std::filesystem::remove(f);
                    ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0);
                  },
                  "It does not hold a key"},
        TrustCase{"FolderWritableByOthers", [](const auto& f) { Chmod(f.parent_path(), 0777); },
                  "fix with: chmod go-w"},
        TrustCase{"FolderWritableByGroup", [](const auto& f) { Chmod(f.parent_path(), 0770); },
                  "fix with: chmod go-w"},
        TrustCase{"StickyFolderWritableByAll", [](const auto& f) { Chmod(f.parent_path(), 01777); },
                  ""},
        // Where the folder really lies counts, not the path that leads there.
        TrustCase{"FolderLinkedIntoAFolderOthersMayChange",
                  [](const auto& f) { LinkFolderInto(f, "shared", 0777); },
                  "shared\" (mode 0777); fix with: chmod go-w"},
        TrustCase{"FolderLinkedIntoAPrivateFolder",
                  [](const auto& f) { LinkFolderInto(f, "private", 0700); }, ""}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(KeyFileTrustTest, KeyFileOfAnotherUserIsRefused) {
  // Root reads any file, so it is the owner check that must refuse here, not the permission bits.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr) GTEST_SKIP() << "no user nobody here";
  TempDir dir;
  const auto file = dir.path() / "settings.key";
  KeyFileStore(file).LoadOrCreate();
  // A gid of -1 leaves the file's group unchanged.
  ASSERT_EQ(::chown(file.c_str(), nobody->pw_uid, static_cast<gid_t>(-1)), 0);
  EXPECT_EQ(KeyFileStore(file).Load(), std::nullopt);
  try {
    KeyFileStore(file).LoadOrCreate();
    FAIL() << "a key file of another user was used";
  } catch (const FileError& e) {
    EXPECT_NE(std::string(e.what()).find("It belongs to another user (user id " +
                                         std::to_string(nobody->pw_uid) + ")"),
              std::string::npos)
        << e.what();
  }
}

TEST(KeyFileTrustTest, NewKeyIsNotWrittenThroughALinkInItsPlace) {
  TempDir dir;
  const auto file = dir.path() / "q7r4-config" / "settings.key";
  std::filesystem::create_directories(file.parent_path());
  const auto planted = dir.path() / "planted.key";
  // A dangling link where the key belongs. The key must not be written to `planted`, and the link
  // stays as it is.
  std::filesystem::create_symlink(planted, file);
  EXPECT_THROW(KeyFileStore(file).LoadOrCreate(), FileError);
  EXPECT_FALSE(std::filesystem::exists(planted)) << "the key was written where the link points";
  EXPECT_TRUE(std::filesystem::is_symlink(file));
}

// Without a session bus the keyring answers at once that it is not there, and
// the key file takes over.
class NoSessionBusTest : public testing::Test {
 protected:
  TempDir dir_;
  // The bus address names a socket that does not exist, so the keyring cannot be reached.
  ScopedEnv bus_{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/q7r4-no-bus"};
  ScopedEnv display_{"DISPLAY", nullptr};
  // dir_ is declared first, so its path exists when this member is built; key files go below this
  // folder.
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
  // Reading settings alone must not create a key file.
  EXPECT_FALSE(std::filesystem::exists(key_file)) << "no key is made before one is needed";
  f.EditPassword = "server pw";
  f.ComboBox1Index = 0;
  store.WriteSettingsFile(f);

  const auto file_key = KeyFileStore(key_file).Load();
  ASSERT_TRUE(file_key.has_value());
  // Line index 3 holds the protected EditPassword.
  const std::string line = SplitLines(ReadBytes(work.path() / "trovix1.ini")).at(3);
  EXPECT_EQ(OpenProtectedPassword(line, {*file_key}, "EditPassword"), "server pw");

  SettingsStore next_run(MakeDefaultKeyProvider(), work.path());
  EXPECT_EQ(next_run.ReadSettingsFile().EditPassword, "server pw");
}

TEST_F(NoSessionBusTest, KeyringIsNotAskedAgainAfterItFailed) {
  DefaultKeyProvider provider(KeyringKeyStore(std::chrono::seconds(20)),
                              KeyFileStore(dir_.path() / "k" / "settings.key"));
  // Before the first use the keyring is still expected to be in use.
  EXPECT_TRUE(provider.KeyringInUse());
  EXPECT_TRUE(provider.ExistingKeys().empty());
  // The failed lookup inside ExistingKeys switched the provider to the key file for good.
  EXPECT_FALSE(provider.KeyringInUse());
  // Creates the file key, which ExistingKeys then lists as its only entry.
  const SecretKey key = provider.KeyForWriting();
  EXPECT_EQ(provider.ExistingKeys().size(), 1u);
  EXPECT_EQ(provider.ExistingKeys().front(), key);
}

TEST_F(NoSessionBusTest, UnusableKeyFolderIsAFileError) {
  // `config` is a regular file, so the key folder under it cannot be made.
  WriteBytes(dir_.path() / "config", "not a folder");
  SettingsStore store(MakeDefaultKeyProvider(), dir_.path());
  FieldTexts f;
  f.EditGPRSP = "pw";
  // A GPRS password needs a key, and getting the key fails before trovix1.ini is written, so the
  // file never appears.
  EXPECT_THROW(store.WriteSettingsFile(f), FileError);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "trovix1.ini"));
}

}  // namespace
}  // namespace q7r4
