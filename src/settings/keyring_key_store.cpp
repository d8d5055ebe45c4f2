// KeyringKeyStore: the master key as a Secret Service item, via libsecret.
//
// libsecret (and with it GLib, GIO and GObject) is loaded with dlopen the
// first time the keyring is asked, not when the program starts: most starts
// need no key at all, and a system without libsecret still has the key file.
//
// Without a session bus the keyring is not asked at all (nothing may start a
// bus for us). With one, GIO alone asks the bus first whether a Secret
// Service owns its name or can be started; when none can, libsecret is
// neither loaded nor called, so the first click does not wait for it.
#include <dlfcn.h>
#include <libsecret/secret.h>
#include <sodium.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "settings/key_provider.h"

namespace q7r4 {
namespace {

// The GLib and GIO calls this file makes: cancellables and errors, and the
// questions put to the bus before libsecret is loaded.
struct GioApi {
  decltype(&g_cancellable_new) cancellable_new = nullptr;
  decltype(&g_cancellable_cancel) cancellable_cancel = nullptr;
  decltype(&g_object_unref) object_unref = nullptr;
  decltype(&g_error_free) error_free = nullptr;
  decltype(&g_error_matches) error_matches = nullptr;
  decltype(&g_io_error_quark) io_error_quark = nullptr;
  decltype(&g_bus_get_sync) bus_get_sync = nullptr;
  decltype(&g_dbus_connection_call_sync) connection_call_sync = nullptr;
  decltype(&g_variant_new) variant_new = nullptr;
  decltype(&g_variant_get) variant_get = nullptr;
  decltype(&g_variant_get_child_value) variant_get_child_value = nullptr;
  decltype(&g_variant_get_strv) variant_get_strv = nullptr;
  decltype(&g_variant_unref) variant_unref = nullptr;
  decltype(&g_free) free = nullptr;
};

// The libsecret calls this file makes.
struct SecretApi {
  const GioApi* gio = nullptr;
  decltype(&secret_password_lookup_sync) password_lookup_sync = nullptr;
  decltype(&secret_password_store_sync) password_store_sync = nullptr;
  decltype(&secret_password_clear_sync) password_clear_sync = nullptr;
  decltype(&secret_password_free) password_free = nullptr;
};

template <typename Fn>
bool Resolve(void* library, const char* name, Fn& fn) {
  fn = reinterpret_cast<Fn>(dlsym(library, name));
  return fn != nullptr;
}

// The loaded libraries, or nullptr when one is missing or incomplete. Loaded
// once per process and never unloaded (GLib does not support unloading).
const GioApi* LoadGioApi() {
  static const GioApi* const api = []() -> const GioApi* {
    void* library = dlopen("libgio-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static GioApi loaded;
    const bool ok = Resolve(library, "g_cancellable_new", loaded.cancellable_new) &&
                    Resolve(library, "g_cancellable_cancel", loaded.cancellable_cancel) &&
                    Resolve(library, "g_object_unref", loaded.object_unref) &&
                    Resolve(library, "g_error_free", loaded.error_free) &&
                    Resolve(library, "g_error_matches", loaded.error_matches) &&
                    Resolve(library, "g_io_error_quark", loaded.io_error_quark) &&
                    Resolve(library, "g_bus_get_sync", loaded.bus_get_sync) &&
                    Resolve(library, "g_dbus_connection_call_sync", loaded.connection_call_sync) &&
                    Resolve(library, "g_variant_new", loaded.variant_new) &&
                    Resolve(library, "g_variant_get", loaded.variant_get) &&
                    Resolve(library, "g_variant_get_child_value", loaded.variant_get_child_value) &&
                    Resolve(library, "g_variant_get_strv", loaded.variant_get_strv) &&
                    Resolve(library, "g_variant_unref", loaded.variant_unref) &&
                    Resolve(library, "g_free", loaded.free);
    return ok ? &loaded : nullptr;
  }();
  return api;
}

const SecretApi* LoadSecretApi() {
  static const SecretApi* const api = []() -> const SecretApi* {
    const GioApi* gio = LoadGioApi();
    if (gio == nullptr) return nullptr;
    void* library = dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return nullptr;
    static SecretApi loaded;
    loaded.gio = gio;
    const bool ok = Resolve(library, "secret_password_lookup_sync", loaded.password_lookup_sync) &&
                    Resolve(library, "secret_password_store_sync", loaded.password_store_sync) &&
                    Resolve(library, "secret_password_clear_sync", loaded.password_clear_sync) &&
                    Resolve(library, "secret_password_free", loaded.password_free);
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

// Cancels a GIO or libsecret call that has not returned within the time limit.
class Watchdog {
 public:
  Watchdog(const GioApi& api, GCancellable* cancellable, std::chrono::milliseconds limit)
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

constexpr const char* kSecretsName = "org.freedesktop.secrets";
// How long the bus may take to say whether a Secret Service is there.
constexpr std::chrono::milliseconds kProbeLimit(250);

// One question to the bus daemon; nullptr on failure.
GVariant* AskBus(const GioApi& api, GDBusConnection* bus, const char* method, GVariant* args,
                 const char* replyType, GCancellable* cancellable) {
  GError* error = nullptr;
  GVariant* reply = api.connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, args,
      reinterpret_cast<const GVariantType*>(replyType), G_DBUS_CALL_FLAGS_NONE,
      static_cast<int>(kProbeLimit.count()), cancellable, &error);
  if (error != nullptr) api.error_free(error);
  return reply;
}

// Whether a Secret Service owns its name on the session bus or can be
// started by it. Blocks until the bus answers.
bool AskForSecretService(const GioApi& api, GCancellable* cancellable) {
  bool found = false;
  GError* error = nullptr;
  GDBusConnection* bus = api.bus_get_sync(G_BUS_TYPE_SESSION, cancellable, &error);
  if (error != nullptr) api.error_free(error);
  if (bus == nullptr) return false;
  if (GVariant* owned = AskBus(api, bus, "NameHasOwner", api.variant_new("(s)", kSecretsName),
                               "(b)", cancellable)) {
    gboolean has = FALSE;
    api.variant_get(owned, "(b)", &has);
    api.variant_unref(owned);
    found = has != FALSE;
  }
  if (!found) {
    if (GVariant* names = AskBus(api, bus, "ListActivatableNames", nullptr, "(as)", cancellable)) {
      GVariant* list = api.variant_get_child_value(names, 0);
      gsize count = 0;
      const gchar** strings = api.variant_get_strv(list, &count);
      for (gsize i = 0; i < count && !found; ++i)
        found = std::strcmp(strings[i], kSecretsName) == 0;
      api.free(strings);
      api.variant_unref(list);
      api.variant_unref(names);
    }
  }
  api.object_unref(bus);
  return found;
}

// AskForSecretService within kProbeLimit. Setting up the connection does not
// heed cancelling (its greeting waits up to 25 s on a bus that does not
// answer), so the question runs on a thread of its own; when time is up it
// is cancelled and left to end by itself, and the answer is no.
bool SecretServiceOnBus(const GioApi* api) {
  struct Probe {
    std::mutex mutex;
    std::condition_variable done_cv;
    bool done = false;
    bool found = false;
  };
  const auto probe = std::make_shared<Probe>();
  GCancellable* cancellable = api->cancellable_new();
  std::thread([api, probe, cancellable] {
    const bool found = AskForSecretService(*api, cancellable);
    {
      std::lock_guard<std::mutex> lock(probe->mutex);
      probe->done = true;
      probe->found = found;
    }
    probe->done_cv.notify_one();
    api->object_unref(cancellable);  // after `done`: the waiter no longer cancels it
  }).detach();
  std::unique_lock<std::mutex> lock(probe->mutex);
  if (probe->done_cv.wait_for(lock, kProbeLimit, [&probe] { return probe->done; }))
    return probe->found;
  api->cancellable_cancel(cancellable);
  return false;
}

// One bounded keyring call: `call` gets the library, the cancellable and the
// error slot. Without a session bus, libsecret or a Secret Service the
// keyring is unavailable.
template <typename Call>
KeyringResult Bounded(std::chrono::milliseconds limit, Call call) {
  if (!SessionBusPresent()) return KeyringResult::Unavailable;
  const GioApi* gio = LoadGioApi();
  if (gio == nullptr || !SecretServiceOnBus(gio)) return KeyringResult::Unavailable;
  const SecretApi* api = LoadSecretApi();
  if (api == nullptr) return KeyringResult::Unavailable;
  GCancellable* cancellable = gio->cancellable_new();
  GError* error = nullptr;
  bool fired = false;
  {
    Watchdog watchdog(*gio, cancellable, limit);
    call(*api, cancellable, &error);
    fired = watchdog.Fired();
  }
  KeyringResult result = KeyringResult::Ok;
  if (error != nullptr) {
    result = (fired || gio->error_matches(error, gio->io_error_quark(), G_IO_ERROR_CANCELLED))
                 ? KeyringResult::TimedOut
                 : KeyringResult::Unavailable;
    gio->error_free(error);
  } else if (fired) {
    result = KeyringResult::TimedOut;
  }
  gio->object_unref(cancellable);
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

bool SessionBusPresent() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && address[0] != '\0') return std::strcmp(address, kNoBus) != 0;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return false;
  struct stat st {};
  const std::string socket = std::string(runtime) + "/bus";
  return ::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

void PreventBusAutolaunch() {
  if (!SessionBusPresent()) ::setenv("DBUS_SESSION_BUS_ADDRESS", kNoBus, 1);
}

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
