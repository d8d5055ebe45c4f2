#pragma once

// A run of the station: one engine Station per port, each on a thread of its
// own, their events handed to the window's thread through queued signals.
// Nothing here waits on a port in the window's thread except the
// destructor, which first tells every port to stop.

#include <QObject>
#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/station.h"
#include "station/plan_source.h"

Q_DECLARE_METATYPE(q7r4::engine::StationEvent)

namespace q7r4::station {

// Passes the events of the port threads on as a signal; connected with a
// queued connection, they reach the window's thread in order.
class EventRelay : public QObject, public engine::StationEvents {
  Q_OBJECT
 public:
  using QObject::QObject;
  void OnEvent(const engine::StationEvent& event) override { emit eventArrived(event); }

 signals:
  void eventArrived(const q7r4::engine::StationEvent& event);
};

class StationRun : public QObject {
  Q_OBJECT
 public:
  StationRun(std::shared_ptr<engine::WorkQueue> queue, PlanSource& source,
             engine::StationOptions options, QObject* parent = nullptr);
  // Stops every port at its device boundary and waits for it.
  ~StationRun() override;
  StationRun(const StationRun&) = delete;
  StationRun& operator=(const StationRun&) = delete;

  // Starts one thread per port.
  void Start(const std::vector<engine::PortRef>& ports);
  // Asks every port to stop at its next device boundary; finished() follows.
  void Stop();
  bool Running() const { return running_ > 0; }
  bool Stopping() const { return stop_.load(); }
  // The ports whose device is being written or verified now.
  std::vector<engine::PortRef> InFlight() const;

 signals:
  void stationEvent(const q7r4::engine::StationEvent& event);
  void finished();

 private:
  void Track(const engine::StationEvent& event);
  void PortEnded();
  void JoinAll();

  std::shared_ptr<engine::WorkQueue> queue_;
  PlanSource& source_;
  engine::StationOptions options_;
  std::atomic<bool> stop_{false};
  EventRelay relay_;
  std::vector<std::thread> threads_;
  int running_ = 0;
  std::map<std::string, engine::PortRef> inFlight_;  // by label
};

}  // namespace q7r4::station
