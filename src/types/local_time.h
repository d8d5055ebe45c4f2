#pragma once

namespace q7r4 {

// A local date and time of day, passed in by the caller: the core never reads
// the system clock itself.
struct LocalDateTime {
  int year = 2000;  // full year, e.g. 2009
  int month = 1;    // 1..12
  int day = 1;      // 1..31
  int hour = 0;     // 0..23
  int minute = 0;   // 0..59
  int second = 0;   // 0..59 (60 on a leap second)
};

}  // namespace q7r4
