#include "station/station_view.h"

#include <QDateTime>
#include <QTimeZone>
#include <algorithm>
#include <cmath>

namespace q7r4::station {

using engine::PortState;
using engine::StationEvent;

namespace {

QString Hex4(std::uint16_t value) {
  return QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0')).toUpper();
}

QString DeviceText(const engine::DeviceSeen& device) {
  return QStringLiteral("ID %1  Ver %2").arg(Hex4(device.id), Hex4(device.ver));
}

}  // namespace

QString HeadlineFor(PortState state) {
  switch (state) {
    case PortState::Waiting:
      return QStringLiteral("WAITING — plug in a device");
    case PortState::Writing:
      return QStringLiteral("WRITING");
    case PortState::Verifying:
      return QStringLiteral("VERIFYING");
    case PortState::Done:
      return QStringLiteral("DONE — remove the device");
    case PortState::DoneAlready:
      return QStringLiteral("DONE ALREADY — remove the device");
    case PortState::Failed:
      return QStringLiteral("FAILED — set the device aside");
    case PortState::PortFailed:
      return QStringLiteral("PORT FAILED");
    case PortState::PortGone:
      return QStringLiteral("PORT GONE — waiting for it to return");
    case PortState::QueueTrouble:
      return QStringLiteral("QUEUE UNREACHABLE — retrying");
    case PortState::Finished:
      return QStringLiteral("FINISHED");
  }
  return {};
}

Tone ToneFor(PortState state) {
  switch (state) {
    case PortState::Writing:
    case PortState::Verifying:
      return Tone::Busy;
    case PortState::Done:
      return Tone::Good;
    case PortState::DoneAlready:
    case PortState::QueueTrouble:
      return Tone::Amber;
    case PortState::Failed:
    case PortState::PortFailed:
      return Tone::Bad;
    case PortState::PortGone:
      return Tone::Gone;
    case PortState::Waiting:
    case PortState::Finished:
      break;
  }
  return Tone::Neutral;
}

QString MacText(const std::string& mac) {
  const QString text = QString::fromStdString(mac);
  if (text.size() != 12) return text;
  QStringList pairs;
  for (int i = 0; i < 12; i += 2) pairs << text.mid(i, 2).toUpper();
  return pairs.join(QLatin1Char(':'));
}

QString DurationText(std::chrono::seconds duration) {
  const auto s = duration.count();
  if (s < 60) return QStringLiteral("%1 s").arg(s);
  if (s < 3600) return QStringLiteral("%1 min").arg((s + 30) / 60);
  const auto minutes = (s + 30) / 60;
  return QStringLiteral("%1 h %2 min").arg(minutes / 60).arg(minutes % 60);
}

QString TileShow::Description() const {
  QStringList parts{word};
  parts << details;
  if (!failure.isEmpty()) parts << failure;
  if (!cause.isEmpty()) parts << cause;
  return parts.join(QStringLiteral("; "));
}

TileModel::TileModel() { Apply(StationEvent{}); }

void TileModel::Apply(const StationEvent& event) {
  // A port that ends (its plan done, or stopped) while a device's outcome
  // shows keeps the outcome: the device is still in its socket.
  const bool holding = show_.state == PortState::Done || show_.state == PortState::DoneAlready ||
                       show_.state == PortState::Failed;
  if (event.state == PortState::Finished && holding) {
    if (!show_.details.contains(QStringLiteral("Port finished"))) {
      show_.details << QStringLiteral("Port finished");
    }
    return;
  }
  StationEvent shown = event;
  if (event.state == PortState::Writing) current_ = event;
  // The verifying step is the same row as the write before it.
  if (event.state == PortState::Verifying && event.row == 0) {
    shown.row = current_.row;
    if (!shown.serial) shown.serial = current_.serial;
    if (shown.mac.empty()) shown.mac = current_.mac;
    if (!shown.device) shown.device = current_.device;
  }

  TileShow s;
  s.state = shown.state;
  s.word = QString::fromLatin1(engine::PortStateWord(shown.state));
  s.headline = HeadlineFor(shown.state);
  s.tone = ToneFor(shown.state);
  s.busy = s.tone == Tone::Busy;
  const bool showsDevice = shown.state != PortState::Waiting &&
                           shown.state != PortState::PortGone && shown.state != PortState::Finished;
  if (showsDevice) {
    if (shown.row > 0) s.details << QStringLiteral("Row %1").arg(shown.row);
    if (shown.serial) s.details << QStringLiteral("Serial %1").arg(*shown.serial);
    if (!shown.mac.empty()) s.details << QStringLiteral("MAC %1").arg(MacText(shown.mac));
    if (shown.device) s.details << DeviceText(*shown.device);
    if (shown.deviceMs > 0 &&
        (shown.state == PortState::Done || shown.state == PortState::Failed)) {
      s.details << (shown.deviceMs < 1000
                        ? QStringLiteral("%1 ms").arg(std::lround(shown.deviceMs))
                        : QStringLiteral("%1 s").arg(shown.deviceMs / 1000.0, 0, 'f', 1));
    }
  }
  const bool failing = shown.state == PortState::Failed || shown.state == PortState::PortFailed ||
                       shown.state == PortState::QueueTrouble || shown.state == PortState::PortGone;
  // A done device may come with a note ("settled: ..."): shown too.
  if (failing || shown.state == PortState::Finished || shown.state == PortState::Done) {
    s.failure = QString::fromStdString(shown.message);
    if (shown.state == PortState::Failed && shown.inDoubt && shown.row > 0) {
      s.failure += QStringLiteral(" (row %1 in doubt)").arg(shown.row);
    }
    s.cause = QString::fromStdString(shown.cause);
  }
  show_ = std::move(s);
}

void TotalsModel::SetCounts(const engine::QueueCounts& counts) { counts_ = counts; }

void TotalsModel::StartRun(Clock::time_point now) {
  runStart_ = now;
  doneTimes_.clear();
}

void TotalsModel::Apply(const StationEvent& event) {
  if (event.counts) counts_ = *event.counts;
  if (event.state == PortState::Failed) ++failed_;
  if (event.state == PortState::Done) {
    // Kept in order: the ports' threads stamp their events a little apart.
    doneTimes_.insert(std::upper_bound(doneTimes_.begin(), doneTimes_.end(), event.time),
                      event.time);
    while (!doneTimes_.empty() && doneTimes_.front() < event.time - kPaceWindow) {
      doneTimes_.pop_front();
    }
  }
}

std::optional<double> TotalsModel::DevicesPerHour(Clock::time_point now) const {
  if (!runStart_) return std::nullopt;
  const auto from = std::max(*runStart_, now - Clock::duration(kPaceWindow));
  // The times are kept in order: a binary search, not a count of them all.
  const auto n = std::distance(std::lower_bound(doneTimes_.begin(), doneTimes_.end(), from),
                               std::upper_bound(doneTimes_.begin(), doneTimes_.end(), now));
  if (n == 0) return std::nullopt;
  // At least a minute, so that the first device does not promise thousands.
  const double seconds = std::max(60.0, std::chrono::duration<double>(now - from).count());
  return static_cast<double>(n) * 3600.0 / seconds;
}

std::optional<std::chrono::seconds> TotalsModel::TimeLeft(Clock::time_point now) const {
  const auto pace = DevicesPerHour(now);
  const int left = counts_.pending + counts_.claimed;
  if (!pace || left == 0) return std::nullopt;
  return std::chrono::seconds(static_cast<long long>(std::ceil(left * 3600.0 / *pace)));
}

int TotalsModel::ProgressPermille() const {
  if (counts_.rows <= 0) return 0;
  return static_cast<int>(static_cast<long long>(counts_.done) * 1000 / counts_.rows);
}

QString TotalsModel::Description(Clock::time_point now) const {
  QString text = QStringLiteral("%1 of %2 done, %3 in doubt, %4 pending")
                     .arg(counts_.done)
                     .arg(counts_.rows)
                     .arg(counts_.inDoubt)
                     .arg(counts_.pending + counts_.claimed);
  text += failed_ == 1 ? QStringLiteral(", 1 failed device")
                       : QStringLiteral(", %1 failed devices").arg(failed_);
  if (const auto pace = DevicesPerHour(now)) {
    text += QStringLiteral("; %1 devices per hour").arg(std::lround(*pace));
    if (const auto left = TimeLeft(now)) {
      text += QStringLiteral("; about %1 left").arg(DurationText(*left));
    }
  }
  return text;
}

QString LogLine(const StationEvent& event) {
  const QDateTime when = QDateTime::fromMSecsSinceEpoch(
      std::chrono::duration_cast<std::chrono::milliseconds>(event.time.time_since_epoch()).count());
  QStringList parts{when.toString(QStringLiteral("HH:mm:ss")),
                    QString::fromStdString(event.port.label)};
  if (event.row > 0) parts << QStringLiteral("row %1").arg(event.row);
  if (event.serial) parts << QStringLiteral("serial %1").arg(*event.serial);
  parts << QString::fromLatin1(engine::PortStateWord(event.state));
  if (!event.message.empty()) parts << QString::fromStdString(event.message);
  return parts.join(QStringLiteral("  "));
}

}  // namespace q7r4::station
