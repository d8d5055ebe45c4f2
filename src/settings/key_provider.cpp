#include "settings/key_provider.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "settings/atomic_file.h"

namespace q7r4 {
namespace {

// Creates `dir` and any missing parents with mode 0700; a folder of ours that
// exists with a wider mode is narrowed to 0700.
void MakePrivateDirectory(const std::filesystem::path& dir, bool ours) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode))
      throw FileError(FileErrorText("Cannot create folder", dir.string(), ENOTDIR));
    if (ours && (st.st_mode & 07777) != 0700 && st.st_uid == ::geteuid())
      ::chmod(dir.c_str(), 0700);
    return;
  }
  if (dir.has_parent_path() && dir.parent_path() != dir)
    MakePrivateDirectory(dir.parent_path(), false);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    throw FileError(FileErrorText("Cannot create folder", dir.string(), errno));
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

std::optional<SecretKey> KeyFileStore::Load() const {
  const auto bytes = ReadWholeFile(file_);
  if (!bytes || bytes->size() != SecretKey::kSize) return std::nullopt;
  unsigned char raw[SecretKey::kSize];
  for (std::size_t i = 0; i < SecretKey::kSize; ++i)
    raw[i] = static_cast<unsigned char>((*bytes)[i]);
  SecretKey key(raw);
  volatile unsigned char* wipe = raw;
  for (std::size_t i = 0; i < SecretKey::kSize; ++i) wipe[i] = 0;
  return key;
}

SecretKey KeyFileStore::LoadOrCreate() const {
  if (auto key = Load()) return *key;
  const std::string name = file_.string();
  if (::access(file_.c_str(), F_OK) == 0) {
    // A file that is there but holds no key is left alone: replacing it could
    // throw away the only key that opens values written earlier.
    throw FileError("Cannot use key file \"" + name + "\". It does not hold a key");
  }
  const std::filesystem::path folder = file_.parent_path();
  MakePrivateDirectory(folder, true);

  const SecretKey key = SecretKey::Random();
  std::string tmpl = (folder / ("." + file_.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // O_CREAT | O_EXCL, mode 0600
  if (fd < 0) throw FileError(FileErrorText("Cannot create file", name, errno));
  std::size_t done = 0;
  int err = 0;
  while (done < SecretKey::kSize) {
    const ssize_t n = ::write(fd, key.data() + done, SecretKey::kSize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : ENOSPC;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  // link(2) publishes the complete file and fails when another process has
  // published its key first; that key is then the one both use.
  if (err == 0 && ::link(tmpl.c_str(), file_.c_str()) != 0 && errno != EEXIST) err = errno;
  ::unlink(tmpl.c_str());
  if (err != 0) throw FileError(FileErrorText("Cannot create file", name, err));
  SyncDirectory(folder);

  if (auto stored = Load()) return *stored;
  throw FileError("Cannot use key file \"" + name + "\". It does not hold a key");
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
