#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "settings/secret_key.h"

namespace q7r4 {

// Where the per-user master keys for the protected password lines come from.
class KeyProvider {
 public:
  virtual ~KeyProvider();
  // The keys at hand for opening protected lines. Creates nothing.
  virtual std::vector<SecretKey> ExistingKeys() = 0;
  // The key that protects new values; created and stored on first use.
  // Throws FileError when no key can be had.
  virtual SecretKey KeyForWriting() = 0;
};

// A fixed key held in memory (tests, and callers that bring their own key).
class MemoryKeyProvider : public KeyProvider {
 public:
  explicit MemoryKeyProvider(const SecretKey& key) : key_(key) {}
  std::vector<SecretKey> ExistingKeys() override { return {key_}; }
  SecretKey KeyForWriting() override { return key_; }

 private:
  SecretKey key_;
};

// The master key in a file of its own: 32 raw bytes, mode 0600, in a 0700
// folder.
class KeyFileStore {
 public:
  explicit KeyFileStore(std::filesystem::path file) : file_(std::move(file)) {}

  // $XDG_CONFIG_HOME/q7r4-config/settings.key, where XDG_CONFIG_HOME
  // defaults to ~/.config.
  static std::filesystem::path DefaultPath();

  const std::filesystem::path& Path() const { return file_; }

  // What the key file holds, or why it is refused.
  struct Checked {
    std::optional<SecretKey> key;  // the key, when the file is there and trusted
    std::string problem;           // else why not, naming the file and the fix; empty: no file
  };
  // Reads the key file as OpenSSH reads a private key: it must be a regular
  // file of exactly one key, reached without a symbolic link, owned by the
  // user, readable and writable by no one else, in folders that no other user
  // may change. A FIFO or device in its place cannot stall the read.
  Checked Check() const;
  // The stored key; nothing when the file is missing or refused.
  std::optional<SecretKey> Load() const;
  // The stored key, or a new one stored now (folder 0700, file 0600, created
  // exclusively without following links). Two processes that race here end
  // with the same key: only one of them publishes its file, and both read
  // the file back. Throws FileError, naming the file and the fix, when a key
  // file is there but refused; such a file is never replaced.
  SecretKey LoadOrCreate() const;

 private:
  std::filesystem::path file_;
};

// The session bus address that names no bus: the D-Bus libraries fail to
// connect to it instead of starting a bus of their own.
inline constexpr const char* kNoBus = "disabled:";

// Whether this session has a bus: DBUS_SESSION_BUS_ADDRESS names one (other
// than kNoBus), or $XDG_RUNTIME_DIR/bus is a socket.
bool SessionBusPresent();

// Without a session bus, sets DBUS_SESSION_BUS_ADDRESS to kNoBus for this
// process, so that neither the keyring library nor Qt launches a bus (and
// the daemons that come with it) that outlives the program. Call it first
// thing in main, before any thread starts.
void PreventBusAutolaunch();

// What a call to the user's session keyring came to.
enum class KeyringResult {
  Ok,           // the key is at hand
  NotFound,     // the keyring answered and holds no key
  Unavailable,  // no session bus or no keyring service, or it refused
  TimedOut,     // no answer within the watchdog time (e.g. waiting for a prompt)
};

// The master key in the Secret Service keyring, through libsecret. Every call
// is bounded by a watchdog that cancels it after `watchdog`, so a keyring
// that waits for a prompt cannot freeze the caller. Without a session bus,
// or when the bus has no Secret Service running or to start (asked within
// 250 ms), every call is Unavailable at once.
class KeyringKeyStore {
 public:
  explicit KeyringKeyStore(std::chrono::milliseconds watchdog = std::chrono::seconds(3))
      : watchdog_(watchdog) {}

  KeyringResult Lookup(std::optional<SecretKey>& key) const;
  // Looks the key up; stores a new one when there is none and looks it up
  // again, so that of two racing starts the one stored last is used by both.
  KeyringResult LoadOrCreate(std::optional<SecretKey>& key) const;
  // Removes the stored key (tests, and starting over).
  KeyringResult Clear() const;

 private:
  std::chrono::milliseconds watchdog_;
};

// The keyring when a session keyring answers, otherwise the key file. Once
// the keyring has failed or timed out it is not asked again in this run.
// Protected lines name their key, so values written under either open as
// long as that key is at hand.
class DefaultKeyProvider : public KeyProvider {
 public:
  DefaultKeyProvider(KeyringKeyStore keyring, KeyFileStore file)
      : keyring_(keyring), file_(std::move(file)) {}

  std::vector<SecretKey> ExistingKeys() override;
  SecretKey KeyForWriting() override;

  // Whether the keyring is still asked (false once it failed or timed out).
  bool KeyringInUse() const { return keyring_usable_; }

 private:
  KeyringKeyStore keyring_;
  KeyFileStore file_;
  bool keyring_usable_ = true;
  std::optional<SecretKey> writing_key_;
};

// The program's key provider: session keyring, else the default key file.
std::unique_ptr<KeyProvider> MakeDefaultKeyProvider();

}  // namespace q7r4
