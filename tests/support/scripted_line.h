#pragma once

// A device line for tests, played from a script: it keeps what was written
// and answers with bytes, silences, a hang-up or a failure, as told. No
// terminal, no process, no waiting.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "exchange/exchange.h"

namespace q7r4::test {

class ScriptedLine final : public DeviceLine {
 public:
  using Bytes = std::vector<std::uint8_t>;

  // One thing the device does after a write.
  struct Piece {
    enum class Kind {
      Send,     // sends `bytes`, without a pause
      Silence,  // falls silent for longer than a read waits: a read ends here
      HangUp,   // hangs up: the read ends, and so does every later one
    };
    Kind kind = Kind::Send;
    Bytes bytes;
  };
  static Piece Send(Bytes bytes) { return {Piece::Kind::Send, std::move(bytes)}; }
  static Piece Silence() { return {Piece::Kind::Silence, {}}; }
  static Piece HangUp() { return {Piece::Kind::HangUp, {}}; }

  // ---- The script, set before use --------------------------------------
  // The only COM number with a device behind it; others fail to open as a
  // port number nothing stands for.
  int devicePort = 1;
  // Open fails with this cause (None: it succeeds) ...
  LinkError::Cause openFailure = LinkError::Cause::None;
  // ... and, when true, after the device was opened (a refused setting).
  bool openFailureLeavesItOpen = false;
  // When set, a write takes only this many bytes and fails by its limit.
  std::optional<int> writeTakes;
  // The device's answer to a complete write, given the bytes of that
  // write; its pieces are queued for the reads.
  std::function<std::vector<Piece>(const Bytes& frame)> device;

  // ---- What happened ---------------------------------------------------
  bool open = false;  // may also be set before use: a port held from before
  Bytes written;      // every byte every write took, in order

  bool Open(int portNumber) override {
    if (portNumber != devicePort) return Fail(LinkError::Cause::BadPortNumber);
    if (openFailure != LinkError::Cause::None) {
      open = openFailureLeavesItOpen;
      return Fail(openFailure);
    }
    open = true;
    return Succeed();
  }

  bool Write(const unsigned char* buffer, int count, int* transferred) override {
    if (buffer == nullptr || !open) return Fail(LinkError::Cause::Other);
    const int taken = writeTakes ? std::min(*writeTakes, count) : count;
    written.insert(written.end(), buffer, buffer + taken);
    if (transferred != nullptr) *transferred = taken;
    if (taken < count) return Fail(LinkError::Cause::Timeout, taken);
    if (device) {
      for (Piece& p : device(Bytes(buffer, buffer + count))) queue_.push_back(std::move(p));
    }
    return Succeed();
  }

  bool Read(unsigned char* buffer, int count, int* transferred) override {
    if (buffer == nullptr || !open) return Fail(LinkError::Cause::Other);
    int got = 0;
    LinkError::Cause ending = LinkError::Cause::Timeout;  // nothing more: silence
    while (got < count && !queue_.empty()) {
      Piece& p = queue_.front();
      if (p.kind == Piece::Kind::HangUp) {
        ending = LinkError::Cause::DeviceGone;  // stays queued: later reads end here too
        break;
      }
      if (p.kind == Piece::Kind::Silence) {
        queue_.pop_front();
        break;
      }
      const int take = std::min(count - got, static_cast<int>(p.bytes.size()));
      std::copy_n(p.bytes.begin(), take, buffer + got);
      got += take;
      p.bytes.erase(p.bytes.begin(), p.bytes.begin() + take);
      if (p.bytes.empty()) queue_.pop_front();
    }
    if (transferred != nullptr) *transferred = got;
    if (got < count) return Fail(ending, got);
    return Succeed();
  }

  bool Close() override {
    const bool was = open;
    open = false;
    queue_.clear();
    return was ? Succeed() : Fail(LinkError::Cause::Other);
  }

  LinkError LastError() const override { return error_; }

 private:
  bool Fail(LinkError::Cause cause, long moved = 0) {
    error_ = LinkError{};
    error_.cause = cause;
    error_.devicePath = "/dev/scripted" + std::to_string(devicePort);
    error_.bytesMoved = moved;
    return false;
  }
  bool Succeed() {
    error_ = LinkError{};
    return true;
  }

  std::deque<Piece> queue_;
  LinkError error_;
};

}  // namespace q7r4::test
