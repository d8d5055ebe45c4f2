#include "files/atomic_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace q7r4 {
namespace {

constexpr const char* kCannotCreate = "Cannot create file";
constexpr const char* kCannotWrite = "Cannot write file";

// A complete temporary file beside the target, removed again unless it has
// been published under the target's name.
class TempFile {
 public:
  TempFile(const std::filesystem::path& folder, const std::filesystem::path& name) {
    path_ = (folder / ("." + name.string() + ".XXXXXX")).string();
    fd_.reset(::mkostemp(path_.data(), O_CLOEXEC));  // O_CREAT | O_EXCL, mode 0600
    if (!fd_) path_.clear();
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    fd_.reset();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // Closes now so that a failing close (a delayed write error) is seen.
  int Close() { return ::close(fd_.release()); }
  // The file now stands under another name (rename) and is not removed.
  void Published() { path_.clear(); }

 private:
  std::string path_;
  UniqueFd fd_;
};

struct Target {
  std::filesystem::path folder;  // "." for a bare name
  std::filesystem::path name;
  std::string display;
};

Target Resolve(const std::filesystem::path& path, const AtomicWriteOptions& options) {
  Target t;
  t.folder = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  t.name = path.filename();
  t.display = options.displayName.empty() ? path.string() : options.displayName;
  return t;
}

// Writes `bytes` into a new temporary file beside the target with `mode`,
// flushed to the disk and closed.
void WriteTemp(TempFile& tmp, const Target& t, std::string_view bytes, mode_t mode,
               const WriteStep& write_step) {
  if (!tmp.valid()) throw FileError(kCannotCreate, t.display, errno);
  if (mode != 0600 && ::fchmod(tmp.fd(), mode) != 0)
    throw FileError(kCannotCreate, t.display, errno);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write_step ? write_step(tmp.fd(), bytes.data() + done, bytes.size() - done)
                                 : ::write(tmp.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw FileError(kCannotWrite, t.display, errno);
    }
    if (n == 0) throw FileError(kCannotWrite, t.display, ENOSPC);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(tmp.fd()) != 0) throw FileError(kCannotWrite, t.display, errno);
  if (tmp.Close() != 0) throw FileError(kCannotWrite, t.display, errno);
}

}  // namespace

void SyncDirectory(const std::filesystem::path& dir) {
  const UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) (void)::fsync(fd.get());
}

void AtomicWriteFile(const std::filesystem::path& path, std::string_view bytes,
                     const AtomicWriteOptions& options) {
  const Target t = Resolve(path, options);
  const std::filesystem::path target = t.folder / t.name;

  // Only a regular file hands on its mode, and only one the user may write
  // is replaced; a link, FIFO or device in its place gets a new file.
  mode_t mode = options.newFileMode;
  struct stat old {};
  if (::lstat(target.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
      throw FileError(kCannotCreate, t.display, errno);
    }
    mode = old.st_mode & 07777;
  }

  TempFile tmp(t.folder, t.name);
  WriteTemp(tmp, t, bytes, mode, options.writeStep);
  if (::rename(tmp.path().c_str(), target.c_str()) != 0) {
    throw FileError(kCannotCreate, t.display, errno);
  }
  tmp.Published();
  SyncDirectory(t.folder);
}

bool AtomicCreateFile(const std::filesystem::path& path, std::string_view bytes,
                      const AtomicWriteOptions& options) {
  const Target t = Resolve(path, options);
  const std::filesystem::path target = t.folder / t.name;
  TempFile tmp(t.folder, t.name);
  WriteTemp(tmp, t, bytes, options.newFileMode, options.writeStep);
  // link(2) neither replaces nor follows what stands under the new name.
  if (::link(tmp.path().c_str(), target.c_str()) != 0) {
    if (errno == EEXIST) return false;
    throw FileError(kCannotCreate, t.display, errno);
  }
  SyncDirectory(t.folder);
  return true;  // the temporary name goes with `tmp`
}

std::optional<OpenedFile> OpenForReading(const std::filesystem::path& path, bool followLinks) {
  // O_NOCTTY: a terminal is never taken as the program's own.
  const int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW);
  OpenedFile file;
  file.fd.reset(::open(path.c_str(), flags));
  if (!file.fd) return std::nullopt;
  if (::fstat(file.fd.get(), &file.info) != 0) {
    const int err = errno;
    file.fd.reset();
    errno = err;  // the caller's reason, whatever closing did to errno
    return std::nullopt;
  }
  return file;
}

std::optional<std::string> ReadBounded(int fd, std::size_t maxBytes,
                                       const std::function<bool(std::string_view)>& enough) {
  constexpr std::size_t kPiece = 64 * 1024;
  std::string content;
  for (;;) {
    if (enough && enough(content)) return content;
    if (content.size() > maxBytes) return std::nullopt;
    const std::size_t have = content.size();
    // At most one byte past the limit: enough to tell that the file is over.
    const std::size_t want = std::min(kPiece, maxBytes + 1 - have);
    content.resize(have + want);
    const ssize_t n = ::read(fd, content.data() + have, want);
    if (n < 0) {
      content.resize(have);
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    content.resize(have + static_cast<std::size_t>(n));
    if (n == 0) return content;
  }
}

std::optional<std::string> ReadRegularFile(const std::filesystem::path& path, std::size_t maxBytes,
                                           const std::function<bool(std::string_view)>& enough) {
  // Only a regular file is opened at all: opening a device does things of
  // its own (a serial line raises its modem lines). fstat checks again what
  // was opened, in case the entry was swapped in between.
  struct stat entry {};
  if (::stat(path.c_str(), &entry) != 0 || !S_ISREG(entry.st_mode)) return std::nullopt;
  auto file = OpenForReading(path, true);
  if (!file || !S_ISREG(file->info.st_mode)) return std::nullopt;
  return ReadBounded(file->fd.get(), maxBytes, enough);
}

}  // namespace q7r4
