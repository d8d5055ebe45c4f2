#pragma once

// The trace file "rrr.txt": the masked trace line of the last record sent,
// one line ended by CR LF, replaced atomically.

#include <filesystem>
#include <string_view>

#include "files/atomic_file.h"

namespace q7r4 {

// Replaces `path` with `line` and CR LF (a new file gets mode 0600). FileError
// when it cannot be written; std::invalid_argument, before anything is
// written, when the line holds a line break or a zero byte.
void WriteTraceFile(const std::filesystem::path& path, std::string_view line,
                    const WriteStep& writeStep = {});

}  // namespace q7r4
