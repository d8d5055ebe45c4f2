#pragma once

// What a batch checks before anything is sent, and the rows it hands the
// engine: ports that cannot be used, passwords that cannot be opened, the
// plan's rows with their complete field texts.

#include <optional>
#include <string>
#include <vector>

#include "ctl/output.h"
#include "ctl/plan.h"
#include "ctl/session.h"
#include "engine/work_queue.h"

namespace q7r4::ctl {

// "COM1" of " COM1 ": spaces around the names of --ports are ignored.
std::string TrimPortName(const std::string& s);

// A failure that ends the command with the usage status.
Failure Usage(std::string message, std::string cause = {});

// A port that is missing, no character device, no serial port or busy, with
// the connection doctor's cause; nothing when it can be opened.
std::optional<Failure> CheckPort(const engine::PortRef& port);

// A protected password of the settings file that this account cannot open
// would be written empty, erasing the device's own, unless every row of the
// plan gives one: the refusal naming the field, its cause and the fix.
std::optional<Failure> RefuseUnopened(const BaseSettings& base, const Plan& plan,
                                      const std::string& settings);

// The plan's rows as work rows: complete field texts, the serial number each
// gives the device (none without a serial column), the MAC and the pin.
std::vector<engine::WorkRow> WorkRows(const Plan& plan, const FieldTexts& base, bool serialColumn,
                                      const LocalDateTime& now);

}  // namespace q7r4::ctl
