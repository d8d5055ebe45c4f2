#include "serial/serial_link.h"

#include <string>
#include <utility>

namespace q7r4 {

namespace {

// The window's port and map. The port is never destroyed: at exit its
// descriptor is left to the system (its exclusive flag is cleared by
// InstallExclusiveReleaseOnExit).
SerialPort& WindowPort() {
  static SerialPort* const port = new SerialPort();
  return *port;
}

PortMap& WindowPortMap() {
  static PortMap map;
  return map;
}

}  // namespace

bool OpenPortNumber(SerialPort& port, const PortMap& map, int portNumber) {
  if (portNumber < 1 || portNumber > 4) {
    port.RecordRefusal(LinkError::Cause::BadPortNumber, std::string(),
                       "only ports 1 to 4 can be used");
    return false;
  }
  if (port.IsOpen()) return port.Open(port.DevicePath());
  const std::optional<std::string> path = map.PathFor(portNumber);
  if (!path) {
    port.RecordRefusal(LinkError::Cause::BadPortNumber, std::string(),
                       "no device stands for this port number");
    return false;
  }
  return port.Open(*path);
}

void SetPortMap(PortMap map) { WindowPortMap() = std::move(map); }

PortHandleType PortHandle() { return WindowPort().Handle(); }

bool OpenPort(int portNumber) { return OpenPortNumber(WindowPort(), WindowPortMap(), portNumber); }

bool WritePort(const void* buffer, int count, int* transferred) {
  return WindowPort().Write(buffer, count, transferred);
}

bool ReadPort(void* buffer, int count, int* transferred) {
  return WindowPort().Read(buffer, count, transferred);
}

bool ClosePort() { return WindowPort().Close(); }

const LinkError& LastPortError() { return WindowPort().LastError(); }

}  // namespace q7r4
