#include "station/port_watch.h"

#include <QDir>
#include <QFileInfo>
#include <utility>

namespace q7r4::station {

QString WatchedPort::Text() const {
  QStringList parts{label, QString::fromStdString(entry.devicePath)};
  if (!byId.isEmpty()) parts << byId;
  if (!entry.manufacturer.empty()) parts << QString::fromStdString(entry.manufacturer);
  if (!entry.serialNumber.empty()) parts << QString::fromStdString(entry.serialNumber);
  return parts.join(QStringLiteral("  "));
}

QString ByIdName(const QString& devicePath, const QString& byIdDir) {
  const QString target = QFileInfo(devicePath).canonicalFilePath();
  if (target.isEmpty()) return {};
  const QFileInfoList links = QDir(byIdDir).entryInfoList(QDir::System | QDir::Files);
  for (const QFileInfo& link : links) {
    if (link.isSymLink() && link.canonicalFilePath() == target) return link.fileName();
  }
  return {};
}

PortWatch::PortWatch(std::unique_ptr<PortDiscovery> discovery, int intervalMs, QString byIdDir,
                     QObject* parent)
    : QObject(parent), discovery_(std::move(discovery)), byIdDir_(std::move(byIdDir)) {
  Poll();
  timer_.setInterval(intervalMs);
  connect(&timer_, &QTimer::timeout, this, &PortWatch::Poll);
  timer_.start();
}

void PortWatch::SetActive(bool active) {
  if (active == timer_.isActive()) return;
  if (active) {
    Poll();
    timer_.start();
  } else {
    timer_.stop();
  }
}

void PortWatch::Poll() {
  std::vector<WatchedPort> now;
  for (PortEntry& entry : discovery_->Ports()) {
    const QString path = QString::fromStdString(entry.devicePath);
    if (!QFileInfo::exists(path)) continue;
    WatchedPort p;
    p.label = QStringLiteral("COM%1").arg(entry.number);
    p.byId = ByIdName(path, byIdDir_);
    p.entry = std::move(entry);
    now.push_back(std::move(p));
  }
  if (now == ports_) return;
  ports_ = std::move(now);
  emit portsChanged();
}

}  // namespace q7r4::station
