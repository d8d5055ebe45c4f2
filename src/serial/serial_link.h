#pragma once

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

// The serial link of the window: one SerialPort, numbered through the port
// map the window's port list gave (SetPortMap). These calls are a thin
// layer over that port; see SerialPort for what each one does.

// The system's handle of the open port: a file descriptor, or -1 (closed).
using PortHandleType = int;
inline constexpr PortHandleType kInvalidPortHandle = -1;

// Makes COM n stand for the device of the entry numbered n (the port list
// of the window). Until it is called, no number has a device.
void SetPortMap(PortMap map);

// The handle of the open port, kInvalidPortHandle when the link is closed.
PortHandleType PortHandle();

// OpenPortNumber on the window's port with the map of SetPortMap.
bool OpenPort(int portNumber);

// SerialPort::Write, Read and Close on the window's port.
bool WritePort(const void* buffer, int count, int* transferred);
bool ReadPort(void* buffer, int count, int* transferred);
bool ClosePort();

// Why the latest OpenPort, WritePort, ReadPort or ClosePort failed;
// cause None after one that succeeded.
const LinkError& LastPortError();

}  // namespace q7r4
