#pragma once

// The device part of q7r4ctl: one exchange (frame out, reply in, status
// lines) on one port, by device path. Each PortLink owns its own serial
// port, so several run at once on different threads.

#include <memory>
#include <optional>
#include <string>

#include "exchange/config_block.h"
#include "exchange/frame.h"
#include "types/link_error.h"

namespace q7r4::ctl {

// What one Read or Write came to.
struct ExchangeResult {
  std::string line1;                   // the first status line, or the failure message
  std::optional<std::string> line2;    // the second status line, after a complete reply
  std::optional<ReplyFields> reply;    // the decoded reply, whenever a complete one came
  bool ok = false;                     // "Read OK" / "Write OK"
  std::optional<LinkError> linkError;  // set when the port step failed
  double ms = 0;                       // from opening the port to the end of the reply
};

class PortLink {
 public:
  explicit PortLink(std::string devicePath);
  ~PortLink();
  PortLink(const PortLink&) = delete;
  PortLink& operator=(const PortLink&) = delete;

  const std::string& DevicePath() const { return path_; }

  // Closes what the last exchange left open, opens the device, sends the
  // frame of `sealed`, reads the reply and builds the status lines. The port
  // stays open until the next exchange or Close.
  ExchangeResult Exchange(const SealedBlock& sealed, bool writeMode);

  void Close();

  // Opens the port if need be and drops whatever arrives until the line has
  // been quiet for `quietMs` (at most `maxMs` in all): a late reply to a
  // frame sent before (by a run that was killed, or after a reply that did
  // not echo its frame's seal) would otherwise be taken for the answer to
  // the next one. Nothing happens when the port cannot be opened.
  void Settle(int quietMs, int maxMs);

 private:
  class Line;
  std::string path_;
  std::unique_ptr<Line> line_;
};

// The connection doctor's cause of a link failure, in one paragraph.
std::string CauseOf(const LinkError& error);

}  // namespace q7r4::ctl
