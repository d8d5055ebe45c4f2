/*
 * Adapts three serial back ends to the DeviceLine calls the exchange uses. Each class forwards
 * every call unchanged to the link or port it holds by reference, and they differ only in how Open
 * picks the device. None of them closes its port when destroyed; the port is closed only through
 * Close.
 */
#include <utility>

#include "exchange/exchange.h"
#include "serial/serial_link.h"
#include "serial/serial_port.h"

namespace q7r4 {
bool SerialLinkLine::Open(int portNumber) { return link_.OpenPort(portNumber); }

bool SerialLinkLine::Write(const unsigned char* buffer, int count, int* transferred) {
  return link_.WritePort(buffer, count, transferred);
}

bool SerialLinkLine::Read(unsigned char* buffer, int count, int* transferred) {
  return link_.ReadPort(buffer, count, transferred);
}

bool SerialLinkLine::Close() { return link_.ClosePort(); }

LinkError SerialLinkLine::LastError() const { return link_.LastPortError(); }

SerialPortLine::SerialPortLine(SerialPort& port, PortMap map) : port_(port), map_(std::move(map)) {}

// Maps the COM number to a device through map_ by way of OpenPortNumber.
bool SerialPortLine::Open(int portNumber) { return OpenPortNumber(port_, map_, portNumber); }

bool SerialPortLine::Write(const unsigned char* buffer, int count, int* transferred) {
  return port_.Write(buffer, count, transferred);
}

bool SerialPortLine::Read(unsigned char* buffer, int count, int* transferred) {
  return port_.Read(buffer, count, transferred);
}

bool SerialPortLine::Close() { return port_.Close(); }

LinkError SerialPortLine::LastError() const { return port_.LastError(); }

SerialPathLine::SerialPathLine(SerialPort& port, std::string devicePath)
    : port_(port), path_(std::move(devicePath)) {}

// The number is ignored. TalkToDevice still rejects 0 before calling Open, but any other number
// opens path_.
bool SerialPathLine::Open(int /*portNumber*/) { return port_.Open(path_); }

bool SerialPathLine::Write(const unsigned char* buffer, int count, int* transferred) {
  return port_.Write(buffer, count, transferred);
}

bool SerialPathLine::Read(unsigned char* buffer, int count, int* transferred) {
  return port_.Read(buffer, count, transferred);
}

bool SerialPathLine::Close() { return port_.Close(); }

LinkError SerialPathLine::LastError() const { return port_.LastError(); }

}  // namespace q7r4
