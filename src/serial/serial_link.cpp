/*
 * Turns a COM number into an open port: checks that it lies in 1..4, looks up its device path in
 * the map, and opens that path, recording a BadPortNumber refusal on the port when either check
 * fails.
 */
#include "serial/serial_link.h"

#include <string>
#include <utility>

namespace q7r4 {

bool OpenPortNumber(SerialPort& port, const PortMap& map, int portNumber) {
  if (!UsablePortNumber(portNumber)) {
    port.RecordRefusal(LinkError::Cause::BadPortNumber, std::string(),
                       "only ports 1 to 4 can be used");
    return false;
  }
  // An already open port skips the map lookup, since Open on an open port ignores the path it is
  // given and only applies the line settings again.
  if (port.IsOpen()) return port.Open(port.DevicePath());
  const std::optional<std::string> path = map.PathFor(portNumber);
  if (!path) {
    port.RecordRefusal(LinkError::Cause::BadPortNumber, std::string(),
                       "no device stands for this port number");
    return false;
  }
  return port.Open(*path);
}

}  // namespace q7r4
