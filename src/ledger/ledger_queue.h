#pragma once

// The ledger as a station's work queue: one plan, one station name, the
// ports this process serves. Each claim is one short transaction (no lock
// is held while a device is written); a row's end that the ledger cannot
// take goes to the port's journal and is recorded when it answers again.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engine/work_queue.h"
#include "ledger/journal.h"
#include "ledger/ledger.h"

namespace q7r4::ledger {

struct QueueOptions {
  std::string plan;
  std::string station;
  std::vector<engine::PortRef> ports;  // the ports this process serves
  std::filesystem::path journalFolder = DefaultJournalFolder();
  // How often a journal is offered to the ledger again while it is down.
  std::chrono::milliseconds retryEvery{1000};
};

class LedgerQueue final : public engine::WorkQueue {
 public:
  // Takes the station's ports for this process (LedgerError naming the
  // process that holds one), records what the journals of an earlier run
  // hold, and then recovers what an earlier process of this station left on
  // these ports: claimed rows back to pending, rows in flight in doubt (a
  // device that reports such a row's serial number settles it later).
  LedgerQueue(std::unique_ptr<Ledger> ledger, QueueOptions options);
  ~LedgerQueue() override;
  LedgerQueue(const LedgerQueue&) = delete;
  LedgerQueue& operator=(const LedgerQueue&) = delete;

  std::optional<engine::WorkRow> Take(const engine::PortRef& port) override;
  void PutBack(int row) override;
  void MarkInFlight(int row, const engine::PortRef& port, const engine::DeviceSeen& probe) override;
  void Record(int row, const engine::RowEnd& end) override;
  std::optional<engine::RowStatus> FindBySerial(std::uint16_t serial) override;
  void Settle(int row, const engine::RowEnd& end) override;
  std::vector<engine::RowStatus> Release(const std::vector<int>& rows) override;
  std::vector<engine::RowStatus> InDoubt() override;
  // The plan's counts over every station. Each port asks after each device
  // and a reading goes over all the plan's rows, so a reading is used again
  // for up to kCountsReused, with this process's own claims and row ends
  // since applied to it; other stations' progress shows at the next reading.
  engine::QueueCounts Count() override;
  // The counts read from the ledger now, whatever Count() has read before.
  engine::QueueCounts CountNow();
  static constexpr std::chrono::milliseconds kCountsReused{500};

  // Offers the journals to the ledger now; true when nothing is left in
  // them. The queue also does this by itself about every second.
  bool Flush();
  // Row ends kept in the journals, not yet in the ledger.
  std::size_t Unrecorded();

  const std::string& LedgerShown() const { return ledger_->Shown(); }

 private:
  void HoldPorts();
  void ReleasePorts() noexcept;
  bool FlushLocked();
  engine::QueueCounts CountLocked();
  Journal& JournalOf(const std::string& portLabel);
  void RetryLoop();
  template <typename Work>
  auto Guarded(Work&& work) -> decltype(work());

  std::unique_ptr<Ledger> ledger_;
  QueueOptions options_;
  std::string host_;
  std::mutex mutex_;
  std::vector<std::pair<std::string, Journal>> journals_;  // one per port label
  std::vector<JournalEntry> pending_;                      // not yet in the ledger, in order
  std::set<int> heldHere_;
  std::optional<engine::QueueCounts> counts_;  // the last reading, with our changes since
  std::chrono::steady_clock::time_point countedAt_;
  std::string lastOutage_;
  int heldGeneration_ = 0;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread retry_;
};

}  // namespace q7r4::ledger
