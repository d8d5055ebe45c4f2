// q7r4ctl without the window: settings show and set (the file as the window
// writes and reads it, passwords included), plans made from ranges and run
// by batch, messages that carry the field's hint, and every refusal as JSON
// under --json.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "ctl/csv.h"
#include "ctl/plan.h"
#include "ctl_fixture.h"
#include "settings/key_provider.h"
#include "settings/protected_password.h"
#include "settings/settings_store.h"

namespace q7r4::ctl::test {
namespace {

// The hint line that follows "Error IP!" when server-ip fails its check; the plan refusals below
// expect the same text after "--set server-ip:".
const std::string kIpHint =
    "server-ip: four numbers from 0 to 255 separated by dots, e.g. 192.0.2.10";

// Adds two things to CtlTest: an environment that keeps every key q7r4ctl makes inside the test's
// folder, and a reader that opens a settings file with the same store and key the window would
// use.
class CtlSettingsTest : public CtlTest {
 protected:
  // The key file and the keyring stay inside the test's folder.
  Env KeyEnv(Env more = {}) const {
    // These three names are set after the caller's entries are copied in, so they replace any
    // value the caller gave for them; every other entry in `more` is passed through unchanged.
    more["XDG_CONFIG_HOME"] = Path("config").string();
    more["HOME"] = dir_.path().string();
    more["DBUS_SESSION_BUS_ADDRESS"] = "disabled:";
    return more;
  }
  // The key file's place under XDG_CONFIG_HOME. Tests read it to check what q7r4ctl stored, or
  // write it first to give q7r4ctl a key of their own.
  fs::path KeyFile() const { return Path("config") / "q7r4-config" / "settings.key"; }

  // The settings file at `path` as the window's store reads it, with the key
  // q7r4ctl stored.
  FieldTexts ReadAsTheWindow(const fs::path& path, int* selected = nullptr, int ports = 0) {
    // With no key file, the failure is recorded and a default-constructed key is used, so the read
    // still returns and the field comparisons show what differs.
    const std::optional<SecretKey> key = KeyFileStore(KeyFile()).Load();
    EXPECT_TRUE(key.has_value()) << "no key file";
    // A MemoryKeyProvider holding the loaded key takes the keyring's place, so protected passwords
    // open only if q7r4ctl protected them with the key it saved in the key file.
    SettingsStore store = SettingsStore::ForFile(
        std::make_unique<MemoryKeyProvider>(key.value_or(SecretKey{})), path);
    FieldTexts f = store.ReadSettingsFile();
    // The selected port is looked up only when the caller asks, given how many ports are present,
    // because the file stores a place in the port list rather than a name.
    if (selected != nullptr) *selected = store.SelectedPortIndex(ports);
    return f;
  }
};

// Builds a settings file from nothing with set, then checks it three ways: read back by the
// window's store, as raw bytes, and through both forms of show.
TEST_F(CtlSettingsTest, SetMakesAFileTheWindowsStoreReadsBackPasswordsIncluded) {
  // The two simulators give two present ports. Q7R4_PORTS lists their paths joined by ':', so COM2
  // is b's device, as portDevice confirms below.
  const sim::SimProcess& a = StartSim("a");
  const sim::SimProcess& b = StartSim("b");
  const Env env = KeyEnv({{"Q7R4_PASSWORD", "pass word"},
                          {"Q7R4_GPRS_PASSWORD", "gp"},
                          {"Q7R4_PORTS", a.path() + ":" + b.path()}});
  const fs::path file = Path("new.ini");
  // The apn arrives as UTF-8 (C3 BC for u-umlaut), and the login has leading, doubled and trailing
  // spaces, so the test can show that values are converted and kept exactly, not trimmed.
  CtlRun r = Run({"settings", "set", "--settings", file.string(), "server-ip=10.1.2.3",
                  "serial=4001", "apn=m\xC3\xBCnchen", "login= two  spaces ", "port=COM2"},
                 env);
  ASSERT_EQ(r.status, 0) << r.err;

  // A missing file starts from the window's factory values.
  FieldTexts expected = FieldsOfSettingsLines(DefaultSettingsLines());
  // The file holds Windows-1252, so the UTF-8 u-umlaut from the argument becomes the single byte
  // 0xFC.
  expected.EditIP = "10.1.2.3";
  expected.EditSerial = "4001";
  expected.EditAPN = "m\xFCnchen";
  expected.EditLogin = " two  spaces ";
  // The passwords come only from Q7R4_PASSWORD and Q7R4_GPRS_PASSWORD; none is given as an
  // argument.
  expected.EditPassword = "pass word";
  expected.EditGPRSP = "gp";
  int selected = -1;
  // With 2 ports present, "port=COM2" maps to index 1.
  EXPECT_EQ(ReadAsTheWindow(file, &selected, 2), expected);
  EXPECT_EQ(selected, 1) << "COM2 is the second entry";

  // As the window writes it: 20 lines, passwords protected, mode 0600.
  const std::string bytes = Slurp(file);
  const SettingsList lines = SplitLines(bytes);
  ASSERT_EQ(lines.size(), 20u);
  // Splitting and joining must give back the same bytes, so the line endings q7r4ctl writes are
  // exactly the ones SplitLines and JoinLines use.
  EXPECT_EQ(JoinLines(lines), bytes);
  EXPECT_EQ(ClassifyPasswordLine(lines[3]), PasswordLineKind::Protected);
  EXPECT_EQ(ClassifyPasswordLine(lines[17]), PasswordLineKind::Protected);
  EXPECT_EQ(bytes.find("pass word"), std::string::npos);
  // Only the permission bits are compared, and they must be exactly 0600: no group or others bits.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Set writes only the file named by --settings; no trovix1.ini appears in the test's folder.
  EXPECT_FALSE(fs::exists(Path("trovix1.ini")));

  // A second set changes its field only; the passwords are kept without
  // being given again.
  Env noPasswords = KeyEnv({{"Q7R4_PORTS", a.path() + ":" + b.path()}});
  r = Run({"settings", "set", "--settings", file.string(), "dns1=9.9.9.9"}, noPasswords);
  ASSERT_EQ(r.status, 0) << r.err;
  expected.EditDNS1 = "9.9.9.9";
  EXPECT_EQ(ReadAsTheWindow(file, &selected, 2), expected);
  EXPECT_EQ(selected, 1);

  // Show never prints a password. A password that opens is shown as "(set)", and the apn's 0xFC
  // byte is turned back into UTF-8 for JSON.
  r = Run({"settings", "show", "--json", "--settings", file.string()}, noPasswords);
  ASSERT_EQ(r.status, 0) << r.err;
  const QJsonObject shown = JsonObject(r.out);
  const QJsonObject fields = shown["fields"].toObject();
  EXPECT_EQ(fields["password"].toString(), "(set)");
  EXPECT_EQ(fields["gprs-password"].toString(), "(set)");
  EXPECT_EQ(fields["apn"].toString(), QString::fromUtf8("m\xC3\xBCnchen"));
  EXPECT_EQ(fields["login"].toString(), " two  spaces ");
  EXPECT_EQ(fields["dns1"].toString(), "9.9.9.9");
  EXPECT_EQ(shown["port"].toString(), "COM2");
  EXPECT_EQ(shown["portDevice"].toString().toStdString(), b.path());
  EXPECT_EQ(r.out.find("pass word"), std::string::npos);

  // The plain form pads each name to 16 columns. rfind(..., 0) == 0 is a prefix test, so server-ip
  // must be the very first line. The port line gives COMn, two spaces, then the device path.
  r = Run({"settings", "show", "--settings", file.string()}, noPasswords);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("server-ip       10.1.2.3\n", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\npassword        (set)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nport            COM2  " + b.path() + "\n"), std::string::npos) << r.out;
}

// --password reads the password from standard input, here a file. The trailing newline is dropped,
// and the typed text is echoed on neither output.
TEST_F(CtlSettingsTest, PasswordsComeFromThePromptNotFromArguments) {
  AtomicWriteFile(Path("typed.txt"), "typed secret\n");
  stdin_ = Path("typed.txt");
  const fs::path file = Path("new.ini");
  const CtlRun r = Run({"settings", "set", "--settings", file.string(), "--password"}, KeyEnv());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(ReadAsTheWindow(file).EditPassword, "typed secret");
  EXPECT_EQ(r.out.find("typed"), std::string::npos);
  EXPECT_EQ(r.err.find("typed"), std::string::npos);
}

// Sets up a key file that group and others may read, which q7r4ctl must refuse to use, then checks
// how show and read report it.
TEST_F(CtlSettingsTest, AKeyFileOthersMayReadIsNamedWithItsFix) {
  // The settings file holds a password protected with the key of a key file
  // that others may read: q7r4ctl will not trust it, and says how to mend it.
  const SecretKey key = SecretKey::Random();
  // Both folders are set to owner-only, so the key file's 0644 mode is the only thing wrong and
  // the fix names just that file.
  fs::create_directories(KeyFile().parent_path());
  fs::permissions(Path("config"), fs::perms::owner_all);
  fs::permissions(KeyFile().parent_path(), fs::perms::owner_all);
  // The key's raw bytes are written with mode 0644, which makes the key file readable by others.
  AtomicWriteFile(KeyFile(),
                  std::string(reinterpret_cast<const char*>(key.data()), SecretKey::kSize),
                  AtomicWriteOptions{0644, {}, {}});
  FieldTexts f = sim::SampleFieldTexts();
  // The password is protected with this key under the name "EditPassword", so it could be opened
  // if the key were trusted.
  f.EditPassword = ProtectPassword("server-pw", key, "EditPassword");
  WriteSettings(f);

  const CtlRun shown = Run({"settings", "show", "--settings", settings_.string()}, KeyEnv());
  EXPECT_EQ(shown.status, 0) << shown.err;
  const std::string fix = "fix with: chmod 600 \"" + KeyFile().string() + "\"";
  EXPECT_NE(shown.out.find("password        (cannot be opened: "), std::string::npos) << shown.out;
  EXPECT_NE(shown.out.find(fix), std::string::npos) << shown.out;

  const sim::SimProcess& sim = StartSim("dev");
  const CtlRun read =
      Run({"read", "--port", sim.path(), "--settings", settings_.string()}, KeyEnv());
  EXPECT_NE(read.err.find("line 4 of \"" + settings_.string() +
                          "\" holds a protected password this account cannot open"),
            std::string::npos)
      << read.err;
  EXPECT_NE(read.err.find(fix), std::string::npos) << read.err;
}

TEST_F(CtlSettingsTest, AFileTheUserMayNotWriteIsRefusedAndKeptAsItIs) {
  // Root may write a read-only file, so under root the command runs as nobody through setpriv;
  // without setpriv the case cannot be made and the test is skipped.
  const bool root = geteuid() == 0;
  if (root && access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "root writes any file, and setpriv is missing to drop that";
  }
  std::vector<std::string> prefix;
  if (root) {
    // Run as nobody, with a key folder of nobody's own.
    prefix = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"};
    fs::create_directories(Path("config"));
    const passwd* pw = getpwnam("nobody");
    ASSERT_NE(pw, nullptr);
    // The config folder belongs to nobody, so a refusal cannot come from failing to create the
    // key.
    ASSERT_EQ(chown(Path("config").c_str(), pw->pw_uid, pw->pw_gid), 0);
    // The test folder gets others_exec so that nobody can reach the files inside. The settings
    // file becomes 0644: nobody can read it but not write it.
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(settings_, fs::perms::owner_read | fs::perms::owner_write |
                                   fs::perms::group_read | fs::perms::others_read);
  } else {
    // As an ordinary user, making the file owner-read-only is enough to block the write.
    fs::permissions(settings_, fs::perms::owner_read);
  }
  const std::string before = Slurp(settings_);
  // The prefix, when present, is the setpriv command line that q7r4ctl runs under.
  const CtlRun r = Finish(Start({"settings", "set", "--settings", settings_.string(), "serial=77"},
                                KeyEnv({{"HOME", Path("config").string()}}), prefix));
  // The refusal exits 2, names the file, and passes on the system's "Permission denied"; the bytes
  // on disk are compared with those read before the run.
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find(settings_.filename().string()), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
  EXPECT_EQ(Slurp(settings_), before);
}

// Every way settings show and set refuse: the message, the exit status, and
// the settings file left as it was.
struct SettingsRefusal {
  // Becomes the test's name through the instantiation's name function, so it must be unique and
  // fit to be an identifier.
  const char* name;
  std::vector<std::string> args;  // "SETTINGS": the test's settings file
  // Added on top of KeyEnv and Q7R4_PORTS, replacing entries with the same name.
  std::map<std::string, std::string> env;
  std::string err;  // the whole of standard error ("SETTINGS" replaced), or its start and "*"
};

// Each case runs with the key folder kept in the test folder, so any key file that was made would
// be seen at KeyFile().
class CtlSettingsRefusals : public CtlSettingsTest,
                            public ::testing::WithParamInterface<SettingsRefusal> {};

TEST_P(CtlSettingsRefusals, WithTheirMessageAndNothingWritten) {
  // One simulator means only COM1 is present; PortNotPresent's expected message relies on that.
  const sim::SimProcess& sim = StartSim("dev");
  std::vector<std::string> args = GetParam().args;
  for (std::string& a : args) {
    if (a == "SETTINGS") a = settings_.string();
  }
  // Q7R4_PORTS lists just this one device.
  Env env = KeyEnv({{"Q7R4_PORTS", sim.path()}});
  for (const auto& [name, value] : GetParam().env) env[name] = value;
  const std::string before = Slurp(settings_);
  const CtlRun r = Run(args, env);
  EXPECT_EQ(r.status, 2);
  std::string err = GetParam().err;
  // Replaces every "SETTINGS" in the expected text with the path; 8 is the length of "SETTINGS".
  for (std::size_t at = err.find("SETTINGS"); at != std::string::npos; at = err.find("SETTINGS"))
    err.replace(at, 8, settings_.string());
  // A final '*' turns the check into a prefix match, for messages whose end (such as the list of
  // present ports) depends on the run.
  if (!err.empty() && err.back() == '*') {  // the start of the message
    err.pop_back();
    EXPECT_EQ(r.err.substr(0, err.size()), err) << r.err;
  } else {
    EXPECT_EQ(r.err, err);
  }
  // A refusal writes nothing to standard output, leaves the file unchanged, creates no trovix1.ini
  // and no key file.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Slurp(settings_), before);
  EXPECT_FALSE(fs::exists(Path("trovix1.ini")));
  EXPECT_FALSE(fs::exists(KeyFile())) << "no key is made for a refused change";
}

// Built from CommandNames() so the expected text follows the field table.
const std::string kNames = "the names are " + CommandNames();

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Ctl, CtlSettingsRefusals,
    ::testing::Values(
        SettingsRefusal{"FieldCheck", {"settings", "set", "--settings", "SETTINGS", "server-ip=1.2.3"}, {},
                        "Error IP!\n" + kIpHint + "\nThe settings file \"SETTINGS\" is unchanged.\n"},
        SettingsRefusal{"SerialTrailingSpace", {"settings", "set", "--settings", "SETTINGS", "serial=4001 "}, {},
                        "Error Serial!\nserial: a whole number from 0 to 65535, e.g. 1234\nThe settings file \"SETTINGS\" is unchanged.\n"},
        SettingsRefusal{"UnknownName", {"settings", "set", "--settings", "SETTINGS", "colour=red"}, {},
                        "q7r4ctl: \"colour\": unknown name; " + kNames + "\n"},
        SettingsRefusal{"PasswordAsArgument", {"settings", "set", "--settings", "SETTINGS", "password=x"}, {},
                        "q7r4ctl: password: passwords are not taken as arguments, which other users can see in the process list; use Q7R4_PASSWORD / Q7R4_GPRS_PASSWORD or the settings file\n"},
        SettingsRefusal{"NoEquals", {"settings", "set", "--settings", "SETTINGS", "serial"}, {},
                        "q7r4ctl: \"serial\": expected NAME=VALUE\n"},
        SettingsRefusal{"ControlCharacter", {"settings", "set", "--settings", "SETTINGS", "apn=a\tb"}, {},
                        "q7r4ctl: apn: the control character U+0009 at byte 2 is refused; no one can type it in the window\n"},
        SettingsRefusal{"ControlInEnvPassword", {"settings", "set", "--settings", "SETTINGS", "serial=5"}, {{"Q7R4_PASSWORD", "a\rb"}},
                        "q7r4ctl: password: the control character U+000D is refused; no one can type it in the window\n"},
        SettingsRefusal{"PortNotPresent", {"settings", "set", "--settings", "SETTINGS", "port=COM7"}, {},
                        "q7r4ctl: port: no port COM7 is present (present: COM1*"},
        SettingsRefusal{"PortNotAComName", {"settings", "set", "--settings", "SETTINGS", "port=/dev/ttyS9"}, {},
                        "q7r4ctl: port: \"/dev/ttyS9\" is no COMn name; the settings file selects a port by its place in the list that q7r4ctl ports shows\n"},
        SettingsRefusal{"SettingsIsAFolder", {"settings", "set", "--settings", ".", "serial=5"}, {},
                        "q7r4ctl: cannot read \".\": not a regular file\n"},
        SettingsRefusal{"ShowMissingFile", {"settings", "show", "--settings", "none.ini"}, {},
                        "q7r4ctl: cannot read \"none.ini\": No such file or directory (q7r4ctl settings set writes one with the window's factory values)\n"},
        SettingsRefusal{"SetNeedsAnItem", {"settings", "set", "--settings", "SETTINGS"}, {}, "q7r4ctl: settings set: nothing to change; give NAME=VALUE items, port=COMn, --password or --gprs-password\n"}),
    [](const ::testing::TestParamInfo<SettingsRefusal>& row) { return row.param.name; });
// clang-format on

// q7r4ctl plan: the CSV for a range, and every refusal.
struct PlanCase {
  const char* name;
  std::vector<std::string> args;  // after "plan"
  // Expected exit status: 0 for a plan, 2 for a refusal.
  int status;
  std::string out;
  std::string err;
};

// Plans need no settings file and no device; Run is called without any extra environment.
class CtlPlan : public CtlTest, public ::testing::WithParamInterface<PlanCase> {};

// Example from SerialsMacsAndColumns: a MAC with colons is accepted and printed as upper-case hex
// without them. Counting up from 0011223344FE gives FE, then FF, then a carry to 001122334500.
// Output uses CRLF, and a value with a comma is quoted.
TEST_P(CtlPlan, GivesThisPlanOrRefusal) {
  std::vector<std::string> args = {"plan"};
  args.insert(args.end(), GetParam().args.begin(), GetParam().args.end());
  const CtlRun r = Run(args);
  EXPECT_EQ(r.status, GetParam().status);
  EXPECT_EQ(r.out, GetParam().out);
  EXPECT_EQ(r.err, GetParam().err);
}

// MacRangeMeetsAZeroHalf runs into this: 001122FFFFFE plus 2 is 001123000000, whose low half is
// 000000, so row 3 is refused with the window's "bad MAC" text.
const std::string kMacHint =
    "mac: 12 hexadecimal digits without separators, e.g. 0012AB34CD56; neither half may be "
    "000000";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Ctl, CtlPlan,
    ::testing::Values(
        PlanCase{"SerialsMacsAndColumns", {"--count", "3", "--serial-from", "4001", "--mac-from", "00:11:22:33:44:fe", "--set", "apn=web", "--set", "login=a,b"}, 0,
                 "serial,mac,apn,login\r\n4001,0011223344FE,web,\"a,b\"\r\n4002,0011223344FF,web,\"a,b\"\r\n4003,001122334500,web,\"a,b\"\r\n", ""},
        PlanCase{"SerialOnly", {"--count", "2", "--serial-from", "65534"}, 0, "serial\r\n65534\r\n65535\r\n", ""},
        PlanCase{"SerialAsTheWindowTakesIt", {"--count", "2", "--serial-from", "0x10"}, 0, "serial\r\n16\r\n17\r\n", ""},
        PlanCase{"SerialPastItsLimit", {"--count", "3", "--serial-from", "65534"}, 2, "",
                 "q7r4ctl: --serial-from 65534 with --count 3 goes up to serial number 65536, past 65535\n"},
        PlanCase{"SerialNotANumber", {"--count", "3", "--serial-from", "4001 "}, 2, "",
                 "q7r4ctl: --serial-from \"4001 \": a whole number from 0 to 65535, e.g. 1234\n"},
        PlanCase{"NoRows", {"--count", "0", "--serial-from", "1"}, 2, "",
                 "q7r4ctl: --count 0: a plan has 1 to 65536 rows (as many as there are serial numbers)\n"},
        PlanCase{"MacPastItsLimit", {"--count", "2", "--serial-from", "1", "--mac-from", "FFFFFFFFFFFF"}, 2, "",
                 "q7r4ctl: --mac-from FFFFFFFFFFFF with --count 2 goes past FFFFFFFFFFFF\n"},
        PlanCase{"MacNotHex", {"--count", "2", "--serial-from", "1", "--mac-from", "00-11-22-33-44-55"}, 2, "",
                 "q7r4ctl: --mac-from \"00-11-22-33-44-55\": 12 hexadecimal digits, with or without colons, e.g. 0011223344AA\n"},
        PlanCase{"MacRangeMeetsAZeroHalf", {"--count", "3", "--serial-from", "1", "--mac-from", "001122FFFFFE"}, 2, "",
                 "q7r4ctl: row 3, mac: \"001123000000\" - Error: bad MAC!\n" + kMacHint + "\n"},
        PlanCase{"SetFailsItsCheck", {"--count", "2", "--serial-from", "1", "--set", "server-ip=1.2.3"}, 2, "",
                 "q7r4ctl: --set server-ip: \"1.2.3\" - Error IP!\n" + kIpHint + "\n"},
        PlanCase{"SetAPassword", {"--count", "2", "--serial-from", "1", "--set", "password=x"}, 2, "",
                 "q7r4ctl: --set password: passwords are not taken as arguments, which other users can see in the process list; use Q7R4_PASSWORD / Q7R4_GPRS_PASSWORD or the settings file\n"},
        PlanCase{"SetTheSerial", {"--count", "2", "--serial-from", "1", "--set", "serial=5"}, 2, "",
                 "q7r4ctl: --set serial: the plan has that column already (from --serial-from / --mac-from)\n"},
        PlanCase{"SetAControlCharacter", {"--count", "2", "--serial-from", "1", "--set", "apn=a\x1b"}, 2, "",
                 "q7r4ctl: --set apn: the control character U+001B at byte 2 is refused; no one can type it in the window\n"}),
    [](const ::testing::TestParamInfo<PlanCase>& row) { return row.param.name; });
// clang-format on

TEST_F(CtlTest, APlanMadeByPlanRunsThroughBatch) {
  // Three simulators, so the three plan rows can go to three devices at once.
  std::vector<std::string> ports;
  for (const char* name : {"a", "b", "c"}) ports.push_back(StartSim(name).path());
  // With --output, the CSV goes to plan.csv and standard output stays empty.
  CtlRun r = Run({"plan", "--count", "3", "--serial-from", "3001", "--mac-from",
                  "00:11:22:33:44:A0", "--set", "apn=fleet", "--output", "plan.csv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Which row reaches which port is not fixed, so the results are gathered into sets before they
  // are compared.
  r = Run({"batch", "plan.csv", "--ports", ports[0] + "," + ports[1] + "," + ports[2], "--settings",
           settings_.string()});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const char* names[] = {"a", "b", "c"};
  std::set<int> serials;
  std::set<QString> macs;
  for (const char* name : names) {
    // Each device must have had exactly one serial written.
    const std::vector<int> written = Written(name);
    ASSERT_EQ(written.size(), 1u) << name;
    serials.insert(written[0]);
    // The simulator's state file shows the MAC and apn the device was given; the apn comes from
    // the plan's --set column.
    const QJsonObject state = JsonObject(Slurp(State(name)));
    macs.insert(state["mac"].toString());
    EXPECT_EQ(state["apn"].toString(), "fleet");
  }
  EXPECT_EQ(serials, (std::set<int>{3001, 3002, 3003}));
  EXPECT_EQ(macs, (std::set<QString>{"0011223344A0", "0011223344A1", "0011223344A2"}));
}

// A bad domain is reported with the window's own line, "Error DNS2!", followed by the field's
// hint, and the device's record file is never created.
TEST_F(CtlTest, AFieldErrorGivesTheWindowsLineAndTheHintUnderIt) {
  const sim::SimProcess& sim = StartSim("dev");
  const CtlRun r = Run({"write", "--port", sim.path(), "--settings", settings_.string(), "--set",
                        "domain=localhost"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err,
            "Error DNS2!\ndomain: a name of at most 30 characters with at least one dot, e.g. "
            "telemetry.example.com, or empty for none\n");
  EXPECT_FALSE(fs::exists(Record("dev")));
}

// Under --json every refusal is one JSON object on standard output.
struct JsonRefusal {
  const char* name;
  // "SIM" becomes the simulator's device path, and "SETTINGS" the test's settings file.
  std::vector<std::string> args;  // "SIM", "SETTINGS" replaced
  std::string error;
  std::string field;  // and hint, when the refusal is a field's
};

class CtlJsonRefusals : public CtlTest, public ::testing::WithParamInterface<JsonRefusal> {};

TEST_P(CtlJsonRefusals, AreOneObjectOnStandardOutput) {
  const sim::SimProcess& sim = StartSim("dev");
  std::vector<std::string> args = GetParam().args;
  for (std::string& a : args) {
    if (a == "SIM") a = sim.path();
    if (a == "SETTINGS") a = settings_.string();
  }
  // Only the key folder and the bus are set; unlike KeyEnv, HOME is left as it is.
  const CtlRun r = Run(args, {{"XDG_CONFIG_HOME", Path("config").string()},
                              {"DBUS_SESSION_BUS_ADDRESS", "disabled:"}});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "");
  // The only newline is the last byte, so the whole refusal is one line.
  ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
  const QJsonObject o = JsonObject(r.out);
  EXPECT_EQ(o["error"].toString().toStdString(), GetParam().error);
  EXPECT_EQ(o["exit"].toInt(), 2);
  EXPECT_EQ(o["field"].toString().toStdString(), GetParam().field);
  // A hint is present exactly when the refusal names a field.
  EXPECT_EQ(o["hint"].toString().isEmpty(), GetParam().field.empty()) << r.out;
  EXPECT_FALSE(fs::exists(Record("dev")));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Ctl, CtlJsonRefusals,
    ::testing::Values(
        JsonRefusal{"FieldOfWrite", {"write", "--json", "--port", "SIM", "--settings", "SETTINGS", "--set", "server-ip=1.2.3"}, "Error IP!", "server-ip"},
        JsonRefusal{"FieldOfRead", {"read", "--json", "--port", "SIM", "--settings", "SETTINGS", "--set", "serial=x"}, "The following arguments were not expected: serial=x --set", ""},
        JsonRefusal{"UnknownSetName", {"write", "--json", "--port", "SIM", "--settings", "SETTINGS", "--set", "colour=red"}, "--set \"colour\": unknown name; the names are " + CommandNames(), ""},
        JsonRefusal{"MissingSettings", {"read", "--json", "--port", "SIM", "--settings", "none.ini"}, "cannot read \"none.ini\": No such file or directory (q7r4ctl needs an existing settings file; q7r4ctl settings set or the window writes one)", ""},
        JsonRefusal{"UnknownOption", {"ports", "--json", "--bogus"}, "The following argument was not expected: --bogus", ""},
        JsonRefusal{"UnknownCommand", {"erase", "--json"}, "unknown command erase; the commands are ports, read, write, batch, settings, plan, ledger", ""},
        JsonRefusal{"SettingsSetField", {"settings", "set", "--json", "--settings", "SETTINGS", "gateway=10.0.0"}, "Error IP!", "gateway"},
        JsonRefusal{"SettingsShowMissing", {"settings", "show", "--json", "--settings", "none.ini"}, "cannot read \"none.ini\": No such file or directory (q7r4ctl settings set writes one with the window's factory values)", ""},
        JsonRefusal{"PlanRange", {"plan", "--json", "--count", "2", "--serial-from", "65535"}, "--serial-from 65535 with --count 2 goes up to serial number 65536, past 65535", ""},
        JsonRefusal{"PlanField", {"plan", "--json", "--count", "2", "--serial-from", "1", "--set", "dns1=1.1.1"}, "--set dns1: \"1.1.1\" - Error DNS1!", "dns1"}),
    [](const ::testing::TestParamInfo<JsonRefusal>& row) { return row.param.name; });
// clang-format on

}  // namespace
}  // namespace q7r4::ctl::test
