// q7r4ctl: configures Q7R4 devices from the command line, one or many at
// once, on the same core as the window, without a display.

#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdio>

#include "ctl/batch.h"
#include "ctl/commands.h"
#include "ctl/plan.h"
#include "serial/exclusive_release.h"
#include "types/core_files.h"

namespace {

std::atomic<bool> g_stop{false};

// The first Ctrl-C ends a batch at the next device boundary; a second one
// ends the program at once (the report on disk is whole either way).
void OnStop(int) {
  if (g_stop.exchange(true)) {
    q7r4::ReleaseExclusivePorts();
    _exit(130);
  }
}

int Main(int argc, char** argv) {
  using namespace q7r4::ctl;
  CLI::App app{
      "Configures Q7R4 devices over a serial port: the window's field checks, block, frame, "
      "settings file and messages, without a display."};
  app.set_version_flag("--version", std::string("q7r4ctl ") + Q7R4_VERSION);
  app.require_subcommand(1);
  app.footer(
      "PORT: a device path (/dev/ttyUSB0, /dev/serial/by-id/...) or COMn as the window numbers "
      "the ports.\nNAME: " +
      CommandNames() +
      "\nPasswords: Q7R4_PASSWORD, Q7R4_GPRS_PASSWORD, else the settings file.\n"
      "Exit status: 0 done, 1 device or link failure (or rows not done), 2 usage, field or plan "
      "error.");

  bool json = false;
  CLI::App* ports = app.add_subcommand("ports", "List the serial ports present.");
  ports->add_flag("--json", json, "One JSON array");

  ExchangeOptions read;
  CLI::App* readCmd = app.add_subcommand("read", "Read the device's identity (the Read button).");
  ExchangeOptions write;
  write.writeMode = true;
  CLI::App* writeCmd = app.add_subcommand("write", "Write the settings (the Write button).");
  for (auto [cmd, o] : {std::pair{readCmd, &read}, std::pair{writeCmd, &write}}) {
    cmd->add_option("--port", o->port, "PORT; default: the port the settings file selects");
    cmd->add_option("--settings", o->settings, "Settings file, never written")
        ->capture_default_str();
    cmd->add_option("--trace", o->trace, "Write the masked trace line to FILE");
    cmd->add_flag("--json", o->json, "One JSON object for the exchange");
  }
  writeCmd->add_option("--set", write.sets, "NAME=VALUE over the settings file (not passwords)")
      ->allow_extra_args(false);

  BatchOptions batch;
  CLI::App* batchCmd =
      app.add_subcommand("batch", "Write a plan of devices through one or more ports.");
  batchCmd->add_option("plan", batch.plan, "PLAN.csv: a header of NAMEs (and port), a row each")
      ->required();
  batchCmd->add_option("--ports", batch.ports, "PORT[,PORT...], running at the same time")
      ->required()
      ->delimiter(',');
  batchCmd->add_option("--settings", batch.settings, "Settings file, never written")
      ->capture_default_str();
  batchCmd->add_option("--report", batch.report, "Report file; default PLAN.report.csv");
  batchCmd->add_flag("--wait", batch.wait,
                     "Station mode: after a device is done, wait for the next one");
  batchCmd->add_flag("--json", batch.json, "One JSON object per event");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? 0 : kExitUsage;
  }

  // Ports are released for other programs however q7r4ctl ends.
  q7r4::InstallExclusiveReleaseOnExit();
  if (ports->parsed()) return RunPorts(json);
  if (readCmd->parsed()) return RunExchange(read);
  if (writeCmd->parsed()) return RunExchange(write);

  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  return RunBatch(batch, g_stop);
}

}  // namespace

int main(int argc, char** argv) {
  q7r4::ForbidCoreFiles();
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    // A fault no command expects (out of memory, say): said plainly, not
    // as an abort.
    std::fprintf(stderr, "q7r4ctl: %s\n", e.what());
    return q7r4::ctl::kExitDevice;
  }
}
