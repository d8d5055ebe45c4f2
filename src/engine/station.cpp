#include "engine/station.h"

#include <algorithm>
#include <ctime>
#include <thread>
#include <utility>

#include "exchange/config_block.h"

namespace q7r4::engine {

const char* PortStateWord(PortState state) {
  switch (state) {
    case PortState::Waiting:
      return "WAITING";
    case PortState::Writing:
      return "WRITING";
    case PortState::Verifying:
      return "VERIFYING";
    case PortState::Done:
      return "DONE";
    case PortState::DoneAlready:
      return "DONE ALREADY";
    case PortState::Failed:
      return "FAILED";
    case PortState::PortFailed:
      return "PORT FAILED";
    case PortState::PortGone:
      return "PORT GONE";
    case PortState::QueueTrouble:
      return "QUEUE UNREACHABLE";
    case PortState::Finished:
      return "FINISHED";
  }
  return "WAITING";
}

namespace {

// How long a line must stay quiet before a port starts on a resumed run or
// goes on after a reply out of step, and the longest it waits for that.
constexpr int kQuietMs = 100;
constexpr int kSettleMaxMs = 2000;
// How often a queue that cannot be reached is tried again.
constexpr std::chrono::milliseconds kQueueRetry{1000};

// The date stamp the block carries: local time now.
LocalDateTime LocalNow() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

DeviceSeen SeenOf(const ReplyFields& reply) { return {reply.Ser, reply.ID, reply.Ver}; }

// Sleeps `wait`, in small steps so that a stop is seen soon; false on a stop.
bool Pause(std::chrono::milliseconds wait, const std::atomic<bool>& stop) {
  const auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    if (stop) return false;
    std::this_thread::sleep_for(std::min(wait, std::chrono::milliseconds(20)));
  }
  return !stop;
}

// A probe that got no byte at all: the socket is empty.
bool Silent(const ExchangeResult& r) {
  return !r.reply && r.linkError && r.linkError->bytesMoved == 0 &&
         r.line1 == "Error: device not answered!";
}

// A reply that does not belong to its frame, or part of one: a late reply
// may follow.
bool OutOfStep(const ExchangeResult& r) {
  return !r.ok && (r.reply || (r.linkError && r.linkError->bytesMoved > 0));
}

}  // namespace

struct Station::State {
  PortRef port;
  std::unique_ptr<DeviceLink> link;
  WorkQueue& queue;
  StationEvents& events;
  StationOptions options;
  std::vector<StationEvent> unrecorded;
  // The device the port handled last, until it leaves (its outcome holds).
  std::optional<DeviceSeen> present;
  // The last event shown while waiting, so that a probe repeats none.
  std::string shown;
  // Set when the port cannot go on (a row whose block cannot be built).
  bool ended = false;

  StationEvent Event(PortState state, const WorkRow* row = nullptr) const {
    StationEvent e;
    e.port = port;
    e.state = state;
    if (row != nullptr) {
      e.row = row->row;
      e.serial = row->serial;
      e.mac = row->mac;
    }
    return e;
  }

  void Emit(StationEvent e) {
    e.time = std::chrono::system_clock::now();
    shown = std::string(PortStateWord(e.state)) + "|" + std::to_string(e.row) + "|" + e.message;
    events.OnEvent(e);
  }

  // Emits a waiting-time event unless it is the one shown already.
  void EmitOnce(StationEvent e) {
    const std::string key =
        std::string(PortStateWord(e.state)) + "|" + std::to_string(e.row) + "|" + e.message;
    if (key != shown) Emit(std::move(e));
  }

  std::optional<QueueCounts> Counts() {
    try {
      return queue.Count();
    } catch (const QueueError&) {
      return std::nullopt;
    }
  }

  void PutBack(int row) {
    try {
      queue.PutBack(row);
    } catch (const QueueError&) {
      // A queue out of reach gives the claim back by itself (a ledger's
      // claims lapse; a report's claims are never written).
    }
  }

  std::optional<SealedBlock> Block(const WorkRow& row, bool writeMode) {
    BlockResult built = BuildConfigBlock(row.fields, writeMode, LocalNow());
    if (auto* sealed = std::get_if<SealedBlock>(&built)) return *sealed;
    StationEvent e = Event(PortState::Failed, &row);
    e.message = std::get<FieldFailure>(built).message;
    Emit(std::move(e));
    ended = true;
    return std::nullopt;
  }

  std::optional<WorkRow> Take(const std::atomic<bool>& stop) {
    for (;;) {
      try {
        return queue.Take(port);
      } catch (const QueueError& error) {
        StationEvent e =
            Event(error.Unreachable() ? PortState::QueueTrouble : PortState::PortFailed);
        e.message = error.what();
        if (!error.Unreachable()) {
          Emit(std::move(e));
          return std::nullopt;
        }
        EmitOnce(std::move(e));
        if (!Pause(kQueueRetry, stop)) return std::nullopt;
      }
    }
  }

  // What a device that reports a serial number of the plan means: a done
  // row (DONE ALREADY), a row in flight or in doubt that it settles, or a
  // row another port of this run holds. True when the device is one of
  // these and must not be written.
  bool Known(const DeviceSeen& seen) {
    const std::optional<RowStatus> found = queue.FindBySerial(seen.serial);
    if (!found) return false;
    present = seen;
    if (found->heldHere) {
      // This run is on that row. A device that reports it before its Write
      // holds it from a run whose report no longer says so: never write a
      // second device with it; set this one aside.
      if (found->state == RowState::Claimed && found->port == port) {
        StationEvent e = Event(PortState::Failed);
        e.row = found->row;
        e.serial = seen.serial;
        e.device = seen;
        e.message = "the device reports serial number " + std::to_string(seen.serial) + " of row " +
                    std::to_string(found->row) +
                    " already, which the report does not hold; not written";
        Emit(std::move(e));
      }
      return true;
    }
    StationEvent e = Event(PortState::DoneAlready);
    e.row = found->row;
    e.serial = seen.serial;
    e.mac = found->mac;
    e.device = seen;
    if (found->state != RowState::Done) {
      RowEnd end;
      end.verified = true;
      end.port = port;
      end.device = seen;
      end.time = std::chrono::system_clock::now();
      queue.Settle(found->row, end);
      e.state = PortState::Done;
      e.message = "settled: the device holds the row's serial number";
    }
    e.counts = Counts();
    Emit(std::move(e));
    return true;
  }

  // Probes until a device that is to be written answers: its identity, or
  // nothing on a stop (or, without wait, when the one device cannot be).
  std::optional<DeviceSeen> WaitForDevice(const WorkRow& row, const std::atomic<bool>& stop) {
    if (!present) EmitOnce(Event(PortState::Waiting, &row));
    for (;;) {
      if (stop) return std::nullopt;
      if (!link->Present()) {
        present.reset();
        link->Close();
        StationEvent e = Event(PortState::PortGone, &row);
        e.message = "port gone, waiting for it";
        EmitOnce(std::move(e));
        if (!options.wait) return std::nullopt;
      } else if (const std::optional<SealedBlock> probe = Block(row, false); !probe) {
        return std::nullopt;
      } else {
        const ExchangeResult r = link->Exchange(*probe, false);
        if (OutOfStep(r)) link->DiscardUntilQuiet(kQuietMs, kSettleMaxMs);
        if (r.ok) {
          const DeviceSeen seen = SeenOf(*r.reply);
          if (!present || *present != seen) {
            try {
              if (!Known(seen)) return seen;
            } catch (const QueueError& error) {
              StationEvent e = Event(PortState::QueueTrouble, &row);
              e.message = error.what();
              EmitOnce(std::move(e));
            }
            if (!options.wait) return std::nullopt;
          }
        } else if (Silent(r)) {
          if (present || shown.rfind("WAITING|", 0) != 0) {
            present.reset();
            if (options.wait) EmitOnce(Event(PortState::Waiting, &row));
          }
          if (!options.wait) {
            StationEvent e = Event(PortState::Failed, &row);
            e.message = r.result;
            e.cause = CauseOf(*r.linkError, options.frontEnd);
            Emit(std::move(e));
            return std::nullopt;
          }
        } else {
          // A device that answers wrongly, or a port that cannot be opened.
          present.reset();
          StationEvent e = Event(r.reply || (r.linkError && r.linkError->bytesMoved > 0)
                                     ? PortState::Failed
                                     : PortState::PortFailed);
          e.message = r.result;
          if (r.linkError) e.cause = CauseOf(*r.linkError, options.frontEnd);
          if (r.reply) e.device = SeenOf(*r.reply);
          EmitOnce(std::move(e));
          if (!options.wait) return std::nullopt;
        }
      }
      if (!Pause(options.probeInterval, stop)) return std::nullopt;
    }
  }

  // Writes the row to the device the probe saw, verifies and records it.
  // False when the port must stop taking rows.
  bool Write(const WorkRow& row, const DeviceSeen& seen, const std::atomic<bool>& stop) {
    const std::optional<SealedBlock> writeBlock = Block(row, true);
    const std::optional<SealedBlock> readBlock = Block(row, false);
    if (!writeBlock || !readBlock) {
      PutBack(row.row);
      return false;
    }
    try {
      queue.MarkInFlight(row.row, port, seen);
    } catch (const QueueError& error) {
      PutBack(row.row);
      StationEvent e =
          Event(error.Unreachable() ? PortState::QueueTrouble : PortState::PortFailed, &row);
      e.message = error.what();
      Emit(std::move(e));
      return error.Unreachable() && Pause(kQueueRetry, stop);
    }
    Emit(Event(PortState::Writing, &row));
    std::optional<DeviceSeen> device = seen;
    const ExchangeResult written = link->Exchange(*writeBlock, true);
    if (OutOfStep(written)) link->DiscardUntilQuiet(kQuietMs, kSettleMaxMs);
    if (written.reply) device = SeenOf(*written.reply);
    double ms = written.ms;
    RowEnd end;
    std::string cause;
    if (!written.ok) {
      end.message = written.result;
      if (written.linkError) cause = CauseOf(*written.linkError, options.frontEnd);
    } else {
      Emit(Event(PortState::Verifying, &row));
      const ExchangeResult verified = link->Exchange(*readBlock, false);
      if (OutOfStep(verified)) link->DiscardUntilQuiet(kQuietMs, kSettleMaxMs);
      ms += verified.ms;
      if (verified.reply) device = SeenOf(*verified.reply);
      if (!verified.ok) {
        end.message = verified.result;
        if (verified.linkError) cause = CauseOf(*verified.linkError, options.frontEnd);
      } else if (row.serial && verified.reply->Ser != *row.serial) {
        end.message = "Error: serial not taken (the device reports " +
                      std::to_string(verified.reply->Ser) + ")";
      } else {
        end.verified = true;
      }
    }
    end.port = port;
    end.device = device;
    end.time = std::chrono::system_clock::now();
    present = device;

    StationEvent e = Event(end.verified ? PortState::Done : PortState::Failed, &row);
    e.device = device;
    e.deviceMs = ms;
    e.inDoubt = !end.verified;
    if (end.verified && device) e.serial = device->serial;
    try {
      queue.Record(row.row, end);
    } catch (const std::exception& error) {
      e.unrecorded = true;
      e.message = end.verified ? "written, not recorded: " + std::string(error.what())
                               : end.message + "; not recorded: " + error.what();
      e.cause = cause;
      e.counts = Counts();
      unrecorded.push_back(e);
      Emit(std::move(e));
      return false;
    }
    e.message = end.message;
    e.cause = cause;
    e.counts = Counts();
    Emit(std::move(e));
    return true;
  }
};

Station::Station(PortRef port, std::unique_ptr<DeviceLink> link, WorkQueue& queue,
                 StationEvents& events, StationOptions options)
    : state_(std::make_unique<State>(
          State{std::move(port), std::move(link), queue, events, options, {}, {}, {}})) {}

Station::~Station() = default;

const std::vector<StationEvent>& Station::Unrecorded() const { return state_->unrecorded; }

void Station::Run(const std::atomic<bool>& stop) {
  State& s = *state_;
  if (s.options.settleFirst && s.link->Present()) s.link->DiscardUntilQuiet(kQuietMs, kSettleMaxMs);
  bool first = true;
  while (!stop) {
    if (!first && !s.options.wait) break;
    first = false;
    const std::optional<WorkRow> row = s.Take(stop);
    if (!row) break;
    const std::optional<DeviceSeen> device = s.WaitForDevice(*row, stop);
    if (!device) {
      s.PutBack(row->row);
      if (s.ended) break;
      continue;
    }
    if (!s.Write(*row, *device, stop)) break;
  }
  s.link->Close();
  s.Emit(s.Event(PortState::Finished));
}

}  // namespace q7r4::engine
