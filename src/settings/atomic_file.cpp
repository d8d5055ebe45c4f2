/*
 * Writes a file all or nothing by filling a hidden temporary file in the same folder, syncing it,
 * renaming it over the target and then syncing the folder; it also reads a whole file and builds
 * error text. TempFile owns the temporary descriptor and path, so every early throw closes the
 * descriptor and unlinks the temporary file. Renamed() marks the point after which the temporary
 * path is the target. The steps must run in this order: write, fsync, Close, rename, Renamed,
 * SyncDirectory.
 */
#include "settings/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace q7r4 {
namespace {

// Closes the descriptor and removes the temporary file unless the rename
// has taken it over.
class TempFile {
 public:
  TempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!renamed_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Closes now so that a failing close (delayed write error) is seen.
  int Close() {
    const int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }
  void Renamed() { renamed_ = true; }

 private:
  int fd_;
  std::string path_;
  bool renamed_ = false;
};

}  // namespace

void SyncDirectory(const std::filesystem::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::string FileErrorText(std::string_view what, std::string_view name, int err) {
  std::string text(what);
  text += " \"";
  text += name;
  text += "\". ";
  text += std::strerror(err);
  return text;
}

void AtomicWriteFile(const std::filesystem::path& dir, const std::string& name,
                     std::string_view bytes, const WriteStep& write_step) {
  // An empty dir becomes ".", so the temporary file always lies beside the target, where rename
  // can replace it.
  const std::filesystem::path folder = dir.empty() ? std::filesystem::path(".") : dir;
  const std::filesystem::path target = folder / name;
  auto fail = [&name](const char* what, int err) {
    throw FileError(FileErrorText(what, name, err));
  };

  struct stat old_stat {};
  // A missing target leaves the temporary file at the 0600 that mkostemp gives it.
  const bool exists = ::stat(target.c_str(), &old_stat) == 0;

  std::string tmpl = (folder / ("." + name + ".XXXXXX")).string();
  const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);  // O_EXCL, mode 0600
  if (fd < 0) fail("Cannot create file", errno);
  TempFile tmp(fd, tmpl);

  // Only a regular file passes on its mode; & 07777 keeps the permission, setuid, setgid and
  // sticky bits and drops the file-type bits.
  if (exists && S_ISREG(old_stat.st_mode) && ::fchmod(tmp.fd(), old_stat.st_mode & 07777) != 0) {
    fail("Cannot create file", errno);
  }

  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write_step ? write_step(tmp.fd(), bytes.data() + done, bytes.size() - done)
                                 : ::write(tmp.fd(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("Cannot write file", errno);
    }
    // A write that returns 0 with bytes still left would loop forever, so it is reported as
    // ENOSPC.
    if (n == 0) fail("Cannot write file", ENOSPC);
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(tmp.fd()) != 0) fail("Cannot write file", errno);
  // Close sets the descriptor to -1, so the destructor does not close it a second time.
  if (tmp.Close() != 0) fail("Cannot write file", errno);
  if (::rename(tmp.path().c_str(), target.c_str()) != 0) fail("Cannot create file", errno);
  // This runs only after rename succeeds, because the temporary path now names the target and must
  // not be unlinked.
  tmp.Renamed();
  SyncDirectory(folder);
}

std::optional<std::string> ReadWholeFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // EINTR retries the read; any other error closes the file and returns nothing, so partial
    // content is never returned.
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return content;
}

}  // namespace q7r4
