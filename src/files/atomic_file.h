#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "types/file_error.h"
#include "types/unique_fd.h"

namespace q7r4 {

// One write(2)-like step: writes up to `size` bytes, returns the count written
// or -1 with errno set. Replaceable so that tests can fail a write halfway.
using WriteStep = std::function<ssize_t(int fd, const void* data, std::size_t size)>;

struct AtomicWriteOptions {
  // The mode of a new file, exactly (the umask does not narrow it). A regular
  // file that is replaced keeps its own mode; a symbolic link, FIFO or other
  // entry in the file's place is replaced by a new file with this mode.
  mode_t newFileMode = 0600;
  // How error texts name the file; empty: the path as given.
  std::string displayName;
  WriteStep writeStep;
};

// Replaces the file at `path` with `bytes`, all or nothing: a temporary file
// with an unpredictable name (mkstemp) in the same folder is written,
// flushed with fsync and renamed over the entry, and the folder is synced.
// A relative path is taken from the current working directory as it is at
// this moment. A regular file that the user may not write is not replaced:
// the write fails as a write in place would (EACCES, EROFS). On failure the
// temporary file is removed, the old file stays as it was, and FileError
// names the file.
void AtomicWriteFile(const std::filesystem::path& path, std::string_view bytes,
                     const AtomicWriteOptions& options = {});

// Creates the file at `path` holding `bytes` unless something already stands
// under that name, which is never replaced nor followed (a symbolic link
// there counts as taken). The file appears complete or not at all: it is
// written under a temporary name and published with link(2), so of several
// processes that race here exactly one creates it. True when this call
// created it, false when the name was taken. Throws FileError.
bool AtomicCreateFile(const std::filesystem::path& path, std::string_view bytes,
                      const AtomicWriteOptions& options = {});

// Makes a rename or a new name in `dir` durable. A folder that cannot be
// synced (some file systems refuse) is left as it is: the new content is in
// place already, and there is nothing the caller could do about it.
void SyncDirectory(const std::filesystem::path& dir);

// A file opened for reading, with what fstat said of it.
struct OpenedFile {
  UniqueFd fd;
  struct stat info {};
};

// Opens `path` for reading without waiting: a FIFO without a writer or a
// device cannot stall the caller, and a terminal does not become the
// program's controlling terminal. With `followLinks` false a symbolic link
// is not followed and fails with ELOOP. Nothing, with errno set, when it
// cannot be opened.
std::optional<OpenedFile> OpenForReading(const std::filesystem::path& path, bool followLinks);

// Reads from `fd` until the end of the file, or until `enough` says the
// bytes so far suffice. Nothing when reading fails or more than `maxBytes`
// would be needed: the caller takes the file as unreadable.
std::optional<std::string> ReadBounded(int fd, std::size_t maxBytes,
                                       const std::function<bool(std::string_view)>& enough = {});

// The content of a regular file of at most `maxBytes`, read as above.
// Nothing when it cannot be opened, is not a regular file (a FIFO, a device,
// a folder; such an entry is not even opened), cannot be read or is larger.
std::optional<std::string> ReadRegularFile(
    const std::filesystem::path& path, std::size_t maxBytes,
    const std::function<bool(std::string_view)>& enough = {});

}  // namespace q7r4
