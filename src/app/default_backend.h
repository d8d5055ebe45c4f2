#pragma once

#include <memory>

#include "app/window_backend.h"

namespace q7r4 {

// The program's backend: "trovix1.ini" in the current folder with the
// per-user password key, the ports from discovery (Q7R4_PORTS when set) and
// the exchange over the serial link.
std::unique_ptr<WindowBackend> MakeDefaultBackend();

}  // namespace q7r4
