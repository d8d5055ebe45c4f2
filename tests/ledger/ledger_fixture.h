#pragma once

// A fresh ledger for each test, on SQLite (a file in the test's folder) or
// on PostgreSQL (a database of its own on the test program's server).

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ledger/ledger.h"
#include "ledger/ledger_queue.h"
#include "sim/sample_fields.h"
#include "support/child_process.h"
#include "support/postgres_server.h"
#include "support/temp_dir.h"

namespace q7r4::ledger::test {

enum class Kind { Sqlite, Postgres };

inline std::string KindName(const ::testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::Sqlite ? "Sqlite" : "Postgres";
}

inline q7r4::test::PostgresServer& Server() { return q7r4::test::SharedPostgresServer(); }

inline std::string Mac12(int n) {
  char text[13];
  std::snprintf(text, sizeof text, "0011223F%04X", n);
  return text;
}

// Rows 1..n with serial numbers from `firstSerial` and MACs after them.
inline std::vector<PlannedRow> PlanRows(int n, int firstSerial) {
  std::vector<PlannedRow> rows;
  for (int k = 1; k <= n; ++k) {
    PlannedRow r;
    r.row = k;
    r.fields = sim::SampleFieldTexts();
    const int serial = firstSerial + k - 1;
    r.serial = static_cast<std::uint16_t>(serial);
    r.fields.EditSerial = std::to_string(serial);
    r.mac = Mac12(serial);
    r.fields.EditMAC = r.mac;
    rows.push_back(std::move(r));
  }
  return rows;
}

inline engine::PortRef Port(const std::string& label) { return {label, "/dev/pts/" + label}; }

inline engine::RowEnd End(bool verified, const std::string& label, std::uint16_t serial,
                          const std::string& message = {}) {
  engine::RowEnd end;
  end.verified = verified;
  end.message = message;
  end.port = Port(label);
  end.device = engine::DeviceSeen{serial, 77, 5};
  end.time = std::chrono::system_clock::now();
  return end;
}

class LedgerTest : public ::testing::TestWithParam<Kind> {
 protected:
  void SetUp() override {
    journals_ = dir_.path() / "state";
    if (GetParam() == Kind::Sqlite) {
      target_ = (dir_.path() / "ledger.db").string();
      return;
    }
    q7r4::test::PostgresServer& s = Server();
    if (!s.SkipReason().empty()) GTEST_SKIP() << s.SkipReason();
    ASSERT_TRUE(s.Error().empty()) << s.Error();
    if (!s.Running()) {
      ASSERT_TRUE(s.Start());
    }
    target_ = s.CreateDatabase();
  }

  std::unique_ptr<Ledger> Open(Access access = Access::Write) {
    return Ledger::Open(target_, access, busyMs_);
  }

  void Import(const std::string& name, const std::vector<PlannedRow>& rows) {
    ASSERT_TRUE(Ledger::Open(target_, Access::Create)->Import(name, rows));
  }

  std::unique_ptr<LedgerQueue> Queue(const std::string& station,
                                     const std::vector<std::string>& ports,
                                     const std::string& plan = "line7") {
    QueueOptions o;
    o.plan = plan;
    o.station = station;
    for (const std::string& p : ports) o.ports.push_back(Port(p));
    o.journalFolder = journals_;
    o.retryEvery = std::chrono::milliseconds(100);
    return std::make_unique<LedgerQueue>(Open(), o);
  }

  // The state of each row of `plan`, as export shows it.
  std::vector<std::string> States(const std::string& plan = "line7") {
    std::vector<std::string> states;
    for (const LedgerRow& r : Open(Access::Read)->Export(plan)) states.push_back(r.state);
    return states;
  }

  // Runs `body` in a child process that ends without cleaning up (as a
  // killed station does): its connections close, its objects are never
  // destroyed. Returns what the body returned (empty: all went well).
  // Call it with no queue alive here: the child gets only the calling
  // thread, and a lock another thread held at the fork (a queue's retry
  // thread in SQLite or the allocator) would stay held in it forever.
  std::string AsDyingProcess(const std::function<std::string()>& body) {
    // One that hangs fails its test after 60 s instead of stalling the suite.
    const q7r4::test::ChildResult r = q7r4::test::RunInChild(body, 60);
    return r.ended ? r.text : r.how;
  }

  q7r4::test::TempDir dir_;
  std::string target_;
  std::filesystem::path journals_;
  // How long a SQLite file locked by another connection is waited for.
  int busyMs_ = 5000;
};

}  // namespace q7r4::ledger::test
