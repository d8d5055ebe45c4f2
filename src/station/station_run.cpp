#include "station/station_run.h"

#include <exception>

namespace q7r4::station {

using engine::PortState;
using engine::StationEvent;

StationRun::StationRun(std::shared_ptr<engine::WorkQueue> queue, PlanSource& source,
                       engine::StationOptions options, QObject* parent)
    : QObject(parent), queue_(std::move(queue)), source_(source), options_(options) {
  qRegisterMetaType<StationEvent>();
  connect(&relay_, &EventRelay::eventArrived, this, &StationRun::Track, Qt::QueuedConnection);
}

StationRun::~StationRun() {
  stop_ = true;
  JoinAll();
}

void StationRun::Start(const std::vector<engine::PortRef>& ports) {
  JoinAll();
  stop_ = false;
  for (const engine::PortRef& port : ports) {
    ++running_;
    threads_.emplace_back([this, port] {
      try {
        engine::Station station(port, source_.OpenLink(port), *queue_, relay_, options_);
        station.Run(stop_);
      } catch (const std::exception& e) {
        StationEvent failed;
        failed.port = port;
        failed.state = PortState::Finished;
        failed.time = std::chrono::system_clock::now();
        failed.message = e.what();
        relay_.OnEvent(failed);
      }
      QMetaObject::invokeMethod(this, &StationRun::PortEnded, Qt::QueuedConnection);
    });
  }
}

void StationRun::Stop() { stop_ = true; }

std::vector<engine::PortRef> StationRun::InFlight() const {
  std::vector<engine::PortRef> ports;
  for (const auto& [label, port] : inFlight_) ports.push_back(port);
  return ports;
}

void StationRun::Track(const StationEvent& e) {
  if (e.state == PortState::Writing || e.state == PortState::Verifying) {
    inFlight_[e.port.label] = e.port;
  } else {
    inFlight_.erase(e.port.label);
  }
  emit stationEvent(e);
}

void StationRun::PortEnded() {
  if (--running_ > 0) return;
  JoinAll();
  emit finished();
}

void StationRun::JoinAll() {
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

}  // namespace q7r4::station
