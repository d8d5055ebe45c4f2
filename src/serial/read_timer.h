#pragma once

#include <chrono>
#include <cstdint>

namespace q7r4 {

// Time limits of the serial link, in milliseconds.
inline constexpr std::int64_t kReadConstantMs = 1000;  // constant term of a read's total limit
// Per-byte term of a read's total limit. A byte takes 0.087 ms at 115200
// baud; 1 ms a byte leaves room for a device that thinks while it answers
// and for USB adapters that hand bytes over in bursts, and keeps a 237-byte
// read within 1237 ms, so a silent device never freezes the window long.
inline constexpr std::int64_t kReadPerByteMs = 1;
inline constexpr std::int64_t kReadGapMs = 50;       // longest pause between two bytes
inline constexpr std::int64_t kWriteTotalMs = 1000;  // a write ends by then, whatever its length

// The two limits of one read, as a pure function of the times it is told:
// the total limit counted from the start, and once a byte has arrived the
// gap limit counted from the latest byte. The caller passes the clock
// readings in, so the rule is checked without sleeping.
class ReadTimer {
 public:
  using Clock = std::chrono::steady_clock;  // CLOCK_MONOTONIC
  using TimePoint = Clock::time_point;
  using Duration = Clock::duration;

  static Duration TotalLimit(int count) {
    const std::int64_t bytes = count > 0 ? count : 0;
    return std::chrono::milliseconds(kReadConstantMs + bytes * kReadPerByteMs);
  }

  ReadTimer(TimePoint start, int count) : totalEnd_(start + TotalLimit(count)) {}

  // Bytes arrived at `now`.
  void BytesArrived(TimePoint now) {
    gapEnd_ = now + std::chrono::milliseconds(kReadGapMs);
    anyArrived_ = true;
  }

  // The moment the read ends unless more bytes arrive first.
  TimePoint End() const {
    if (anyArrived_ && gapEnd_ < totalEnd_) return gapEnd_;
    return totalEnd_;
  }

  // How long to wait for more bytes from `now`; zero once the read is over.
  Duration Remaining(TimePoint now) const {
    const TimePoint end = End();
    return now < end ? end - now : Duration::zero();
  }

  // True when the read ended by the gap rule rather than the total limit.
  bool EndedByGap() const { return anyArrived_ && gapEnd_ < totalEnd_; }

 private:
  TimePoint totalEnd_;
  TimePoint gapEnd_{};
  bool anyArrived_ = false;
};

}  // namespace q7r4
