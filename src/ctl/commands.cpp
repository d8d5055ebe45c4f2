/*
 * Carries out two commands. RunPorts lists the serial ports present, adding their USB
 * vendor:product and /dev/serial/by-id name, as text lines or as one compact JSON array.
 * RunExchange performs one Read or Write with a single device. It loads the settings, refuses a
 * Write whose password could not be opened, applies the --set values, and builds and checks the
 * block before any port is touched. It can then write a trace file, resolves the port from --port
 * or the settings file's selection, runs one exchange, and prints its outcome. Setup problems end
 * with kExitUsage, port or device failures with kExitDevice, and success with kExitOk.
 */
#include "ctl/commands.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSerialPortInfo>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "ctl/output.h"
#include "ctl/plan.h"
#include "exchange/config_block.h"
#include "exchange/exchange.h"
#include "serial/serial_link.h"
#include "settings/trace_file.h"

namespace q7r4::ctl {
namespace {

namespace fs = std::filesystem;

QString Text(const std::string& s) { return QString::fromStdString(s); }

// The /dev/serial/by-id name that points at `devicePath`, or empty.
std::string ByIdName(const std::string& devicePath) {
  // Both sides are canonicalised and compared. A missing by-id directory, or a device path that
  // cannot be canonicalised, gives an empty name.
  std::error_code ec;
  const fs::path byId("/dev/serial/by-id");
  const fs::path target = fs::weakly_canonical(devicePath, ec);
  if (ec) return {};
  // An iteration error sets ec and ends the loop; an entry whose own canonicalisation fails is
  // skipped through ec2.
  for (fs::directory_iterator it(byId, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (fs::weakly_canonical(it->path(), ec2) == target && !ec2) return it->path().string();
  }
  return {};
}

std::string Hex4(unsigned v) {
  char text[8];
  // Lower case here, unlike the batch screen's Hex4: 0x0abc gives "0abc".
  std::snprintf(text, sizeof text, "%04x", v & 0xFFFFu);
  return text;
}

}  // namespace

int RunPorts(bool json) {
  Output out(json);
  const std::vector<PortEntry> entries = PresentPorts();
  QJsonArray array;
  for (const PortEntry& e : entries) {
    const QSerialPortInfo info(Text(e.devicePath));
    std::string usb;
    if (info.hasVendorIdentifier() && info.hasProductIdentifier()) {
      usb = Hex4(info.vendorIdentifier()) + ":" + Hex4(info.productIdentifier());
    }
    const std::string byId = ByIdName(e.devicePath);
    const std::string com = "COM" + std::to_string(e.number);
    if (json) {
      QJsonObject o;
      o["port"] = Text(com);
      o["device"] = Text(e.devicePath);
      o["description"] = Text(e.description);
      o["manufacturer"] = Text(e.manufacturer);
      o["serialNumber"] = Text(e.serialNumber);
      o["usb"] = Text(usb);
      o["byId"] = Text(byId);
      array.append(o);
      continue;
    }
    std::string line = com + "  " + e.devicePath;
    for (const std::string& part : {e.description, e.manufacturer, e.serialNumber}) {
      if (!part.empty()) line += "  " + part;
    }
    if (!usb.empty()) line += "  USB " + usb;
    if (!byId.empty()) line += "  " + byId;
    out.Line(line);
  }
  // In JSON mode, the array is printed once after the loop, even when it is empty. In text mode,
  // an empty list is reported on standard error, and the exit status is still kExitOk.
  if (json) {
    out.Line(QJsonDocument(array).toJson(QJsonDocument::Compact).toStdString());
  } else if (entries.empty()) {
    std::fprintf(stderr, "no serial ports are present\n");
  }
  return kExitOk;
}

std::optional<std::string> ApplySets(const std::vector<std::string>& sets, FieldTexts& fields,
                                     const std::string& prefix) {
  // The first bad item ends the loop; fields set by earlier items stay changed in `fields`.
  for (const std::string& item : sets) {
    const std::size_t eq = item.find('=');
    if (eq == std::string::npos) {
      return prefix + QuotedInput(item) + ": expected NAME=VALUE";
    }
    // The name ends at the first '=', so the value may hold more: "X=a=b" gives X the value "a=b".
    const std::string name = item.substr(0, eq);
    const FieldInfo* field = FindFieldByCommand(name);
    if (field == nullptr) {
      return prefix + QuotedInput(name) + ": unknown name; the names are " + CommandNames();
    }
    const std::string label = prefix + std::string(field->commandName);
    if (field->secret) {
      return label +
             ": passwords are not taken as arguments, which other users can see in the process "
             "list; use Q7R4_PASSWORD / Q7R4_GPRS_PASSWORD or the settings file";
    }
    const std::string value = item.substr(eq + 1);
    // The control character's position is shown counted from one, as a byte offset into the value.
    if (const auto control = ControlCharacterIn(value)) {
      return label + ": the control character " + control->first + " at byte " +
             std::to_string(control->second + 1) + " is refused; no one can type it in the window";
    }
    // The value is converted to Windows-1252 bytes before it is stored; a character with no byte
    // refuses the whole item.
    std::optional<std::string> bytes = ArgumentBytes(value);
    if (!bytes) return label + ": a character has no Windows-1252 byte";
    fields.*(field->member) = std::move(*bytes);
  }
  return std::nullopt;
}

Failure FieldFailureOf(const FieldFailure& failure, const FieldTexts& fields) {
  const PlanProblem problem = FieldProblem(failure, fields);
  Failure f;
  f.exit = kExitUsage;
  f.message = failure.message;
  // ownMessage is false, and the field's column and hint come from FieldProblem, as the plan
  // checks report them.
  f.ownMessage = false;
  f.field = problem.column;
  f.hint = problem.hint;
  return f;
}

void WriteTrace(const std::string& path, const ConfigBlock& block) {
  WriteTraceFile(path, BuildTraceLine(block));
}

QJsonObject ExchangeJson(const NamedPort& port, bool writeMode, const ExchangeResult& r) {
  QJsonObject o;
  o["port"] = Text(port.label);
  o["device"] = Text(port.devicePath);
  o["mode"] = writeMode ? "write" : "read";
  o["result"] = Text(r.result);
  o["ok"] = r.ok;
  // On failure, the result text is repeated under "error".
  if (!r.ok) o["error"] = Text(r.result);
  if (r.reply) {
    o["ver"] = r.reply->Ver;
    o["id"] = r.reply->ID;
    o["ser"] = r.reply->Ser;
    o["usr1"] = r.reply->Usr1;
    o["usr2"] = r.reply->Usr2;
    o["dl"] = r.reply->DL;
    o["dt"] = static_cast<qint64>(r.reply->DT);
  }
  o["line1"] = Text(r.line1);
  if (r.line2) o["line2"] = Text(*r.line2);
  // The time is rounded to one decimal: 12.34 ms gives 12.3.
  o["ms"] = std::round(r.ms * 10.0) / 10.0;
  return o;
}

int RunExchange(const ExchangeOptions& options) {
  Output out(options.json);
  auto usage = [&out](const std::string& message) {
    return out.Fail(Failure{kExitUsage, message, true, {}, {}, {}, {}});
  };
  // The system's port list takes a scan of /sys; a device path needs none.
  const bool needsList = !options.port || IsComName(*options.port);
  const std::vector<PortEntry> entries = needsList ? PresentPorts() : std::vector<PortEntry>{};
  // The entry count lets the settings file's port selection be matched against the ports present.
  auto loaded = LoadSettings(options.settings, static_cast<int>(entries.size()));
  if (const auto* error = std::get_if<std::string>(&loaded)) return usage(*error);
  BaseSettings& base = std::get<BaseSettings>(loaded);
  // As the window: a Write never sends a password field that is empty only
  // because its protected line could not be opened.
  if (options.writeMode && !base.unopened.empty()) {
    Failure refused;
    const UnopenedPassword& u = base.unopened.front();
    const FieldInfo* field = FindFieldByMember(u.member);
    refused.field = field != nullptr ? std::string(field->commandName) : u.variable;
    refused.message = refused.field +
                      ": a Write would erase the password the device has, so nothing was sent; " +
                      u.why;
    return out.Fail(refused);
  }
  for (const std::string& w : base.warnings) out.Warning(w);
  if (auto error = ApplySets(options.sets, base.fields)) return usage(*error);

  // The field checks first, as the window makes them: a failing field sends
  // nothing and writes nothing.
  const BlockResult built = BuildConfigBlock(base.fields, options.writeMode, LocalNow());
  if (const auto* failure = std::get_if<FieldFailure>(&built)) {
    return out.Fail(FieldFailureOf(*failure, base.fields));
  }
  const SealedBlock& sealed = std::get<SealedBlock>(built);
  if (options.trace) {
    try {
      WriteTrace(*options.trace, sealed.block);
    } catch (const std::exception& e) {
      return usage(e.what());
    }
  }

  auto linkFailure = [&out](const std::string& message, const std::string& cause) {
    return out.Fail(Failure{kExitDevice, message, false, {}, {}, {}, cause});
  };
  NamedPort port;
  if (options.port) {
    auto resolved = ResolvePort(*options.port, entries);
    if (const auto* error = std::get_if<std::string>(&resolved)) {
      return linkFailure("Error opening COMport!", *error + "; q7r4ctl ports lists the ports");
    }
    port = std::get<NamedPort>(resolved);
  } else {
    if (base.selectedIndex < 0) {
      return linkFailure("Error: COMport not selected!",
                         "No --port given, and the settings file selects no port that is present "
                         "(q7r4ctl ports lists them).");
    }
    // Without --port the list was read, and a selectedIndex of zero or more picks an entry from
    // it.
    const PortEntry& e = entries[static_cast<std::size_t>(base.selectedIndex)];
    // As the window: the entry's one digit names the port, and only COM1 to
    // COM4 open.
    const int number = PortNumberOfEntry(e.text);
    // A number of 0 and a number outside the usable range give two different window messages.
    if (number == 0) {
      return linkFailure("Error: bad COMport!", "The settings file selects " + e.text +
                                                    "; the window uses COM1 to COM4 only. Name "
                                                    "the port with --port.");
    }
    if (!UsablePortNumber(number)) {
      return linkFailure("Error opening COMport!",
                         "The settings file selects " + e.text +
                             "; the window uses COM1 to COM4 only. Name the port with --port.");
    }
    port = NamedPort{"COM" + std::to_string(e.number), e.devicePath};
  }

  // One exchange is run on a freshly opened link, and every outcome, port failures included, comes
  // back in the result.
  const ExchangeResult r =
      engine::OpenSerialLink(port.devicePath)->Exchange(sealed, options.writeMode);
  if (options.json) {
    // The exchange's object is its outcome, failures included; the doctor's
    // cause of a port failure goes to standard error beside it.
    out.Object(ExchangeJson(port, options.writeMode, r));
    if (r.linkError) {
      // The JSON object has already gone to standard output; the line and the cause go to standard
      // error, and the status is kExitDevice.
      std::fprintf(stderr, "%s\n%s\n", r.line1.c_str(), engine::CauseOf(*r.linkError).c_str());
      return kExitDevice;
    }
    return r.ok ? kExitOk : kExitDevice;
  }
  if (r.linkError) return linkFailure(r.line1, engine::CauseOf(*r.linkError));
  // The device's two lines are printed; the second is empty when the result has none.
  out.Line(r.line1 + "\n" + r.line2.value_or(""));
  return r.ok ? kExitOk : kExitDevice;
}

}  // namespace q7r4::ctl
