/*
 * Reports a text as Acceptable only when ToCp1252 converts it, and Invalid otherwise.
 */
#include "app/cp1252.h"

namespace q7r4 {

QValidator::State Cp1252Validator::validate(QString& input, int& /*pos*/) const {
  return ToCp1252(input) ? Acceptable : Invalid;
}

}  // namespace q7r4
