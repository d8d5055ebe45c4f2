// Runs against a real Secret Service: run_keyring_test.sh starts a private
// session bus with an unlocked gnome-keyring-daemon in a temporary HOME and
// sets Q7R4_KEYRING_SESSION. Outside it these tests skip, so that nothing ever
// touches the keyring of the user who runs the tests.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>

#include "settings/key_provider.h"
#include "settings/protected_password.h"
#include "settings/settings_store.h"
#include "support/temp_dir.h"

namespace q7r4 {
namespace {

using test::ReadBytes;
using test::TempDir;

class KeyringTest : public testing::Test {
 protected:
  // Skipping without the marker variable keeps these tests away from any user's real keyring.
  void SetUp() override {
    if (std::getenv("Q7R4_KEYRING_SESSION") == nullptr)
      GTEST_SKIP() << "needs the private keyring session of run_keyring_test.sh";
    // Clearing first means each test starts with no key item stored.
    ASSERT_EQ(KeyringKeyStore().Clear(), KeyringResult::Ok);
  }
};

// The item as any Secret Service client sees it, looked up without our code.
std::string StoredSecret() {
  // The attribute list ends with an entry whose name is null. The item is looked up by its
  // "purpose" attribute.
  static const SecretSchema schema = {
      "q7r4-config.SettingsKey",
      SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  GError* error = nullptr;
  gchar* secret = secret_password_lookup_sync(&schema, nullptr, &error, "purpose",
                                              "settings-master-key", nullptr);
  // A lookup error becomes a test failure, but the function still returns, with "" as its text.
  if (error != nullptr) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
  }
  std::string text = secret != nullptr ? secret : "";
  // The secret is released with the libsecret call that matches its allocation, after it has been
  // copied into `text`.
  if (secret != nullptr) secret_password_free(secret);
  return text;
}

TEST_F(KeyringTest, StoresTheKeyInTheKeyring) {
  const KeyringKeyStore keyring;
  std::optional<SecretKey> key;
  EXPECT_EQ(keyring.Lookup(key), KeyringResult::NotFound);
  // An empty result means no item exists after the NotFound lookup.
  EXPECT_EQ(StoredSecret(), "");

  ASSERT_EQ(keyring.LoadOrCreate(key), KeyringResult::Ok);
  const std::string stored = StoredSecret();
  // The keyring holds the key as text of 2 * kSize characters, not as raw bytes.
  EXPECT_EQ(stored.size(), 2 * SecretKey::kSize);

  std::optional<SecretKey> again;
  // A new KeyringKeyStore gets the same key back, and the stored item stays unchanged.
  ASSERT_EQ(KeyringKeyStore().LoadOrCreate(again), KeyringResult::Ok);
  EXPECT_EQ(again, key);
  EXPECT_EQ(StoredSecret(), stored);
}

TEST_F(KeyringTest, PasswordWrittenUnderTheKeyringReadsBack) {
  TempDir work;
  const auto key_file = KeyFileStore::DefaultPath();
  {
    // The raw pointer is kept before ownership moves to the store, and it is used only inside this
    // scope, while the store still lives.
    DefaultKeyProvider* provider = nullptr;
    auto keys = std::make_unique<DefaultKeyProvider>(KeyringKeyStore(), KeyFileStore(key_file));
    provider = keys.get();
    SettingsStore store(std::move(keys), work.path());
    FieldTexts f = store.ReadSettingsFile();
    f.EditPassword = "server pw";
    f.EditGPRSP = "gprs pw";
    f.ComboBox1Index = 0;
    store.WriteSettingsFile(f);
    EXPECT_TRUE(provider->KeyringInUse());
  }
  // The key file path comes from the environment set by the test script; its absence shows that
  // the key came from the keyring.
  EXPECT_FALSE(std::filesystem::exists(key_file)) << "the keyring was used, not the key file";

  std::optional<SecretKey> key;
  ASSERT_EQ(KeyringKeyStore().Lookup(key), KeyringResult::Ok);
  const SettingsList lines = SplitLines(ReadBytes(work.path() / "trovix1.ini"));
  // Line index 3 holds the protected EditPassword, which opens with the key looked up straight
  // from the keyring.
  EXPECT_EQ(OpenProtectedPassword(lines.at(3), {*key}, "EditPassword"), "server pw");

  SettingsStore next_run(MakeDefaultKeyProvider(), work.path());
  const FieldTexts back = next_run.ReadSettingsFile();
  EXPECT_EQ(back.EditPassword, "server pw");
  EXPECT_EQ(back.EditGPRSP, "gprs pw");
}

}  // namespace
}  // namespace q7r4
