#pragma once

#include <sys/resource.h>

namespace q7r4 {

// Sets the process's core-file size to 0, as programs that hold keys do: a
// crash then leaves no image of memory, and no plain password, on disk.
inline void ForbidCoreFiles() {
  const rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
}

}  // namespace q7r4
