#pragma once

#include "types/link_error.h"

namespace q7r4 {

// The serial link: one port at a time, held in a module-wide handle
// (PortHandle), opened with the device's fixed line settings. Every call
// reports success as a boolean and shows nothing; LastPortError() keeps the
// reason of the latest failure for the user. No call throws, none allocates
// per byte. Meant to be called from one thread.
//
// Line settings: 115200 baud, 8 data bits, no parity, one stop bit, raw,
// no hardware or XON/XOFF flow control, DTR and RTS held off.
//
// Time limits:
//   read  total  = kReadConstantMs + count * kReadPerByteMs from the start
//                  (237 bytes: 1237 ms), and once a byte has arrived the read
//                  also ends when more than kReadGapMs pass without another;
//   write total  = kWriteTotalMs from the start, whatever the length.

// The system's handle of the open port: a file descriptor, or -1 (closed).
using PortHandleType = int;
inline constexpr PortHandleType kInvalidPortHandle = -1;

// The handle of the open port, kInvalidPortHandle when the link is closed.
PortHandleType PortHandle();

// Opens the device that COM portNumber stands for (SetPortMap); only 1..4
// are accepted. True when the port is open and fully configured. A failure
// after the device was opened (a refused line setting) returns false and
// leaves the port open; ClosePort releases it. A port that another program
// holds returns false and leaves the link closed. If a port is open already,
// the settings are applied to that port again.
bool OpenPort(int portNumber);

// Sends count bytes. True only when all of them were taken within the write
// limit. `transferred` (may be null) gets the number taken, but only when a
// transfer was attempted: with no buffer or no open port it is left alone.
bool WritePort(const void* buffer, int count, int* transferred);

// Receives up to count bytes. True only when exactly count bytes arrived.
// `transferred` as for WritePort. A device that hangs up ends the read at
// once with what arrived so far.
bool ReadPort(void* buffer, int count, int* transferred);

// Closes the open port; afterwards the link is closed whatever the result.
// True when the system closed the handle; with no port open, nothing happens.
bool ClosePort();

// Clears the open port's pending line-error state. Called by ReadPort and
// WritePort after a transfer that failed or moved nothing.
void ClearPortErrors();

// Why the latest OpenPort, WritePort, ReadPort or ClosePort failed;
// cause None after one that succeeded.
const LinkError& LastPortError();

// Line error counters the driver reported at the last ClearPortErrors, where
// the driver keeps them (real UARTs and most USB adapters; not ptys).
struct PortErrorCounts {
  bool available = false;
  int frame = 0;
  int overrun = 0;
  int parity = 0;
  int brk = 0;
  int bufferOverrun = 0;
};
const PortErrorCounts& LastPortErrorCounts();

}  // namespace q7r4
