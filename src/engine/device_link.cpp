#include "engine/device_link.h"

#include <sys/stat.h>

#include <chrono>
#include <utility>

#include "doctor/connection_doctor.h"
#include "exchange/exchange.h"
#include "serial/serial_port.h"

namespace q7r4::engine {
namespace {

// The line stands for one device chosen by its path; any number but 0 opens
// it.
constexpr int kChosenDevice = 1;

ExchangeResult Talk(const SealedBlock& sealed, bool writeMode, DeviceLine& line) {
  const auto start = std::chrono::steady_clock::now();
  const ExchangeOutcome out = TalkToDevice(sealed, writeMode, kChosenDevice, line);
  ExchangeResult r;
  r.line1 = out.labelInf.value_or("");
  r.line2 = out.labelInf1;
  r.reply = out.reply;
  r.result = out.reply ? ReplyResult(*out.reply, writeMode, sealed.SealCrc) : r.line1;
  r.ok = out.reply && out.reply->CrcEcho == sealed.SealCrc;
  r.linkError = out.linkError;
  r.ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return r;
}

// A serial port of its own, opened by path.
class SerialLink final : public DeviceLink {
 public:
  explicit SerialLink(std::string path) : path_(std::move(path)), line_(port_, path_) {}

  const std::string& DevicePath() const override { return path_; }

  ExchangeResult Exchange(const SealedBlock& sealed, bool writeMode) override {
    return Talk(sealed, writeMode, line_);
  }

  void DiscardUntilQuiet(int quietMs, int maxMs) override {
    if (!port_.IsOpen() && !port_.Open(path_)) return;
    port_.DiscardUntilQuiet(quietMs, maxMs);
  }

  void Close() override {
    if (port_.IsOpen()) port_.Close();
  }

  bool Present() const override {
    struct stat info {};
    return ::stat(path_.c_str(), &info) == 0;
  }

 private:
  std::string path_;
  SerialPort port_;
  SerialPathLine line_;
};

// A line given by the caller (a scripted one in tests).
class GivenLineLink final : public DeviceLink {
 public:
  GivenLineLink(DeviceLine& line, std::string path) : line_(line), path_(std::move(path)) {}

  const std::string& DevicePath() const override { return path_; }

  ExchangeResult Exchange(const SealedBlock& sealed, bool writeMode) override {
    return Talk(sealed, writeMode, line_);
  }

  // Reads until the line has nothing more to give (a read that ends with no
  // byte), at most a bounded number of reads.
  void DiscardUntilQuiet(int /*quietMs*/, int /*maxMs*/) override {
    if (!line_.Open(kChosenDevice)) return;
    unsigned char drop[256];
    for (int k = 0; k < 1024; ++k) {
      int got = 0;
      if (line_.Read(drop, sizeof drop, &got)) continue;
      if (got == 0) return;
    }
  }

  void Close() override { line_.Close(); }

  bool Present() const override { return true; }

 private:
  DeviceLine& line_;
  std::string path_;
};

}  // namespace

std::unique_ptr<DeviceLink> OpenSerialLink(std::string devicePath) {
  return std::make_unique<SerialLink>(std::move(devicePath));
}

std::unique_ptr<DeviceLink> LinkOverLine(DeviceLine& line, std::string devicePath) {
  return std::make_unique<GivenLineLink>(line, std::move(devicePath));
}

std::string CauseOf(const LinkError& error, FrontEnd frontEnd) {
  std::string advice = AdviceFor(error, frontEnd);
  if (advice.empty() && !error.systemMessage.empty()) advice = error.systemMessage;
  return advice;
}

}  // namespace q7r4::engine
