#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "types/port_entry.h"

namespace q7r4 {

// Which device each COM number stands for: built from the entries of the
// port list, and handed to whatever opens ports by number.
class PortMap {
 public:
  PortMap() = default;
  explicit PortMap(const std::vector<PortEntry>& entries);

  // The device path of COM portNumber, if an entry has that number.
  std::optional<std::string> PathFor(int portNumber) const;

 private:
  std::vector<std::pair<int, std::string>> paths_;
};

}  // namespace q7r4
