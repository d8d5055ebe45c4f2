#pragma once

// What the station window shows, worked out from the engine's events without
// a widget: the state of one port's tile, the totals of the plan and the
// line of the event log. The window paints these; tests read them.

#include <QString>
#include <QStringList>
#include <chrono>
#include <deque>
#include <optional>

#include "engine/station.h"

namespace q7r4::station {

// The colour family of a tile.
enum class Tone {
  Neutral,  // waiting, finished
  Busy,     // writing, verifying (blue, with a busy bar)
  Good,     // done (green)
  Amber,    // done already, queue unreachable
  Bad,      // failed, port failed (red)
  Gone,     // port gone (dark)
};

// One port's tile as it is now.
struct TileShow {
  engine::PortState state = engine::PortState::Waiting;
  QString word;      // "WAITING", "DONE", ... (the engine's state word)
  QString headline;  // the big line: "DONE — remove the device"
  Tone tone = Tone::Neutral;
  bool busy = false;    // a busy bar runs
  QStringList details;  // "Row 12", "Serial 2012", "MAC 00:12:...", "ID 0001  Ver 8103", "4.2 s"
  QString failure;      // the failure or message in one line, or empty
  QString cause;        // the connection doctor's cause and fix, or empty
  // The accessible description: the state word, the details, and on a
  // failure the failure and its cause.
  QString Description() const;
};

// A tile's state, fed with the events of its port in order.
class TileModel {
 public:
  TileModel();
  void Apply(const engine::StationEvent& event);
  const TileShow& Show() const { return show_; }

 private:
  TileShow show_;
  // The row being written, kept so that Verifying, which may carry less,
  // still shows it.
  engine::StationEvent current_;
};

// "WAITING — plug in a device", "DONE — remove the device", ...
QString HeadlineFor(engine::PortState state);
Tone ToneFor(engine::PortState state);
// "0012AB34CD56" as "00:12:AB:34:CD:56"; other texts as they are.
QString MacText(const std::string& mac);
// Seconds as "4.2 s", minutes as "3 min", hours as "1 h 20 min".
QString DurationText(std::chrono::seconds duration);

// The plan's totals: the queue's counts (all stations, for a ledger) from the
// latest event that carries them, the devices that failed at this station,
// and the pace of the last 15 minutes.
class TotalsModel {
 public:
  using Clock = std::chrono::system_clock;
  static constexpr std::chrono::minutes kPaceWindow{15};

  // The counts read from the queue when the plan was opened.
  void SetCounts(const engine::QueueCounts& counts);
  // The run starts now: the pace counts from here.
  void StartRun(Clock::time_point now);
  void Apply(const engine::StationEvent& event);

  const engine::QueueCounts& Counts() const { return counts_; }
  int FailedDevices() const { return failed_; }
  // Devices done per hour over the last 15 minutes (or since the run
  // started, when that is shorter); empty before the first device.
  std::optional<double> DevicesPerHour(Clock::time_point now) const;
  // The time the rows not yet done need at that pace; empty without a pace
  // or with no row left.
  std::optional<std::chrono::seconds> TimeLeft(Clock::time_point now) const;
  // Done rows of all rows, 0..1000.
  int ProgressPermille() const;
  // "12 of 20 done, 1 in doubt, 7 pending, 2 failed devices; 240 devices
  // per hour; about 2 min left".
  QString Description(Clock::time_point now) const;

 private:
  engine::QueueCounts counts_;
  int failed_ = 0;
  std::optional<Clock::time_point> runStart_;
  std::deque<Clock::time_point> doneTimes_;  // within the pace window
};

// One line of the event log: "10:30:04  COM1  row 12  serial 2012  DONE  Write OK".
QString LogLine(const engine::StationEvent& event);

}  // namespace q7r4::station
