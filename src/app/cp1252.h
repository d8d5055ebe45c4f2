#pragma once

#include <QValidator>

#include "codepage/cp1252.h"

namespace q7r4 {

// Keeps a line edit to texts that Windows-1252 can hold: a typed or pasted
// character outside it is refused, so what the user sees is what is sent.
class Cp1252Validator : public QValidator {
  Q_OBJECT
 public:
  using QValidator::QValidator;
  State validate(QString& input, int& pos) const override;
};

}  // namespace q7r4
