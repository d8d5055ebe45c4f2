// q7r4ctl: configures Q7R4 devices from the command line, one or many at
// once, on the same core as the window, without a display.

#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "ctl/batch.h"
#include "ctl/commands.h"
#include "ctl/ledger_batch.h"
#include "ctl/ledger_commands.h"
#include "ctl/output.h"
#include "ctl/plan.h"
#include "ctl/range_plan.h"
#include "ctl/settings_command.h"
#include "serial/exclusive_release.h"
#include "settings/key_provider.h"
#include "types/core_files.h"

namespace {

// Set by the signal handler and read by the batch's station threads, hence atomic.
std::atomic<bool> g_stop{false};

// The first Ctrl-C (or SIGTERM, SIGHUP) ends a batch at the next device
// boundary; a second one ends the program at once (the report on disk is
// whole either way).
void OnStop(int) {
  // exchange returns the earlier value, so only a second signal gets here. _exit runs no exit
  // handlers, so the exclusive ports are released first.
  if (g_stop.exchange(true)) {
    q7r4::ReleaseExclusivePorts();
    _exit(130);
  }
}

// Builds the CLI11 parser, with every subcommand writing into a local options struct. After
// parsing, the first subcommand that parsed is dispatched. Batch is reached only when none of the
// others did, and only batch installs the stop handlers.
int Main(int argc, char** argv) {
  using namespace q7r4::ctl;
  CLI::App app{
      "Configures Q7R4 devices over a serial port: the window's field checks, block, frame, "
      "settings file and messages, without a display."};
  app.set_version_flag("--version", std::string("q7r4ctl ") + Q7R4_VERSION);
  // Exactly one top-level subcommand must be given.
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
  // read and write share these options; each pair holds a command and the struct it fills.
  for (auto [cmd, o] : {std::pair{readCmd, &read}, std::pair{writeCmd, &write}}) {
    cmd->add_option("--port", o->port, "PORT; default: the port the settings file selects");
    cmd->add_option("--settings", o->settings, "Settings file, never written")
        ->capture_default_str();
    cmd->add_option("--trace", o->trace, "Write the masked trace line to FILE");
    cmd->add_flag("--json", o->json, "One JSON object for the exchange");
  }
  // Each --set takes one NAME=VALUE, so the option is repeated for more items.
  writeCmd->add_option("--set", write.sets, "NAME=VALUE over the settings file (not passwords)")
      ->allow_extra_args(false);

  BatchOptions batch;
  CLI::App* batchCmd =
      app.add_subcommand("batch", "Write a plan of devices through one or more ports.");
  // Left optional because ledger mode runs without a plan file; the check comes at the end of
  // Main.
  batchCmd->add_option("plan", batch.plan, "PLAN.csv: a header of NAMEs (and port), a row each");
  LedgerBatchOptions ledgerBatch;
  // The ledger options fill ledgerBatch, while the shared flags fill batch and are copied over
  // later.
  batchCmd->add_option(
      "--ledger", ledgerBatch.ledger,
      "LEDGER: draw the rows from the ledger's plan --plan (default: $Q7R4_LEDGER)");
  batchCmd->add_option("--plan", ledgerBatch.plan, "NAME: the ledger's plan, instead of PLAN.csv");
  batchCmd->add_option("--station", ledgerBatch.station,
                       "STATION: this station's name in the ledger; default: the host name");
  // "A,B" in one argument splits into two ports.
  batchCmd->add_option("--ports", batch.ports, "PORT[,PORT...], running at the same time")
      ->delimiter(',');
  batchCmd->add_option("--settings", batch.settings, "Settings file, never written")
      ->capture_default_str();
  batchCmd->add_option("--report", batch.report, "Report file; default PLAN.report.csv");
  batchCmd->add_flag("--wait", batch.wait,
                     "Station mode: after a device is done, wait for the next one");
  batchCmd->add_flag("--json", batch.json, "One JSON object per event");
  batchCmd->add_flag("--quiet", batch.quiet, "No bell on a terminal");
  batchCmd->add_flag("--same-serial", batch.sameSerial,
                     "A plan without a serial column writes every device with the settings "
                     "file's serial number");
  batchCmd
      ->add_option("--release", batch.release,
                   "ROW[,ROW...]: rows in flight or in doubt that no device holds become "
                   "pending; nothing is sent")
      ->delimiter(',');

  SettingsOptions settings;
  CLI::App* settingsCmd =
      app.add_subcommand("settings", "Show or change the settings file without the window.");
  settingsCmd->require_subcommand(1);
  CLI::App* showCmd = settingsCmd->add_subcommand("show", "Every field's value and the port.");
  CLI::App* setCmd = settingsCmd->add_subcommand(
      "set", "Change fields and write the file as the window does (checked first).");
  for (CLI::App* cmd : {showCmd, setCmd}) {
    cmd->add_option("--settings", settings.settings, "Settings file")->capture_default_str();
    cmd->add_flag("--json", settings.json, "One JSON object");
  }
  setCmd->add_option("items", settings.sets, "NAME=VALUE (not passwords), or port=COMn");
  setCmd->add_flag("--password", settings.promptPassword,
                   "Type the password at a prompt (no echo); else Q7R4_PASSWORD if set");
  setCmd->add_flag("--gprs-password", settings.promptGprsPassword,
                   "Type the mobile-data password at a prompt; else Q7R4_GPRS_PASSWORD if set");

  RangePlanOptions plan;
  CLI::App* planCmd =
      app.add_subcommand("plan", "Make a plan of N rows from a serial number (and MAC) range.");
  planCmd->add_option("--count", plan.count, "N rows")->required();
  planCmd->add_option("--serial-from", plan.serialFrom, "The first row's serial number")
      ->required();
  planCmd->add_option("--mac-from", plan.macFrom, "The first row's MAC; the next count up");
  planCmd->add_option("--set", plan.sets, "NAME=VALUE: a column with this value in every row")
      ->allow_extra_args(false);
  planCmd->add_option("--output", plan.output, "Write the plan to FILE (atomically)");
  planCmd->add_flag("--json", plan.json, "Errors and the result as JSON");

  LedgerOptions ledger;
  CLI::App* ledgerCmd = app.add_subcommand(
      "ledger", "The ledger that several stations share: plans, rows, outcomes.");
  ledgerCmd->require_subcommand(1);
  ledgerCmd->footer(
      "LEDGER: a postgresql:// or postgres:// URI (libpq's; the password from PGPASSWORD, "
      "~/.pgpass or PGSERVICE), or the path of a SQLite file. Default: Q7R4_LEDGER.");
  // Gives each ledger subcommand the same --ledger option.
  auto ledgerOption = [&ledger](CLI::App* cmd) {
    cmd->add_option("--ledger", ledger.ledger, "LEDGER; default: $Q7R4_LEDGER");
  };
  CLI::App* importCmd = ledgerCmd->add_subcommand(
      "import", "Store a plan in the ledger, checked as batch checks it.");
  importCmd->add_option("plan", ledger.planFile, "PLAN.csv")->required();
  ledgerOption(importCmd);
  importCmd->add_option("--name", ledger.name, "NAME; default: the plan file's name");
  importCmd->add_option("--settings", ledger.settings, "Settings file, never written")
      ->capture_default_str();
  importCmd->add_flag("--same-serial", ledger.sameSerial,
                      "A plan without a serial column: every device gets the settings file's");
  importCmd->add_flag("--json", ledger.json, "One JSON object");
  CLI::App* statusCmd =
      ledgerCmd->add_subcommand("status", "Rows per plan: pending, claimed, in doubt, done.");
  ledgerOption(statusCmd);
  statusCmd->add_option("--plan", ledger.plan, "NAME; default: every plan");
  statusCmd->add_flag("--json", ledger.json, "One JSON object");
  CLI::App* exportCmd =
      ledgerCmd->add_subcommand("export", "Every row and its outcome as CSV on standard output.");
  ledgerOption(exportCmd);
  exportCmd->add_option("--plan", ledger.plan, "NAME; default: every plan");
  CLI::App* findCmd =
      ledgerCmd->add_subcommand("find", "The rows whose serial number, MAC or device id is VALUE.");
  findCmd->add_option("value", ledger.value, "VALUE")->required();
  ledgerOption(findCmd);
  findCmd->add_flag("--json", ledger.json, "One JSON object per row");
  CLI::App* releaseCmd = ledgerCmd->add_subcommand(
      "release", "Claimed or in-doubt rows back to pending: no device holds them.");
  ledgerOption(releaseCmd);
  releaseCmd->add_option("--plan", ledger.plan, "NAME")->required();
  releaseCmd->add_option("--row", ledger.rows, "N[,N...]")->delimiter(',');
  releaseCmd->add_option("--station", ledger.station, "Every row STATION holds");
  releaseCmd->add_flag("--in-doubt", ledger.inDoubt, "Every row in doubt");
  releaseCmd->add_flag("--json", ledger.json, "One JSON object per row released");

  // The names of the commands, for the message about one that is not.
  std::string commands;
  // No argument, or an option first (as with --help or --version), is left for CLI11 to handle.
  // argv[1] is read only when argc >= 2, because the || stops at a true known.
  bool known = argc < 2 || argv[1][0] == '-';
  for (const CLI::App* sub : app.get_subcommands({})) {
    commands += (commands.empty() ? "" : ", ") + sub->get_name();
    // Only top-level names count, and the same loop collects them for the message.
    known = known || sub->get_name() == argv[1];
  }
  bool jsonAsked = false;
  // Scanned before parsing, so even a parse error can come out as JSON.
  for (int k = 1; k < argc; ++k) jsonAsked = jsonAsked || std::string(argv[k]) == "--json";
  auto usage = [&](const std::string& message) {
    Output out(jsonAsked);
    return out.Fail(Failure{kExitUsage, message, true, {}, {}, {}, {}});
  };
  if (!known) {
    const std::string name = argv[1];
    // A short name with no blank, quote or control character is shown as typed; anything else goes
    // through QuotedInput.
    const bool plain = name.size() <= 40 && name.find_first_of(" \"") == std::string::npos &&
                       !ControlCharacterIn(name);
    return usage("unknown command " + (plain ? name : QuotedInput(name)) + "; the commands are " +
                 commands);
  }

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    // Exit code 0 means help or version. Those, and every parse error without --json, are printed
    // by CLI11, and any nonzero code becomes kExitUsage.
    if (e.get_exit_code() == 0 || !jsonAsked) {
      const int rc = app.exit(e);
      return rc == 0 ? 0 : kExitUsage;
    }
    return usage(e.what());
  }

  // Ports are released for other programs however q7r4ctl ends.
  q7r4::InstallExclusiveReleaseOnExit();
  if (ports->parsed()) return RunPorts(json);
  if (readCmd->parsed()) return RunExchange(read);
  if (writeCmd->parsed()) return RunExchange(write);
  if (showCmd->parsed()) return RunSettingsShow(settings);
  if (setCmd->parsed()) return RunSettingsSet(settings);
  if (planCmd->parsed()) return RunPlan(plan);
  if (importCmd->parsed()) return RunLedgerImport(ledger);
  if (statusCmd->parsed()) return RunLedgerStatus(ledger);
  if (exportCmd->parsed()) return RunLedgerExport(ledger);
  if (findCmd->parsed()) return RunLedgerFind(ledger);
  if (releaseCmd->parsed()) return RunLedgerRelease(ledger);

  // The handlers are set only for batch; every other command keeps the default signal actions.
  struct sigaction sa {};
  sa.sa_handler = OnStop;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // A closed terminal ends the run as Ctrl-C does; the summary goes where
  // it still can.
  sigaction(SIGHUP, &sa, nullptr);

  auto planOrLedger = [&] {
    Failure f;
    f.message = "batch: give PLAN.csv, or --plan NAME with a ledger";
    return Output(batch.json).Fail(f);
  };
  // Any of --ledger, --plan or --station selects ledger mode.
  if (!ledgerBatch.plan.empty() || !ledgerBatch.ledger.empty() || !ledgerBatch.station.empty()) {
    // Refuses PLAN.csv given together with --plan, and refuses --ledger or --station without
    // --plan.
    if (!batch.plan.empty() || ledgerBatch.plan.empty()) return planOrLedger();
    const char* envLedger = std::getenv("Q7R4_LEDGER");
    // With no ledger from the option or from Q7R4_LEDGER, a --plan that names an existing file
    // gets this hint. Example: batch --plan lot.csv --ports COM1.
    if (ledgerBatch.ledger.empty() && (envLedger == nullptr || *envLedger == '\0') &&
        std::filesystem::is_regular_file(ledgerBatch.plan)) {
      // A plan file given where a ledger's plan name goes.
      Failure f;
      f.message = "batch: --plan names a plan in a ledger, and no ledger is given";
      f.cause = "\"" + ledgerBatch.plan +
                "\" is a file: give it without --plan, as in q7r4ctl batch " + ledgerBatch.plan +
                " --ports PORT";
      return Output(batch.json).Fail(f);
    }
    // Only these four shared flags carry over. settings, report, release and same-serial are not
    // copied.
    ledgerBatch.ports = batch.ports;
    ledgerBatch.wait = batch.wait;
    ledgerBatch.json = batch.json;
    ledgerBatch.quiet = batch.quiet;
    return RunLedgerBatch(ledgerBatch, g_stop);
  }
  // Without ledger options, a plan file is required.
  if (batch.plan.empty()) return planOrLedger();
  return RunBatch(batch, g_stop);
}

}  // namespace

int main(int argc, char** argv) {
  // Runs before anything else, ahead of parsing the command line.
  q7r4::ForbidCoreFiles();
  q7r4::PreventBusAutolaunch();  // before the keyring looks for a session bus
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    // A fault no command expects (out of memory, say): said plainly, not
    // as an abort.
    std::fprintf(stderr, "q7r4ctl: %s\n", e.what());
    // An unexpected exception ends the program with the device-failure status after a one-line
    // message on standard error.
    return q7r4::ctl::kExitDevice;
  }
}
