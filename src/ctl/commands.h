#pragma once

// q7r4ctl's commands, behind the thin main that parses the command line.
// Each returns the program's exit status (see session.h).

#include <optional>
#include <string>
#include <vector>

#include "ctl/output.h"
#include "ctl/session.h"
#include "engine/device_link.h"
#include "exchange/config_block.h"

class QJsonObject;

namespace q7r4::ctl {

using engine::ExchangeResult;

// ports [--json]
int RunPorts(bool json);

struct ExchangeOptions {
  bool writeMode = false;
  std::optional<std::string> port;
  std::string settings = "trovix1.ini";
  std::vector<std::string> sets;  // NAME=VALUE, write only
  std::optional<std::string> trace;
  bool json = false;
};

// read / write
int RunExchange(const ExchangeOptions& options);

// The --json object of one exchange: port, device, mode, result, ok, the
// device values whenever a complete reply came, line1, line2, ms, and error
// for every result but Read OK and Write OK.
QJsonObject ExchangeJson(const NamedPort& port, bool writeMode, const ExchangeResult& result);

// Applies NAME=VALUE items to `fields`, with the window's conversions (the
// text as typed, in Windows-1252); error text, starting with `prefix`, for an
// unknown name, a password, a missing "=", a control character or a
// character with no Windows-1252 byte.
std::optional<std::string> ApplySets(const std::vector<std::string>& sets, FieldTexts& fields,
                                     const std::string& prefix = "--set ");

// How a failing field check ends a command: the window's message as the
// first line (exit 2), the field's q7r4ctl name and its hint.
Failure FieldFailureOf(const FieldFailure& failure, const FieldTexts& fields);

// Writes the trace line of `block` to `path` (CR LF, mode 0600, atomically).
void WriteTrace(const std::string& path, const ConfigBlock& block);

}  // namespace q7r4::ctl
