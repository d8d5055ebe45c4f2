// bench-ledger: the ledger's costs on SQLite and on PostgreSQL (a server of
// the bench's own, fsync on, reached over TCP on this machine).
//
//   1. q7r4ctl ledger import of a plan of 100,000 rows (serial numbers on
//      the first 60,000, a MAC on every row), the plan's checks included;
//      goal: at most 10 s on each;
//   2. the ledger's own cost per device: claim, in flight, record, one after
//      another from one station; goal: median at most 3 ms on SQLite, 5 ms
//      on PostgreSQL.
//
//   <build>/bench/ledger/bench-ledger [runs]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/ledger_queue.h"
#include "settings/settings_format.h"
#include "sim/sample_fields.h"
#include "support/postgres_server.h"
#include "support/temp_dir.h"

// Handed to posix_spawn so that each q7r4ctl inherits this process's environment, including the
// PGPASSWORD that Bench sets before any import runs.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace q7r4;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the upper middle value for an even count and gives 0 for an empty list: {4, 1, 3, 2} sorts
// to {1, 2, 3, 4} and yields v[2] = 3.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The station's settings file: the sample fields, the first port selected.
std::string SettingsText() {
  FieldTexts f = sim::SampleFieldTexts();
  f.ComboBox1Index = 0;
  return JoinLines(SettingsLinesOf(f));
}

// Runs q7r4ctl in the current folder, with this process's stdout and stderr. Returns its exit
// code, or -1 when it cannot be started or does not exit normally.
int RunCtl(const std::vector<std::string>& args) {
  std::vector<std::string> all = {Q7R4CTL_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Times the whole process, start-up and exit included, not just the import. The time is returned
// whatever the exit code; a nonzero code is only printed beside the figures.
double ImportSeconds(const fs::path& dir, const std::string& ledger, const std::string& name) {
  const auto start = Clock::now();
  const int rc = RunCtl({"ledger", "import", (dir / "big.csv").string(), "--ledger", ledger,
                         "--name", name, "--settings", (dir / "station.ini").string()});
  const double s = Ms(Clock::now() - start) / 1000;
  if (rc != 0) std::printf("  (import exited %d)\n", rc);
  return s;
}

// Row k gets serial number k, both as the 16-bit serial and as the EditSerial text. The counts
// used here, 500 at most, stay inside the 16-bit range.
std::vector<ledger::PlannedRow> Rows(int n) {
  std::vector<ledger::PlannedRow> rows;
  for (int k = 1; k <= n; ++k) {
    ledger::PlannedRow r;
    r.row = k;
    r.fields = sim::SampleFieldTexts();
    r.serial = static_cast<std::uint16_t>(k);
    r.fields.EditSerial = std::to_string(k);
    rows.push_back(std::move(r));
  }
  return rows;
}

// Imports the plan "bench" through one Create handle, then gives the queue a second Write handle
// to the same target. Each timed device spans Take, MarkInFlight and Record. The loop stops early
// once Take finds no row, so the median is over the devices actually done.
double PerDeviceMs(const std::string& target, const fs::path& journals, int devices) {
  ledger::Ledger::Open(target, ledger::Access::Create)->Import("bench", Rows(devices));
  ledger::QueueOptions o;
  o.plan = "bench";
  o.station = "bench-1";
  o.ports = {{"COM1", "/dev/ttyUSB0"}};
  o.journalFolder = journals;
  ledger::LedgerQueue q(ledger::Ledger::Open(target, ledger::Access::Write), o);
  std::vector<double> each;
  for (int k = 0; k < devices; ++k) {
    const auto start = Clock::now();
    const std::optional<engine::WorkRow> row = q.Take(o.ports[0]);
    if (!row) break;
    q.MarkInFlight(row->row, o.ports[0], {258, 1, 1});
    engine::RowEnd end;
    end.verified = true;
    end.port = o.ports[0];
    // Dereferencing serial relies on Rows setting one on every row.
    end.device = engine::DeviceSeen{*row->serial, 1, 1};
    end.time = std::chrono::system_clock::now();
    q.Record(row->row, end);
    each.push_back(Ms(Clock::now() - start));
  }
  return Median(each);
}

}  // namespace

// One small write made durable (write + fsync) in `dir`: what the disk
// under the ledger asks of each commit at the least.
double FsyncMs(const fs::path& dir) {
  // Times 50 single-byte writes to one file, each followed by fsync. A failed write or fsync ends
  // the loop early, and a file that will not open leaves no samples, so the median is 0.
  const std::string path = (dir / "fsync.probe").string();
  std::vector<double> each;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  for (int k = 0; k < 50 && fd >= 0; ++k) {
    const auto start = Clock::now();
    if (::write(fd, "x", 1) != 1 || ::fsync(fd) != 0) break;
    each.push_back(Ms(Clock::now() - start));
  }
  if (fd >= 0) ::close(fd);
  return Median(each);
}

int Bench(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  q7r4::test::TempDir dir;
  q7r4::test::PostgresServer server(true);
  // PostgreSQL runs only when the server reports neither a skip reason nor an error. The printout
  // joins both texts because at least one of them is non-empty.
  const bool pg = server.SkipReason().empty() && server.Error().empty();
  if (!pg)
    std::printf("PostgreSQL left out: %s%s\n", server.SkipReason().c_str(), server.Error().c_str());
  // Lets the spawned q7r4ctl processes log in to the bench's server without a password in the URI.
  setenv("PGPASSWORD", q7r4::test::PostgresServer::kPassword, 1);

  std::ofstream(dir.path() / "station.ini", std::ios::binary) << SettingsText();
  {
    std::ofstream plan(dir.path() / "big.csv", std::ios::binary);
    plan << "serial,mac\r\n";
    // Rows 1 to 60,000 carry serial number k and the rest an empty serial. Each MAC is "02" plus
    // ten hex digits of k, so row 255 gets 0200000000FF; twelve characters fill mac[13] with its
    // terminator.
    for (int k = 1; k <= 100000; ++k) {
      char mac[13];
      std::snprintf(mac, sizeof mac, "02%010X", k);
      plan << (k <= 60000 ? std::to_string(k) : std::string()) << "," << mac << "\r\n";
    }
  }

  std::printf("1. ledger import of 100,000 rows (median of %d; goal <= 10 s)\n", runs);
  std::vector<double> sqlite;
  std::vector<double> postgres;
  for (int r = 0; r < runs; ++r) {
    // Each run imports into a fresh SQLite file and a fresh PostgreSQL database, so no import
    // finds "big" already present.
    sqlite.push_back(ImportSeconds(
        dir.path(), (dir.path() / ("big" + std::to_string(r) + ".db")).string(), "big"));
    if (pg)
      postgres.push_back(ImportSeconds(dir.path(), server.TcpUri(server.NewDatabase()), "big"));
  }
  std::printf("   SQLite:     %.2f s\n", Median(sqlite));
  if (pg) std::printf("   PostgreSQL: %.2f s\n", Median(postgres));

  std::printf(
      "0. one fsync on this disk: %.2f ms (a device's in-flight mark and its record "
      "each wait for one)\n",
      FsyncMs(dir.path()));
  constexpr int kDevices = 500;
  std::printf(
      "2. ledger cost per device: claim, in flight, record (median of %d; goal <= 3 ms "
      "SQLite, <= 5 ms PostgreSQL)\n",
      kDevices);
  // The SQLite and PostgreSQL runs share the journal folder dir/state.
  std::printf("   SQLite:     %.2f ms\n",
              PerDeviceMs((dir.path() / "each.db").string(), dir.path() / "state", kDevices));
  if (pg) {
    const std::string name = server.NewDatabase();
    std::printf("   PostgreSQL: %.2f ms (TCP)\n",
                PerDeviceMs(server.TcpUri(name), dir.path() / "state", kDevices));
  }
  return 0;
}

int main(int argc, char** argv) {
  // Any exception thrown by the ledger, the server or the setup ends the bench with exit code 1
  // and its message on stderr.
  try {
    return Bench(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench-ledger: %s\n", e.what());
    return 1;
  }
}
