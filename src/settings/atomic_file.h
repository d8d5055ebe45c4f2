#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace q7r4 {

// A file could not be created, written or read. The message names the file and
// gives the system's reason, e.g.
//   Cannot create file "trovix1.ini". Permission denied
struct FileError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// One write(2)-like step: writes up to `size` bytes, returns the count written
// or -1 with errno set. Replaceable so that tests can fail a write halfway.
using WriteStep = std::function<ssize_t(int fd, const void* data, std::size_t size)>;

// "<what> "<name>". <strerror(err)>"
std::string FileErrorText(std::string_view what, std::string_view name, int err);

// Replaces the file `name` in `dir` (empty: the current working directory, as
// it is at this moment) with `bytes`, all or nothing:
// a temporary file in the same directory is written, flushed with fsync and
// renamed over the file, and the directory is synced. A new file gets mode
// 0600; an existing file keeps its mode. On failure the temporary file is
// removed, the old file stays as it was, and FileError names `name`.
void AtomicWriteFile(const std::filesystem::path& dir, const std::string& name,
                     std::string_view bytes, const WriteStep& write_step = {});

// The whole content of the file, or nothing when it cannot be opened or read.
std::optional<std::string> ReadWholeFile(const std::filesystem::path& path);

// Makes a rename or a new name in `dir` durable. A folder that cannot be
// synced (some file systems refuse) is left as it is: the new content is in
// place already, and there is nothing the caller could do about it.
void SyncDirectory(const std::filesystem::path& dir);

}  // namespace q7r4
