#pragma once

// What an operator sees of a batch: on a terminal, one live line per port
// (cut to the terminal's width, the outcome held until the device leaves)
// and a total line; without a terminal, one plain line per event; under
// --json, one JSON object per event with its UTC time. All of it through
// the one Output.

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "ctl/output.h"
#include "engine/station.h"

namespace q7r4::ctl {

enum class ScreenMode { Live, Plain, Json };

// How the run ended, for the summary.
struct BatchEnd {
  engine::QueueCounts counts;  // read back from the report
  std::vector<engine::RowStatus> inDoubt;
  std::vector<engine::StationEvent> unrecorded;  // devices written, not recorded
  std::string report;
  bool interrupted = false;
};

class BatchScreen final : public engine::StationEvents {
 public:
  BatchScreen(Output& out, ScreenMode mode, std::vector<engine::PortRef> ports,
              engine::QueueCounts start, bool bell);
  ~BatchScreen() override;
  BatchScreen(const BatchScreen&) = delete;
  BatchScreen& operator=(const BatchScreen&) = delete;

  void OnEvent(const engine::StationEvent& event) override;

  // The last lines: the counts as the report holds them, the rows in doubt
  // and the devices written but not recorded, the time and the rate.
  void Summary(const BatchEnd& end);

  // Devices that failed (not rows): probes that got a wrong answer, Writes
  // that ended in doubt.
  int FailedDevices() const;

 private:
  struct PortLine {
    std::string text;
    std::string cause;
    engine::PortState state = engine::PortState::Waiting;
  };
  std::string EventText(const engine::StationEvent& e) const;
  std::string TotalText() const;
  void Redraw(bool bell);
  std::string Cut(const std::string& text) const;

  Output& out_;
  ScreenMode mode_;
  std::vector<engine::PortRef> ports_;
  std::vector<PortLine> lines_;
  engine::QueueCounts counts_;
  int startDone_ = 0;
  int failedDevices_ = 0;
  bool bell_;
  int drawn_ = 0;  // lines drawn last time, the total line included
  std::size_t width_ = 80;
  std::chrono::steady_clock::time_point started_;
  mutable std::mutex mutex_;
};

// "13 of 40 rows done ..." text pieces shared by the screen and the summary:
// elapsed "1:02:03" and devices per hour.
std::string ElapsedText(std::chrono::steady_clock::duration elapsed);

}  // namespace q7r4::ctl
