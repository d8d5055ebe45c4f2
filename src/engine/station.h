#pragma once

// One port of a production station: probe the socket, wait for a new
// device, claim a row, mark it in flight, write, verify, record, hold the
// outcome until the device leaves, and again. It prints nothing: what
// happens goes to StationEvents (a terminal screen, JSON lines, a window).

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/device_link.h"
#include "engine/work_queue.h"

namespace q7r4::engine {

enum class PortState {
  Waiting,       // no device, or the last one has not left yet
  Writing,       // the Write frame is out
  Verifying,     // the verifying Read is out
  Done,          // verified and recorded: remove the device
  DoneAlready,   // the device reports a row done before: remove it, not written
  Failed,        // this device failed: set it aside (message, cause)
  PortFailed,    // the port cannot be opened or answers wrongly (message, cause)
  PortGone,      // the device path vanished; waiting for it to return
  QueueTrouble,  // the queue cannot be reached; retrying (message)
  Finished,      // the port's loop ended (plan done for it, stopped, or one device without wait)
};

// "WAITING", "WRITING", "VERIFYING", "DONE", "DONE ALREADY", "FAILED",
// "PORT FAILED", "PORT GONE", "QUEUE UNREACHABLE", "FINISHED".
const char* PortStateWord(PortState state);

struct StationEvent {
  PortRef port;
  PortState state = PortState::Waiting;
  std::chrono::system_clock::time_point time{};
  int row = 0;                          // 0 when no row is concerned
  std::optional<std::uint16_t> serial;  // the row's or the device's serial number
  std::string mac;
  std::optional<DeviceSeen> device;  // what the device reported
  std::string message;               // the failure or the outcome in one line
  std::string cause;                 // the connection doctor's cause and fix, or empty
  double deviceMs = 0;               // Done / Failed: the time the device took
  // After a row's end (Done, DoneAlready, Failed, a settlement): the plan's
  // counts as the queue holds them, read back after the record.
  std::optional<QueueCounts> counts;
  // Failed after its Write frame went out: the row is in doubt.
  bool inDoubt = false;
  // A device written but whose end could not be recorded: the station stops
  // taking rows. The message names the device and its serial number.
  bool unrecorded = false;
};

// Called from the station's thread; an implementation serialises its own
// output (a window posts it to its event loop).
class StationEvents {
 public:
  virtual ~StationEvents() = default;
  virtual void OnEvent(const StationEvent& event) = 0;
};

struct StationOptions {
  // Station mode: after a device, wait for it to leave and for the next.
  // Without it, the port handles one device and finishes.
  bool wait = false;
  // Time between two probes while a port waits.
  std::chrono::milliseconds probeInterval{300};
  // A run that goes on from an earlier one drops a late reply first.
  bool settleFirst = false;
  // Whose words the connection doctor's causes use ("run q7r4ctl ports").
  FrontEnd frontEnd = FrontEnd::Ctl;
};

class Station {
 public:
  Station(PortRef port, std::unique_ptr<DeviceLink> link, WorkQueue& queue, StationEvents& events,
          StationOptions options);
  ~Station();
  Station(const Station&) = delete;
  Station& operator=(const Station&) = delete;

  // Runs the port's loop until no row is left for it, `stop` is set (seen
  // at device boundaries: a device in flight finishes), or, without wait,
  // after one device. Ends with a Finished event.
  void Run(const std::atomic<bool>& stop);

  // The devices this port wrote whose end the queue could not record.
  const std::vector<StationEvent>& Unrecorded() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace q7r4::engine
