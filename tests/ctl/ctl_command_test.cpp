// q7r4ctl ports, read and write against q7r4-sim: the window's status lines
// and messages, the exit statuses, the shape of --json, the frame on the
// line, the trace, and a settings file that is only ever read.

#include <gtest/gtest.h>

#include <set>

#include "ctl_fixture.h"
#include "exchange/config_block.h"
#include "exchange/frame.h"
#include "settings/protected_password.h"
#include "settings/secret_key.h"

namespace q7r4::ctl::test {
namespace {

// Expected standard output of a successful read against a simulator started with only --ser 7.
// Both lines end in a newline, and every value other than the serial prints as zeros.
const std::string kReadOk7 =
    "Read OK  Ver: 0103 (Q7R4)  ID: 0001 Ser: 7\nUsr: 00000000   DL: 0000   DT: 000000\n";

// Runs a read and then a write against one simulator. The write's status line must carry the
// serial just set. The settings file must keep both its bytes and its modification time.
TEST_F(CtlTest, ReadAndWriteShowTheWindowsStatusLines) {
  const sim::SimProcess& sim = StartSim("dev", {"--ser", "7"});
  const std::string before = Slurp(settings_);
  // The modification time is taken before any command runs, so a rewrite with identical content
  // would still show up at the end.
  const auto mtime = fs::last_write_time(settings_);

  CtlRun r = Run({"read", "--port", sim.path(), "--settings", settings_.string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kReadOk7);

  // The name SERIAL is given in upper case and apn in lower case, so both spellings of a --set
  // name must be accepted. "\xC3\xBC" is the UTF-8 encoding of a u with umlaut, and the state file
  // must hold it unchanged.
  r = Run({"write", "--port", sim.path(), "--settings", settings_.string(), "--set", "SERIAL=1234",
           "--set", "apn=m\xC3\xBCnchen"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "Write OK  Ver: 0103 (Q7R4)  ID: 0001 Ser: 1234\nUsr: 00000000   DL: 0000   DT: "
            "000000\n");
  const QJsonObject state = JsonObject(Slurp(State("dev")));
  EXPECT_EQ(state["serial"].toInt(), 1234);
  EXPECT_EQ(state["apn"].toString(), QString::fromUtf8("m\xC3\xBCnchen"));

  EXPECT_EQ(Slurp(settings_), before) << "the settings file is never written";
  EXPECT_EQ(fs::last_write_time(settings_), mtime);
  // Neither a settings file under its default name nor a trace file named rrr.txt may appear after
  // these runs.
  EXPECT_FALSE(fs::exists(Path("trovix1.ini")));
  EXPECT_FALSE(fs::exists(Path("rrr.txt"))) << "a trace only with --trace";
}

// Rebuilds the frame with the core's own builders, using the same fields and the time q7r4ctl
// stamped, and compares it character for character with the simulator's record.
TEST_F(CtlTest, TheFrameOnTheLineIsTheCoresFrameForTheSameFieldsAndTime) {
  const sim::SimProcess& sim = StartSim("dev");
  const CtlRun r = Run({"write", "--port", sim.path(), "--settings", settings_.string(), "--set",
                        "server-ip=10.1.2.3", "--trace", "trace.txt"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string record = Slurp(Record("dev"));
  // The record is hex text with one leading character, so byte(offset) reads the two digits at 1 +
  // 2*offset. For example, block byte 118 sits at characters 237 and 238.
  ASSERT_EQ(record.size(), kRequestFrameSize);

  // The time q7r4ctl stamped, taken back from the date stamp (block 118..120).
  auto byte = [&](std::size_t offset) {
    return static_cast<std::uint32_t>(std::stoul(record.substr(1 + 2 * offset, 2), nullptr, 16));
  };
  // Bytes 118, 119 and 120 form a 24-bit stamp, high byte first.
  const std::uint32_t stamp = byte(118) << 16 | byte(119) << 8 | byte(120);
  // The six values come from these bit ranges: 22..23 added to 2024, 18..21, 13..17, 8..12, 2..7,
  // and the low two bits times 16. Example: stamp 0x042006 gives 2024, 1, 1, 0, 1, 32.
  const LocalDateTime when{
      2024 + static_cast<int>(stamp >> 22 & 3), static_cast<int>(stamp >> 18 & 15),
      static_cast<int>(stamp >> 13 & 31),       static_cast<int>(stamp >> 8 & 31),
      static_cast<int>(stamp >> 2 & 63),        static_cast<int>(stamp & 3) * 16};
  FieldTexts fields = sim::SampleFieldTexts();
  fields.EditIP = "10.1.2.3";
  // The build must yield a SealedBlock. Any other alternative stops the test here rather than in
  // the frame comparison.
  const BlockResult built = BuildConfigBlock(fields, true, when);
  ASSERT_TRUE(std::holds_alternative<SealedBlock>(built));
  const ConfigBlock& block = std::get<SealedBlock>(built).block;
  const RequestFrame frame = BuildRequestFrame(block);
  // The frame's bytes are copied into a string so it can be compared directly with the record
  // text.
  std::string expected(frame.begin(), frame.end());
  // The simulator's record shows the GPRS password "gpass" (228..232) as "**".
  for (std::size_t i = 228; i <= 232; ++i) expected.replace(1 + 2 * i, 2, "**");
  // Each of the five masked bytes becomes two asterisks, so the expected text keeps the length
  // kRequestFrameSize.
  EXPECT_EQ(record, expected);

  // The trace: the window's line for the same block, CR LF, mode 0600.
  EXPECT_EQ(Slurp(Path("trace.txt")), BuildTraceLine(block) + "\r\n");
  struct stat st {};
  ASSERT_EQ(stat(Path("trace.txt").c_str(), &st), 0);
  // The 0777 mask keeps only the permission bits, so the file-type bits of st_mode do not enter
  // the comparison.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// --json, one object per exchange, for each way an exchange ends.
struct JsonCase {
  const char* name;
  std::vector<std::string> simArgs;
  int status;
  const char* result;
  // True when the simulator's reply carries device values, which adds the device keys to the JSON
  // object.
  bool deviceValues;
};

// Combines CtlTest's simulator and run helpers with one JsonCase per instance.
class CtlJson : public CtlTest, public ::testing::WithParamInterface<JsonCase> {};

TEST_P(CtlJson, OneObjectWithTheContractsKeys) {
  const JsonCase& c = GetParam();
  const sim::SimProcess& sim = StartSim("dev", c.simArgs);
  const CtlRun r = Run({"read", "--json", "--port", sim.path(), "--settings", settings_.string()});
  EXPECT_EQ(r.status, c.status) << r.err;
  // The only newline must be the last character, so the output is a single JSON line.
  ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
  const QJsonObject o = JsonObject(r.out);
  std::set<std::string> keys;
  for (const QString& k : o.keys()) keys.insert(k.toStdString());
  // These keys appear for every exchange. The device keys are added when the reply carried values,
  // and error is added on a non-zero status. For example, ErrorCrc expects 7 + 8 + 1 = 16 keys.
  std::set<std::string> expected = {"port", "device", "mode", "result", "ok", "line1", "ms"};
  if (c.deviceValues) {
    expected.insert({"ver", "id", "ser", "usr1", "usr2", "dl", "dt", "line2"});
  }
  if (c.status != 0) expected.insert("error");
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(o["port"].toString().toStdString(), sim.path());
  EXPECT_EQ(o["device"].toString().toStdString(), sim.path());
  EXPECT_EQ(o["mode"].toString(), "read");
  EXPECT_EQ(o["result"].toString(), c.result);
  EXPECT_EQ(o["ok"].toBool(), c.status == 0);
  // QJsonValue holds every JSON number as a double, so isDouble only checks that ms is numeric.
  EXPECT_TRUE(o["ms"].isDouble());
  if (c.status != 0) {
    EXPECT_EQ(o["error"].toString(), c.result);
  }
  if (c.deviceValues) {
    EXPECT_EQ(o["ver"].toInt(), 0x0103) << "the top bit of 0x8103 dropped";
    EXPECT_EQ(o["id"].toInt(), 0x0102);
    // 513 is the --ser value from kValues, which is 0x0201.
    EXPECT_EQ(o["ser"].toInt(), 513);
    EXPECT_EQ(o["usr1"].toInt(), 0xABCD);
    EXPECT_EQ(o["usr2"].toInt(), 3);
    EXPECT_EQ(o["dl"].toInt(), 5);
    EXPECT_EQ(o["dt"].toInt(), 0x0A0B0C);
    EXPECT_EQ(o["line2"].toString(), "Usr: ABCD0003   DL: 0005   DT: 0A0B0C");
    EXPECT_TRUE(o["line1"].toString().startsWith(QString(c.result) +
                                                 "  Ver: 0103 (Q7R4)  ID: 0102 Ser: 513"));
  } else {
    // Without device values, line1 is the bare message, matching the case's result text.
    EXPECT_EQ(o["line1"].toString(), c.result);
    // The message and the doctor's cause on standard error.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.result);
    // Two more than the message length covers its newline plus at least one character of a second
    // line.
    EXPECT_GT(r.err.size(), std::string(c.result).size() + 2) << "a second line with the cause";
  }
}

// Every JSON case starts the simulator with these values, so the device keys have known numbers to
// compare.
const std::vector<std::string> kValues = {"--ser",  "513", "--id", "0x0102", "--usr1", "0xABCD",
                                          "--usr2", "3",   "--dl", "5",      "--dt",   "0x0A0B0C"};
// Appends the case's own flags after the shared values. The parameter is taken by value, so a
// braced list can be passed directly.
std::vector<std::string> With(std::vector<std::string> more) {
  std::vector<std::string> all = kValues;
  all.insert(all.end(), more.begin(), more.end());
  return all;
}

// The last argument names each instance by its name field, so the names must be unique and valid
// in a test name.
INSTANTIATE_TEST_SUITE_P(
    Ctl, CtlJson,
    ::testing::Values(
        JsonCase{"ReadOk", With({}), 0, "Read OK", true},
        JsonCase{"ErrorCrc", With({"--bad-crc"}), 1, "Error CRC", true},
        JsonCase{"PartialReply", With({"--partial", "100"}), 1, "Error: bad answer length!", false},
        JsonCase{"Silent", With({"--silent"}), 1, "Error: device not answered!", false}),
    [](const ::testing::TestParamInfo<JsonCase>& row) { return row.param.name; });

// Exit statuses and messages of the ways a command ends before or at the port.
struct EndCase {
  const char* name;
  // The placeholder "SETTINGS" is replaced as well, by the fixture's settings path.
  std::vector<std::string> args;  // after the command; "SIM" stands for the simulator's path
  // Extra environment for the run. A value of "SIM" is replaced by the simulator's path.
  std::map<std::string, std::string> env;
  int status;
  const char* errStart;  // standard error starts with this
};

class CtlEnds : public CtlTest, public ::testing::WithParamInterface<EndCase> {};

// Starts a simulator even for cases that never name it, so the absence of its record proves
// nothing was sent.
TEST_P(CtlEnds, WithThisStatusAndSendNothing) {
  const sim::SimProcess& sim = StartSim("dev");
  std::vector<std::string> args = GetParam().args;
  for (std::string& a : args) {
    if (a == "SIM") a = sim.path();
    if (a == "SETTINGS") a = settings_.string();
  }
  std::map<std::string, std::string> env = GetParam().env;
  for (auto& [name, value] : env) {
    if (value == "SIM") value = sim.path();
  }
  // The fifo exists only for that case. mkfifo fails if the path already exists, which the ASSERT
  // turns into a stop.
  if (GetParam().name == std::string("SettingsIsAFifo")) {
    ASSERT_EQ(mkfifo(Path("fifo.ini").c_str(), 0600), 0);
  }
  const std::string before = Slurp(settings_);
  const CtlRun r = Run(args, env);
  // Bad arguments, settings or trace paths end with status 2. A missing or unopenable port ends
  // with status 1.
  EXPECT_EQ(r.status, GetParam().status) << r.err;
  // Only the first errStart-length characters are compared. An empty errStart therefore matches
  // any message, and those cases check only the status.
  EXPECT_EQ(r.err.substr(0, std::string(GetParam().errStart).size()), GetParam().errStart) << r.err;
  // An absent record file means no frame reached the simulator.
  EXPECT_FALSE(fs::exists(Record("dev"))) << "nothing may reach the device";
  EXPECT_EQ(Slurp(settings_), before);
  EXPECT_FALSE(fs::exists(Path("trovix1.ini"))) << "no settings file is created";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Ctl, CtlEnds,
    ::testing::Values(
        EndCase{"FieldError", {"write", "--port", "SIM", "--settings", "SETTINGS", "--set", "server-ip=1.2.3"}, {}, 2, "Error IP!\n"},
        EndCase{"MacErrorWrite", {"write", "--port", "SIM", "--settings", "SETTINGS", "--set", "mac=1"}, {}, 2, "Error: bad MAC length!\n"},
        EndCase{"PasswordAsArgument", {"write", "--port", "SIM", "--settings", "SETTINGS", "--set", "password=x"}, {}, 2, "q7r4ctl: --set password: passwords are not taken"},
        EndCase{"GprsPasswordAsArgument", {"write", "--port", "SIM", "--settings", "SETTINGS", "--set", "GPRS-Password=x"}, {}, 2, "q7r4ctl: --set gprs-password: passwords"},
        EndCase{"UnknownName", {"write", "--port", "SIM", "--settings", "SETTINGS", "--set", "colour=red"}, {}, 2, "q7r4ctl: --set \"colour\": unknown name"},
        EndCase{"NoEquals", {"write", "--port", "SIM", "--settings", "SETTINGS", "--set", "serial"}, {}, 2, "q7r4ctl: --set \"serial\": expected NAME=VALUE"},
        EndCase{"ControlCharacter", {"write", "--port", "SIM", "--settings", "SETTINGS", "--set", "login=a\x1b[2Jb"}, {}, 2, "q7r4ctl: --set login: the control character U+001B at byte 2 is refused"},
        EndCase{"NotWindows1252", {"write", "--port", "SIM", "--settings", "SETTINGS", "--set", "apn=\xD0\xB6"}, {}, 2, "q7r4ctl: --set apn: a character"},
        EndCase{"MissingSettings", {"read", "--port", "SIM"}, {}, 2, "q7r4ctl: cannot read \"trovix1.ini\""},
        EndCase{"SettingsIsAFifo", {"read", "--port", "SIM", "--settings", "fifo.ini"}, {}, 2, "q7r4ctl: cannot read \"fifo.ini\": not a regular file"},
        EndCase{"SettingsIsAFolder", {"read", "--port", "SIM", "--settings", "."}, {}, 2, "q7r4ctl: cannot read \".\""},
        EndCase{"UnknownCommand", {"erase"}, {}, 2, ""},
        EndCase{"ReadTakesNoSet", {"read", "--set", "serial=1"}, {}, 2, ""},
        EndCase{"NoPortSelected", {"read", "--settings", "SETTINGS"}, {{"Q7R4_PORTS", ""}}, 1, "Error: COMport not selected!\n"},
        EndCase{"NoSuchComPort", {"read", "--port", "COM3", "--settings", "SETTINGS"}, {{"Q7R4_PORTS", "SIM"}}, 1, "Error opening COMport!\nno port COM3 is present"},
        EndCase{"NoSuchDevice", {"read", "--port", "/dev/q7r4-none", "--settings", "SETTINGS"}, {}, 1, "Error opening COMport!\nNo such device: /dev/q7r4-none (No such file or directory). Check that the device or its USB adapter is plugged in, then run q7r4ctl ports to see the ports present.\n"},
        EndCase{"TraceFolderMissing", {"read", "--port", "SIM", "--settings", "SETTINGS", "--trace", "no/such/trace.txt"}, {}, 2, "q7r4ctl: Cannot create file"}),
    [](const ::testing::TestParamInfo<EndCase>& row) { return row.param.name; });
// clang-format on

TEST_F(CtlTest, AnUnreadableSettingsFileIsAUsageErrorAndStaysAsItIs) {
  // As root the file stays readable, so without setpriv to drop privileges the case cannot be
  // shown and is skipped.
  if (geteuid() == 0 && access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "root reads any file, and setpriv is missing to drop that";
  }
  const sim::SimProcess& sim = StartSim("dev");
  // The folder may be passed through by anyone; the file read by no one.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_exec);
  // With no permission bits, only the process's privileges decide whether the file can be read.
  fs::permissions(settings_, fs::perms::none);
  const std::string before = Slurp(settings_);
  const CtlRun r =
      RunUnprivileged({"read", "--port", sim.path(), "--settings", settings_.string()});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_EQ(r.err, "q7r4ctl: cannot read \"" + settings_.string() +
                       "\": Permission denied (q7r4ctl needs an existing settings file; "
                       "q7r4ctl settings set or the window writes one)\n");
  EXPECT_FALSE(fs::exists(Record("dev")));
  EXPECT_EQ(Slurp(settings_), before);
  // The permissions are still none afterwards, so q7r4ctl changed no mode bits on the file.
  EXPECT_EQ(fs::status(settings_).permissions(), fs::perms::none);
}

TEST_F(CtlTest, WithoutPortTheSettingsFileSelectsItAsTheWindowDoes) {
  const sim::SimProcess& sim = StartSim("dev", {"--ser", "7"});
  FieldTexts f = sim::SampleFieldTexts();
  f.ComboBox1Index = 1;  // the second entry of the sorted list
  WriteSettings(f);
  // The port list puts a device that does not exist before the simulator. The read succeeds only
  // if index 1 lands on the simulator, which is reported as COM2.
  const CtlRun r = Run({"read", "--json", "--settings", settings_.string()},
                       {{"Q7R4_PORTS", "/dev/q7r4-none:" + sim.path()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(JsonObject(r.out)["port"].toString(), "COM2");

  // The lower-case "com2" must select the same port as the COM2 reported above.
  const CtlRun byName = Run({"read", "--port", "com2", "--settings", settings_.string()},
                            {{"Q7R4_PORTS", "/dev/q7r4-none:" + sim.path()}});
  EXPECT_EQ(byName.status, 0) << byName.err;
  EXPECT_EQ(byName.out, kReadOk7);
}

TEST_F(CtlTest, PasswordsComeFromTheEnvironmentAndAreNeverShown) {
  const sim::SimProcess& sim = StartSim("dev");
  const CtlRun r = Run({"write", "--json", "--port", sim.path(), "--settings", settings_.string(),
                        "--trace", "trace.txt"},
                       {{"Q7R4_GPRS_PASSWORD", "pw-from-env"}, {"Q7R4_PASSWORD", "server-pw"}});
  EXPECT_EQ(r.status, 0) << r.err;
  // 11 is the length of "pw-from-env", so the environment value reached the device.
  EXPECT_EQ(JsonObject(Slurp(State("dev")))["gprsPasswordLength"].toInt(), 11);
  for (const std::string& shown : {r.out, r.err, Slurp(Path("trace.txt"))}) {
    EXPECT_EQ(shown.find("pw-from-env"), std::string::npos);
    EXPECT_EQ(shown.find("server-pw"), std::string::npos);
    // "gpass", the sample GPRS password in the settings file, must not appear either.
    EXPECT_EQ(shown.find("gpass"), std::string::npos);
  }
}

// A password stored under a key this account does not have reads as empty;
// a Write with it would erase the device's password, so, as in the window,
// it is refused before anything is sent, unless another source gives it.
TEST_F(CtlTest, AWriteNeverSendsAPasswordItCouldNotOpen) {
  const sim::SimProcess& sim = StartSim("dev");
  FieldTexts f = sim::SampleFieldTexts();
  // The password is sealed under a fresh random key, so q7r4ctl cannot open it with the account's
  // own key.
  f.EditGPRSP = ProtectPassword("gpass", SecretKey::Random(), "GPRS password");
  WriteSettings(f);
  const std::vector<std::string> write = {"write", "--port", sim.path(), "--settings",
                                          settings_.string()};

  CtlRun r = Run(write);
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("gprs-password"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Q7R4_GPRS_PASSWORD"), std::string::npos) << r.err;
  EXPECT_TRUE(Written("dev").empty());
  // An empty record, alongside nothing written, shows the refusal came before the port was used.
  EXPECT_TRUE(Slurp(Record("dev")).empty()) << "a frame went out";

  // A Read stores nothing on the device: it goes ahead.
  r = Run({"read", "--port", sim.path(), "--settings", settings_.string()});
  EXPECT_EQ(r.status, 0) << r.err;

  // With the password supplied by the environment, the same write goes ahead and stores one write
  // on the device.
  r = Run(write, {{"Q7R4_GPRS_PASSWORD", "gpass"}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Written("dev").size(), 1u);
}

TEST_F(CtlTest, PortsListsWhatTheWindowWouldNumber) {
  const sim::SimProcess& a = StartSim("a");
  const sim::SimProcess& b = StartSim("b");
  // b is listed before a, so the numbering cannot simply follow the order of the variable.
  const std::map<std::string, std::string> env = {{"Q7R4_PORTS", b.path() + ":" + a.path()}};
  const CtlRun text = Run({"ports"}, env);
  EXPECT_EQ(text.status, 0) << text.err;
  // The text listing starts with COM1 followed by two spaces.
  EXPECT_EQ(text.out.substr(0, 6), "COM1  ");
  EXPECT_NE(text.out.find("COM2  "), std::string::npos);
  EXPECT_NE(text.out.find(a.path()), std::string::npos);

  const CtlRun json = Run({"ports", "--json"}, env);
  EXPECT_EQ(json.status, 0) << json.err;
  const QJsonArray ports = QJsonDocument::fromJson(QByteArray::fromStdString(json.out)).array();
  ASSERT_EQ(ports.size(), 2);
  std::set<std::string> devices;
  for (const auto& v : ports) {
    const QJsonObject o = v.toObject();
    std::set<std::string> keys;
    for (const QString& k : o.keys()) keys.insert(k.toStdString());
    EXPECT_EQ(keys, (std::set<std::string>{"port", "device", "description", "manufacturer",
                                           "serialNumber", "usb", "byId"}));
    devices.insert(o["device"].toString().toStdString());
  }
  // The devices are compared as a set, so the order of the JSON array does not matter.
  EXPECT_EQ(devices, (std::set<std::string>{a.path(), b.path()}));
}

TEST_F(CtlTest, VersionAndHelpNeedNoSettings) {
  const CtlRun version = Run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.substr(0, 8), "q7r4ctl ");
  // The help of each command must mention --json and exit with status 0, without any settings
  // file.
  for (const char* command : {"ports", "read", "write", "batch"}) {
    const CtlRun help = Run({command, "--help"});
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_NE(help.out.find("--json"), std::string::npos) << command;
  }
}

}  // namespace
}  // namespace q7r4::ctl::test
