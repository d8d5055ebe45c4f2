/*
 * Maps each RowState to its lower-case word, one word per enumerator.
 */
#include "engine/work_queue.h"

namespace q7r4::engine {

const char* RowStateText(RowState state) {
  switch (state) {
    case RowState::Pending:
      return "pending";
    case RowState::Claimed:
      return "claimed";
    case RowState::InFlight:
      return "in flight";
    case RowState::InDoubt:
      return "in doubt";
    case RowState::Done:
      return "done";
  }
  // Reached only by a value outside the enumerators, which reads as pending.
  return "pending";
}

}  // namespace q7r4::engine
