#pragma once

#include <utility>

#include "serial/port_map.h"
#include "serial/serial_port.h"
#include "types/link_error.h"

namespace q7r4 {

// Opens the device that COM portNumber stands for in `map` on `port`; only
// 1..4 are accepted. A number outside 1..4, or one the map has no device
// for, returns false with cause BadPortNumber and opens nothing. When the
// port is open already, the number is still checked and the settings are
// applied to the open port again.
bool OpenPortNumber(SerialPort& port, const PortMap& map, int portNumber);

// True for the port numbers OpenPortNumber takes: 1 to 4.
constexpr bool UsablePortNumber(int portNumber) { return portNumber >= 1 && portNumber <= 4; }

// The system's handle of an open port: a file descriptor, or -1 (closed).
using PortHandleType = int;
inline constexpr PortHandleType kInvalidPortHandle = -1;

// The serial link of the window: one SerialPort, numbered through the port
// map the window's port list gave (SetPortMap). Its owner (the window's
// backend) keeps it; the calls are a thin layer over the port, see
// SerialPort for what each one does.
class SerialLink {
 public:
  // Makes COM n stand for the device of the entry numbered n (the port list
  // of the window). Until it is called, no number has a device.
  void SetPortMap(PortMap map) { map_ = std::move(map); }

  // The handle of the open port, kInvalidPortHandle when the link is closed.
  PortHandleType PortHandle() const { return port_.Handle(); }

  // OpenPortNumber on the link's port with its map.
  bool OpenPort(int portNumber) { return OpenPortNumber(port_, map_, portNumber); }

  bool WritePort(const void* buffer, int count, int* transferred) {
    return port_.Write(buffer, count, transferred);
  }
  bool ReadPort(void* buffer, int count, int* transferred) {
    return port_.Read(buffer, count, transferred);
  }
  bool ClosePort() { return port_.Close(); }

  // Why the latest OpenPort, WritePort, ReadPort or ClosePort failed;
  // cause None after one that succeeded.
  const LinkError& LastPortError() const { return port_.LastError(); }

 private:
  SerialPort port_;
  PortMap map_;
};

}  // namespace q7r4
