#include "exchange/exchange.h"

#include <cctype>
#include <stdexcept>

#include "exchange/frame.h"
#include "files/atomic_file.h"
#include "settings/settings_store.h"
#include "types/text_to_int.h"

namespace q7r4 {
namespace {

ExchangeOutcome Shown(const FieldFailure& failure) {
  ExchangeOutcome out;
  out.failedField = failure.field;
  if (failure.shownIn == FailureShown::MessageBox) {
    out.messageBox = failure.message;
  } else {
    out.labelInf = failure.message;
  }
  return out;
}

ExchangeOutcome Status(std::string text) {
  ExchangeOutcome out;
  out.labelInf = std::move(text);
  return out;
}

ExchangeOutcome Boxed(const std::exception& e) {
  ExchangeOutcome out;
  out.messageBox = e.what();
  return out;
}

ExchangeOutcome PortFailure(std::string text, const DeviceLine& line) {
  ExchangeOutcome out = Status(std::move(text));
  out.reachedPort = true;
  out.linkError = line.LastError();
  return out;
}

}  // namespace

int PortNumberOfEntry(std::string_view entry) {
  if (entry.size() < 4) return 0;
  if (entry.size() > 4 && std::isdigit(static_cast<unsigned char>(entry[4]))) return 0;
  return TextToInt(entry.substr(3, 1), 0);
}

ExchangeOutcome TalkToDevice(const SealedBlock& sealed, bool writeMode, int portNumber,
                             DeviceLine& line) {
  const RequestFrame frame = BuildRequestFrame(sealed.block);

  // Close whatever the line holds from the last exchange.
  line.Close();

  if (portNumber == 0) return Status("Error: bad COMport!");

  // Open. On failure the line stays as Open left it (open when only a line
  // setting was refused).
  if (!line.Open(portNumber)) return PortFailure("Error opening COMport!", line);

  // Send the frame; a failed send closes the line.
  int sent = 0;
  if (!line.Write(frame.data(), static_cast<int>(frame.size()), &sent)) {
    ExchangeOutcome out = PortFailure("Error sending data!", line);
    line.Close();
    return out;
  }

  // Read the reply into its own 237 bytes. The line stays open.
  ReplyRecord reply;
  reply.fill(0xFF);
  int received = 0;
  if (!line.Read(reply.data(), static_cast<int>(reply.size()), &received)) {
    return PortFailure(received == 0 ? "Error: device not answered!" : "Error: bad answer length!",
                       line);
  }

  // Compare the echoed seal and build both status lines.
  ExchangeOutcome out;
  out.reachedPort = true;
  out.reply = DecodeReply(reply);
  out.labelInf = FirstStatusLine(*out.reply, writeMode, sealed.SealCrc);
  out.labelInf1 = SecondStatusLine(*out.reply);
  return out;
}

ExchangeOutcome ButtonWriteClick(const FieldTexts& fields, std::string_view selectedEntryText,
                                 bool writeMode, const LocalDateTime& now, SettingsStore& settings,
                                 DeviceLine& line) {
  // Field checks, the block and its seal. A failing field ends the click:
  // nothing is written, nothing is sent, the link is left alone.
  const BlockResult built = BuildConfigBlock(fields, writeMode, now);
  if (const auto* failure = std::get_if<FieldFailure>(&built)) return Shown(*failure);
  const SealedBlock& sealed = std::get<SealedBlock>(built);

  // The trace file "rrr.txt". A file that cannot be written ends the click
  // with its error in a message box; nothing is sent.
  try {
    settings.WriteTraceFile(BuildTraceLine(sealed.block));
  } catch (const FileError& e) {
    return Boxed(e);
  }

  // A port must be chosen.
  if (fields.ComboBox1Index < 0) return Status("Error: COMport not selected!");

  // Save the field texts to "trovix1.ini".
  try {
    settings.WriteSettingsFile(fields);
  } catch (const FileError& e) {
    return Boxed(e);
  } catch (const std::invalid_argument& e) {  // a text the file cannot hold
    return Boxed(e);
  }

  return TalkToDevice(sealed, writeMode, PortNumberOfEntry(selectedEntryText), line);
}

}  // namespace q7r4
