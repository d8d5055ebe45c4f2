#pragma once

// The live list of serial ports for the start panel: polled once a second,
// so that an adapter plugged in or pulled out appears or disappears within
// about a second.

#include <QObject>
#include <QString>
#include <QTimer>
#include <memory>
#include <vector>

#include "serial/port_list.h"

namespace q7r4::station {

struct WatchedPort {
  PortEntry entry;  // number, path, maker, serial number
  QString byId;     // its name under /dev/serial/by-id, or empty
  QString label;    // "COM1"
  bool operator==(const WatchedPort& other) const {
    return entry.devicePath == other.entry.devicePath && entry.number == other.entry.number &&
           entry.manufacturer == other.entry.manufacturer &&
           entry.serialNumber == other.entry.serialNumber && byId == other.byId;
  }
  // "COM1  /dev/ttyUSB0  usb-FTDI_FT232R_A10K-if00-port0  FTDI  A10K"
  QString Text() const;
};

// The name a link in `byIdDir` gives `devicePath`, or empty.
QString ByIdName(const QString& devicePath, const QString& byIdDir);

class PortWatch : public QObject {
  Q_OBJECT
 public:
  // Polls `discovery` every `intervalMs`; listed paths that do not exist
  // (a simulator that ended) are left out.
  explicit PortWatch(std::unique_ptr<PortDiscovery> discovery, int intervalMs = 1000,
                     QString byIdDir = QStringLiteral("/dev/serial/by-id"),
                     QObject* parent = nullptr);

  const std::vector<WatchedPort>& Ports() const { return ports_; }
  // Looks now, without waiting for the timer.
  void Poll();
  // Stops and resumes the polling (while no one looks at the list).
  void SetActive(bool active);

 signals:
  void portsChanged();

 private:
  std::unique_ptr<PortDiscovery> discovery_;
  QString byIdDir_;
  QTimer timer_;
  std::vector<WatchedPort> ports_;
};

}  // namespace q7r4::station
