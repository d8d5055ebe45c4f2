#include "exchange/exchange.h"
#include "serial/serial_link.h"

namespace q7r4 {
namespace {

// The module-wide serial link seen as a DeviceLine.
class SerialLinkLine final : public DeviceLine {
 public:
  bool Open(int portNumber) override { return OpenPort(portNumber); }
  bool Write(const unsigned char* buffer, int count, int* transferred) override {
    return WritePort(buffer, count, transferred);
  }
  bool Read(unsigned char* buffer, int count, int* transferred) override {
    return ReadPort(buffer, count, transferred);
  }
  bool Close() override { return ClosePort(); }
  LinkError LastError() const override { return LastPortError(); }
};

}  // namespace

DeviceLine& SerialDeviceLine() {
  static SerialLinkLine line;
  return line;
}

}  // namespace q7r4
