#pragma once

// The rows a station works through, and the one rule they keep: once a
// Write frame has gone out for a row, that row belongs to the device it went
// to, whatever is killed, restarted or run twice. A serial number goes to at
// most one device.
//
// Two queues stand behind this interface: the report file beside a plan
// (one run at a time, locked) and the ledger shared by several stations
// (SQLite on one machine, PostgreSQL across many). Every call may be made
// from any port's thread at any time; an implementation serialises them.
//
// A row's life:
//
//   pending --Take--> claimed --MarkInFlight--> in flight --Record--> done
//      ^                 |                          |                  or
//      +----PutBack------+                          +--Record------> in doubt
//      +----Release--------------------------------------------------+
//
// A row in flight or in doubt is never handed to another device. Any device
// read later that reports its serial number settles it (`Settle`): done,
// with that device's identity, and not written again. Only the operator's
// `Release` (no device holds it) makes it pending again.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "types/field_texts.h"

namespace q7r4::engine {

// A port as the user named it and the device path that is opened.
struct PortRef {
  std::string label;   // "COM1", or the path as given
  std::string device;  // "/dev/ttyUSB0"
  bool operator==(const PortRef&) const = default;
};

// What a device said of itself in a complete reply whose seal echo matched.
struct DeviceSeen {
  std::uint16_t serial = 0;  // reply offset 51
  std::uint16_t id = 0;      // reply offset 3, the device's ID
  std::uint16_t ver = 0;     // reply offset 1, firmware version
  bool operator==(const DeviceSeen&) const = default;
};

// One row of a plan with everything a station needs to write it: the
// complete field texts (Windows-1252, passwords included), resolved once,
// so that every station writes the same record for the row.
struct WorkRow {
  int row = 0;  // 1 for the plan's first row
  FieldTexts fields;
  // The serial number the row gives the device; empty when the plan sets
  // none (--same-serial: every device gets the settings file's number, which
  // is no planned identity and settles nothing).
  std::optional<std::uint16_t> serial;
  std::string mac;         // the MAC the row gives, as 12 hex digits, or empty
  std::string pinnedPort;  // the label of the only port that may take it, or empty
  bool operator==(const WorkRow&) const = default;
};

enum class RowState {
  Pending,   // no device has it; the next Take may hand it out
  Claimed,   // handed to a port; no Write frame has gone out yet
  InFlight,  // its Write frame is going out or went out; no end recorded
  InDoubt,   // a Write frame went out and the row did not end verified
  Done,      // verified on a device
};

// "pending", "claimed", "in flight", "in doubt", "done".
const char* RowStateText(RowState state);

// The end of a row after its Write frame went out, or a settlement.
struct RowEnd {
  bool verified = false;             // true: done; false: in doubt
  std::string message;               // in doubt: why ("Error CRC", "device not answered", ...)
  PortRef port;                      // where the device was
  std::optional<DeviceSeen> device;  // what the device last reported, if it did
  std::chrono::system_clock::time_point time{};
};

// A row as the queue holds it now, for finding, listing and releasing.
struct RowStatus {
  int row = 0;
  RowState state = RowState::Pending;
  std::optional<std::uint16_t> serial;  // the row's planned serial number
  std::string mac;
  PortRef port;                      // the port that holds or held it, if any
  std::string station;               // the station that holds or held it (ledger), else empty
  std::optional<DeviceSeen> device;  // the device identity last recorded for it
  std::string message;               // the in-doubt message, or the last outcome's text
  std::chrono::system_clock::time_point since{};  // the last change
  // True while a port of this very process holds it (taken or in flight
  // here and now). Such a row is not settled by another port's device.
  bool heldHere = false;
};

// The plan's rows as the queue holds them (all stations, for the ledger).
struct QueueCounts {
  int rows = 0;
  int pending = 0;
  int claimed = 0;  // claimed or in flight
  int inDoubt = 0;
  int done = 0;
  bool operator==(const QueueCounts&) const = default;
};

// The queue cannot be read or written. `unreachable`: an outage that may
// pass (ledger server down, file locked, disk full); the caller retries or
// stops taking rows. Otherwise a refusal (the queue's rules say no).
class QueueError : public std::runtime_error {
 public:
  QueueError(const std::string& what, bool unreachable)
      : std::runtime_error(what), unreachable_(unreachable) {}
  bool Unreachable() const { return unreachable_; }

 private:
  bool unreachable_;
};

class WorkQueue {
 public:
  virtual ~WorkQueue() = default;

  // The next pending row that `port` may take (pinned to its label or to no
  // port), claimed for it; empty when none is left for this port.
  virtual std::optional<WorkRow> Take(const PortRef& port) = 0;

  // Gives a claimed row back as pending, untouched: no Write frame went out.
  virtual void PutBack(int row) = 0;

  // Records, durably, that the Write frame of a claimed row is about to go
  // out to the device the probe saw on `port`. When this throws, the frame
  // must not go out (and the row stays claimed; PutBack it).
  virtual void MarkInFlight(int row, const PortRef& port, const DeviceSeen& probe) = 0;

  // Records the end of a row that is in flight: done or in doubt. Durable
  // before it returns; throws QueueError when it cannot be recorded.
  virtual void Record(int row, const RowEnd& end) = 0;

  // The row that is not pending and whose planned serial number is `serial`,
  // if any.
  virtual std::optional<RowStatus> FindBySerial(std::uint16_t serial) = 0;

  // Settles a row that is claimed, in flight or in doubt (and not held
  // here) as done by the device that reports its serial number (`end`
  // verified, with that device). A done row is left as it is.
  virtual void Settle(int row, const RowEnd& end) = 0;

  // The operator's word that no device holds these rows: claimed, in-flight
  // or in-doubt rows become pending. Throws QueueError naming a done row
  // (nothing released then). Returns the rows as they were.
  virtual std::vector<RowStatus> Release(const std::vector<int>& rows) = 0;

  // The rows in doubt, in row order.
  virtual std::vector<RowStatus> InDoubt() = 0;

  virtual QueueCounts Count() = 0;
};

}  // namespace q7r4::engine
