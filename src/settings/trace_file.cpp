/*
 * Writes one trace line plus CR LF atomically, with mode 0600 for a new file; any line break or
 * zero byte is refused first, so the file always holds exactly one line.
 */
#include "settings/trace_file.h"

#include <stdexcept>
#include <string>

namespace q7r4 {

void WriteTraceFile(const std::filesystem::path& path, std::string_view line,
                    const WriteStep& writeStep) {
  if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    throw std::invalid_argument(
        "The settings file cannot keep the trace line: it holds a line break or a zero byte");
  }
  std::string bytes(line);
  bytes += "\r\n";
  AtomicWriteFile(path, bytes, AtomicWriteOptions{0600, path.filename().string(), writeStep});
}

}  // namespace q7r4
