// KeyringKeyStore: the master key as a Secret Service item, via libsecret.
//
// libsecret (and with it GLib, GIO and GObject) is loaded with dlopen the
// first time the keyring is asked, not when the program starts: most starts
// need no key at all, and a system without libsecret still has the key file.
#include <dlfcn.h>
#include <libsecret/secret.h>
#include <sodium.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "settings/key_provider.h"

namespace q7r4 {
namespace {

// The libsecret and GLib calls this file makes, resolved from the library.
struct SecretApi {
  decltype(&secret_password_lookup_sync) password_lookup_sync = nullptr;
  decltype(&secret_password_store_sync) password_store_sync = nullptr;
  decltype(&secret_password_clear_sync) password_clear_sync = nullptr;
  decltype(&secret_password_free) password_free = nullptr;
  decltype(&g_cancellable_new) cancellable_new = nullptr;
  decltype(&g_cancellable_cancel) cancellable_cancel = nullptr;
  decltype(&g_object_unref) object_unref = nullptr;
  decltype(&g_error_free) error_free = nullptr;
  decltype(&g_error_matches) error_matches = nullptr;
  decltype(&g_io_error_quark) io_error_quark = nullptr;
};

template <typename Fn>
bool Resolve(void* library, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(dlsym(library, name));
  return fn != nullptr;
}

// The loaded library, or nullptr when it is missing or incomplete. Loaded
// once per process and never unloaded (GLib does not support unloading).
const SecretApi* LoadSecretApi() {
  static const SecretApi* const api = []() -> const SecretApi* {
    void* library = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static SecretApi loaded;
    const bool ok = Resolve(library, "secret_password_lookup_sync", loaded.password_lookup_sync) &&
                    Resolve(library, "secret_password_store_sync", loaded.password_store_sync) &&
                    Resolve(library, "secret_password_clear_sync", loaded.password_clear_sync) &&
                    Resolve(library, "secret_password_free", loaded.password_free) &&
                    Resolve(library, "g_cancellable_new", loaded.cancellable_new) &&
                    Resolve(library, "g_cancellable_cancel", loaded.cancellable_cancel) &&
                    Resolve(library, "g_object_unref", loaded.object_unref) &&
                    Resolve(library, "g_error_free", loaded.error_free) &&
                    Resolve(library, "g_error_matches", loaded.error_matches) &&
                    Resolve(library, "g_io_error_quark", loaded.io_error_quark);
    return ok ? &loaded : nullptr;
  }();
  return api;
}

const SecretSchema* KeySchema() {
  static const SecretSchema schema = {"q7r4-config.SettingsKey",
                                      SECRET_SCHEMA_NONE,
                                      {
                                          {"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                      },
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return &schema;
}

constexpr const char* kPurpose = "settings-master-key";
constexpr const char* kLabel = "q7r4-config settings key";

// Cancels a libsecret call that has not returned within the time limit.
class Watchdog {
 public:
  Watchdog(const SecretApi& api, GCancellable* cancellable, std::chrono::milliseconds limit)
      : thread_([this, &api, cancellable, limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!done_cv_.wait_for(lock, limit, [this] { return done_; })) {
            fired_ = true;
            api.cancellable_cancel(cancellable);
          }
        }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_one();
    thread_.join();
  }
  bool Fired() const { return fired_; }

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::atomic<bool> fired_{false};
  std::thread thread_;  // last: starts once the members above exist
};

// One bounded keyring call: `call` gets the library, the cancellable and the
// error slot. Without libsecret the keyring is unavailable.
template <typename Call>
KeyringResult Bounded(std::chrono::milliseconds limit, Call call) {
  const SecretApi* api = LoadSecretApi();
  if (api == nullptr) return KeyringResult::Unavailable;
  GCancellable* cancellable = api->cancellable_new();
  GError* error = nullptr;
  bool fired = false;
  {
    Watchdog watchdog(*api, cancellable, limit);
    call(*api, cancellable, &error);
    fired = watchdog.Fired();
  }
  KeyringResult result = KeyringResult::Ok;
  if (error != nullptr) {
    result = (fired || api->error_matches(error, api->io_error_quark(), G_IO_ERROR_CANCELLED))
                 ? KeyringResult::TimedOut
                 : KeyringResult::Unavailable;
    api->error_free(error);
  } else if (fired) {
    result = KeyringResult::TimedOut;
  }
  api->object_unref(cancellable);
  return result;
}

// The key from its hex text in the keyring: exactly 64 hex digits.
std::optional<SecretKey> DecodeKey(const char* text) {
  const std::string_view hex(text);
  if (hex.size() != 2 * SecretKey::kSize) return std::nullopt;
  SecretKey key;
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_hex2bin(key.data(), SecretKey::kSize, hex.data(), hex.size(), nullptr, &length,
                     &end) != 0 ||
      length != SecretKey::kSize || end != hex.data() + hex.size()) {
    return std::nullopt;
  }
  return key;
}

}  // namespace

KeyringResult KeyringKeyStore::Lookup(std::optional<SecretKey>& key) const {
  EnsureSodium();
  gchar* secret = nullptr;
  void (*free_secret)(gchar*) = nullptr;
  const KeyringResult result =
      Bounded(watchdog_, [&](const SecretApi& api, GCancellable* c, GError** error) {
        free_secret = api.password_free;
        secret = api.password_lookup_sync(KeySchema(), c, error, "purpose", kPurpose, nullptr);
      });
  key.reset();
  if (result != KeyringResult::Ok) {
    if (secret != nullptr) free_secret(secret);
    return result;
  }
  if (secret == nullptr) return KeyringResult::NotFound;
  key = DecodeKey(secret);
  free_secret(secret);
  // An item that holds no key is treated as absent; storing replaces it.
  return key ? KeyringResult::Ok : KeyringResult::NotFound;
}

KeyringResult KeyringKeyStore::LoadOrCreate(std::optional<SecretKey>& key) const {
  const KeyringResult found = Lookup(key);
  if (found != KeyringResult::NotFound) return found;

  const SecretKey fresh = SecretKey::Random();
  std::string hex(2 * SecretKey::kSize + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), fresh.data(), SecretKey::kSize);
  hex.pop_back();  // the terminating zero
  gboolean stored = FALSE;
  const KeyringResult result =
      Bounded(watchdog_, [&](const SecretApi& api, GCancellable* c, GError** error) {
        stored = api.password_store_sync(KeySchema(), SECRET_COLLECTION_DEFAULT, kLabel,
                                         hex.c_str(), c, error, "purpose", kPurpose, nullptr);
      });
  sodium_memzero(hex.data(), hex.size());
  if (result != KeyringResult::Ok) return result;
  if (!stored) return KeyringResult::Unavailable;

  // Look it up again: when two starts race, both use the key that was stored.
  const KeyringResult again = Lookup(key);
  return again == KeyringResult::NotFound ? KeyringResult::Unavailable : again;
}

KeyringResult KeyringKeyStore::Clear() const {
  return Bounded(watchdog_, [&](const SecretApi& api, GCancellable* c, GError** error) {
    api.password_clear_sync(KeySchema(), c, error, "purpose", kPurpose, nullptr);
  });
}

}  // namespace q7r4
