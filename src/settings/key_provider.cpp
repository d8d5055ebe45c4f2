#include "settings/key_provider.h"

#include <fcntl.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "files/atomic_file.h"

namespace q7r4 {
namespace {

constexpr const char* kCannotUse = "Cannot use key file";
constexpr const char* kNoKey =
    "It does not hold a key; remove it to have a new key made (passwords stored with the old "
    "key must then be typed again)";

constexpr const char* kSymlink =
    "It is a symbolic link; put the key file itself in its place, with mode 0600";

std::string OctalMode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::string OwnerReason(uid_t owner) {
  return "It belongs to another user (user id " + std::to_string(owner) +
         "), not to you; remove it to have a new key of your own made";
}

// Why a folder on the way to the key would let another user swap or plant a
// key, or nothing when none would: every folder from `dir` up to the root
// must belong to the user or to root and be writable by no one else, unless
// its sticky bit keeps others from renaming what is not theirs (/tmp). The
// folders are those where `dir` really lies: a symbolic link on the way
// would otherwise hide a folder that others may change.
std::optional<std::string> UntrustedFolder(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::canonical(dir, ec);
  if (ec) folder = std::filesystem::absolute(dir);
  for (;;) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
      if (st.st_uid != ::geteuid() && st.st_uid != 0) {
        return "Its folder \"" + folder.string() + "\" belongs to another user (user id " +
               std::to_string(st.st_uid) + "); keep the key in a folder of your own";
      }
      if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
        return "Other users may change its folder \"" + folder.string() + "\" (mode " +
               OctalMode(st.st_mode) + "); fix with: chmod go-w \"" + folder.string() + "\"";
      }
    }
    if (!folder.has_parent_path() || folder.parent_path() == folder) return std::nullopt;
    folder = folder.parent_path();
  }
}

// Creates `dir` and any missing parents with mode 0700; a folder of ours that
// exists with a wider mode is narrowed to 0700.
void MakePrivateDirectory(const std::filesystem::path& dir, bool ours) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) throw FileError("Cannot create folder", dir.string(), ENOTDIR);
    if (ours && (st.st_mode & 07777) != 0700 && st.st_uid == ::geteuid())
      ::chmod(dir.c_str(), 0700);
    return;
  }
  if (dir.has_parent_path() && dir.parent_path() != dir)
    MakePrivateDirectory(dir.parent_path(), false);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw FileError("Cannot create folder", dir.string(), errno);
}

}  // namespace

KeyProvider::~KeyProvider() = default;

std::filesystem::path KeyFileStore::DefaultPath() {
  std::filesystem::path config;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') {
    config = xdg;
  } else {
    const char* home = std::getenv("HOME");
    std::filesystem::path home_dir;
    if (home != nullptr && home[0] != '\0') {
      home_dir = home;
    } else if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
      home_dir = pw->pw_dir;
    } else {
      home_dir = "/";
    }
    config = home_dir / ".config";
  }
  return config / "q7r4-config" / "settings.key";
}

KeyFileStore::Checked KeyFileStore::Check() const {
  const std::string name = file_.string();
  const auto refuse = [&name](const std::string& reason) {
    return Checked{std::nullopt, FileErrorText(kCannotUse, name, reason)};
  };
  struct stat link {};
  if (::lstat(file_.c_str(), &link) != 0) {
    const int err = errno;
    if (err == ENOENT) return {};
    return Checked{std::nullopt, FileErrorText(kCannotUse, name, err)};
  }
  if (S_ISLNK(link.st_mode)) return refuse(kSymlink);
  auto file = OpenForReading(file_, false);
  if (!file) {
    const int err = errno;
    if (err == ELOOP) return refuse(kSymlink);  // became a link since lstat
    if (link.st_uid != ::geteuid()) return refuse(OwnerReason(link.st_uid));
    return Checked{std::nullopt, FileErrorText(kCannotUse, name, err)};
  }
  const struct stat& st = file->info;
  if (!S_ISREG(st.st_mode)) return refuse(kNoKey);
  if (st.st_uid != ::geteuid()) return refuse(OwnerReason(st.st_uid));
  if ((st.st_mode & 077) != 0) {
    return refuse("Other users may read or change it (mode " + OctalMode(st.st_mode) +
                  "); fix with: chmod 600 \"" + name + "\"");
  }
  if (auto reason = UntrustedFolder(file_.parent_path())) return refuse(*reason);
  if (st.st_size != static_cast<off_t>(SecretKey::kSize)) return refuse(kNoKey);

  // Exactly a key: one byte more means the file is not one.
  auto bytes = ReadBounded(file->fd.get(), SecretKey::kSize);
  if (!bytes || bytes->size() != SecretKey::kSize) return refuse(kNoKey);
  SecretKey key;
  std::copy(bytes->begin(), bytes->end(), key.data());
  sodium_memzero(bytes->data(), bytes->size());
  return Checked{key, {}};
}

std::optional<SecretKey> KeyFileStore::Load() const { return Check().key; }

SecretKey KeyFileStore::LoadOrCreate() const {
  Checked found = Check();
  if (found.key) return *found.key;
  // A file that is there but cannot be used is left alone: replacing it
  // could throw away the only key that opens values written earlier.
  if (!found.problem.empty()) throw FileError(found.problem, EINVAL);

  MakePrivateDirectory(file_.parent_path(), true);
  const SecretKey key = SecretKey::Random();
  const std::string_view bytes(reinterpret_cast<const char*>(key.data()), SecretKey::kSize);
  // Of two processes that race here one publishes its key; both then read
  // back the one file.
  (void)AtomicCreateFile(file_, bytes, AtomicWriteOptions{0600, file_.string(), {}});

  found = Check();
  if (found.key) return *found.key;
  throw FileError(
      found.problem.empty() ? FileErrorText(kCannotUse, file_.string(), kNoKey) : found.problem,
      EINVAL);
}

std::vector<SecretKey> DefaultKeyProvider::ExistingKeys() {
  std::vector<SecretKey> keys;
  if (keyring_usable_) {
    std::optional<SecretKey> key;
    switch (keyring_.Lookup(key)) {
      case KeyringResult::Ok:
        keys.push_back(*key);
        break;
      case KeyringResult::NotFound:
        break;
      case KeyringResult::Unavailable:
      case KeyringResult::TimedOut:
        keyring_usable_ = false;
        break;
    }
  }
  if (auto key = file_.Load()) keys.push_back(*key);
  return keys;
}

SecretKey DefaultKeyProvider::KeyForWriting() {
  if (writing_key_) return *writing_key_;
  if (keyring_usable_) {
    std::optional<SecretKey> key;
    if (keyring_.LoadOrCreate(key) == KeyringResult::Ok) {
      writing_key_ = key;
      return *key;
    }
    keyring_usable_ = false;
  }
  writing_key_ = file_.LoadOrCreate();
  return *writing_key_;
}

std::unique_ptr<KeyProvider> MakeDefaultKeyProvider() {
  return std::make_unique<DefaultKeyProvider>(KeyringKeyStore(),
                                              KeyFileStore(KeyFileStore::DefaultPath()));
}

}  // namespace q7r4
