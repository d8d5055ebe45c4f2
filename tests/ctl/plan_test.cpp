// Plans: reading the CSV into rows of field values, and every reason a plan
// is refused before anything is sent.

#include "ctl/plan.h"

#include <gtest/gtest.h>

#include "sim/sample_fields.h"

namespace q7r4::ctl {
namespace {

// A fixed time is handed to every CheckPlan call below, so results do not depend on the clock.
const LocalDateTime kNow{2026, 12, 15, 10, 30, 0};

// When reading the plan fails, the test is marked failed with the first problem's text and an
// empty Plan is returned, so the caller's size checks fail as well instead of the variant access
// throwing.
Plan Read(const std::string& text) {
  auto read = ReadPlan(text);
  if (auto* problems = std::get_if<std::vector<PlanProblem>>(&read)) {
    ADD_FAILURE() << ProblemText(problems->front());
    return {};
  }
  return std::get<Plan>(read);
}

// Header names match in any case ("Serial", "APN"). Cells arrive as UTF-8 and are stored as
// Windows-1252, and an empty cell leaves the base field as it was.
TEST(PlanTest, RowsOverrideTheBaseFieldsInWindows1252) {
  const Plan plan = Read("Serial,APN,port,mac\n1001,m\xC3\xBCnchen,COM2,\n1002,,,0011223344A2\n");
  ASSERT_EQ(plan.rows.size(), 2u);
  // Row numbers start at 1 and count data rows, not file lines.
  EXPECT_EQ(plan.rows[0].number, 1);
  EXPECT_EQ(plan.rows[0].port, "COM2");
  const FieldTexts base = sim::SampleFieldTexts();
  const FieldTexts first = FieldsForRow(base, plan.rows[0]);
  EXPECT_EQ(first.EditSerial, "1001");
  EXPECT_EQ(first.EditAPN, "m\xFCnchen") << "u-umlaut is one byte, 0xFC";
  EXPECT_EQ(first.EditMAC, base.EditMAC) << "an empty cell keeps the settings file's value";
  const FieldTexts second = FieldsForRow(base, plan.rows[1]);
  EXPECT_EQ(second.EditAPN, base.EditAPN);
  EXPECT_EQ(second.EditMAC, "0011223344A2");
  // A row sets a field only when its cell is non-empty; row 0's empty mac cell does not count.
  EXPECT_TRUE(RowSets(plan.rows[1], &FieldTexts::EditMAC));
  EXPECT_FALSE(RowSets(plan.rows[0], &FieldTexts::EditMAC));
  // COM2 is among the ports given, so this plan has no problems at all.
  EXPECT_TRUE(CheckPlan(plan, base, {"COM1", "COM2"}, kNow).empty());
}

TEST(PlanTest, NamesAreCaseInsensitiveAndTheFieldTablesOwn) {
  // Every field with a command name must be found from its upper-case spelling, and must map back
  // to the very same table entry. Fields without a command name are skipped.
  for (const FieldInfo& f : kFieldTable) {
    if (f.commandName.empty()) continue;
    std::string upper(f.commandName);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(FindFieldByCommand(upper), &f) << upper;
  }
  // "port" is its own plan column, not a field, and the window's control names such as EditIP are
  // not command names.
  EXPECT_EQ(FindFieldByCommand("port"), nullptr) << "port is the serial port, not a field";
  EXPECT_EQ(FindFieldByCommand("EditIP"), nullptr);
}

// Plans as spreadsheets write them: other separators, blanks around the
// header names, empty lines anywhere; the values exactly as written.
struct AcceptCase {
  const char* name;
  std::string plan;
  std::vector<std::string> columns;
  // An empty string means the row leaves that field to the base value.
  std::vector<std::vector<std::string>> values;  // per row: serial, login ("" when not set)
};

class PlanAccepts : public testing::TestWithParam<AcceptCase> {};

TEST_P(PlanAccepts, WithTheseRowsAndValues) {
  const Plan plan = Read(GetParam().plan);
  EXPECT_EQ(plan.columns, GetParam().columns);
  ASSERT_EQ(plan.rows.size(), GetParam().values.size());
  const FieldTexts base = sim::SampleFieldTexts();
  for (std::size_t k = 0; k < plan.rows.size(); ++k) {
    // Blank lines are skipped when rows are counted, so numbers run 1, 2, … with no gaps.
    EXPECT_EQ(plan.rows[k].number, static_cast<int>(k) + 1) << "rows are numbered without blanks";
    const FieldTexts f = FieldsForRow(base, plan.rows[k]);
    const std::vector<std::string>& expected = GetParam().values[k];
    // An expected "" falls back to the base value, matching how FieldsForRow treats an empty cell.
    EXPECT_EQ(f.EditSerial, expected[0].empty() ? base.EditSerial : expected[0]);
    EXPECT_EQ(f.EditLogin, expected[1].empty() ? base.EditLogin : expected[1]);
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Plans, PlanAccepts,
    testing::Values(
        AcceptCase{"Semicolons", "serial;login\r\n1001;a,b\r\n1002;c\r\n", {"serial", "login"}, {{"1001", "a,b"}, {"1002", "c"}}},
        AcceptCase{"Tabs", "serial\tlogin\n1001\tx y\n", {"serial", "login"}, {{"1001", "x y"}}},
        AcceptCase{"QuotedSemicolon", "serial;login\n1001;\"a;b\"\n", {"serial", "login"}, {{"1001", "a;b"}}},
        AcceptCase{"CommaWinsOverSemicolon", "serial,login\n1001,a;b\n", {"serial", "login"}, {{"1001", "a;b"}}},
        AcceptCase{"TrimmedHeaderNames", "Serial , login\t\n1001, padded \n", {"Serial", "login"}, {{"1001", " padded "}}},
        AcceptCase{"EmptyLinesAnywhere", "\n\nserial,login\n\n1001,a\r\n\r\n\n1002,b\n\n", {"serial", "login"}, {{"1001", "a"}, {"1002", "b"}}},
        AcceptCase{"ValuesKeptExactly", "serial,login\n1001,\"  two  spaces \"\n", {"serial", "login"}, {{"1001", "  two  spaces "}}}),
    [](const testing::TestParamInfo<AcceptCase>& row) { return row.param.name; });
// clang-format on

struct RefusalCase {
  const char* name;
  std::string plan;
  // Only the first problem is compared, though more may be reported.
  std::string text;  // ProblemText of the first problem reported
};

class PlanRefusals : public testing::TestWithParam<RefusalCase> {};

// Problems come either from reading (syntax, header, characters) or, if reading succeeds, from
// checking against the sample fields and the ports COM1 and /dev/ttyUSB0.
TEST_P(PlanRefusals, NameRowAndColumn) {
  auto read = ReadPlan(GetParam().plan);
  std::vector<PlanProblem> problems;
  if (auto* p = std::get_if<std::vector<PlanProblem>>(&read)) {
    problems = *p;
  } else {
    problems =
        CheckPlan(std::get<Plan>(read), sim::SampleFieldTexts(), {"COM1", "/dev/ttyUSB0"}, kNow);
  }
  ASSERT_FALSE(problems.empty()) << "the plan was accepted";
  EXPECT_EQ(ProblemText(problems.front()), GetParam().text);
}

// The column list follows CommandNames() and ends with port.
const std::string kColumns = "unknown column; the columns are " + CommandNames() + " and port";
// In plan problems the hint sits on its own line, indented four spaces; q7r4ctl's own messages
// print it without the indent.
const std::string kIpHint =
    "\n    server-ip: four numbers from 0 to 255 separated by dots, e.g. 192.0.2.10";
const std::string kSerialHint = "\n    serial: a whole number from 0 to 65535, e.g. 1234";
// Completes each control-character message; the character's code point and byte position come
// before it.
const std::string kControl = " is refused; no one can type it in the window";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Plans, PlanRefusals,
    testing::Values(
        RefusalCase{"UnknownColumn", "serial,colour\n1,red\n", "header, column \"colour\": " + kColumns},
        RefusalCase{"ControlNameIsNoColumn", "EditIP\n1.2.3.4\n", "header, column \"EditIP\": " + kColumns},
        RefusalCase{"HugeColumnNameIsCut", std::string(10 * 1024 * 1024, 'x') + "\n1\n",
                    "header, column \"" + std::string(77, 'x') + "...\" (10485760 bytes): " + kColumns},
        RefusalCase{"NulInColumnName", std::string("serial,ma\0c\n1,2\n", 16),
                    "header, column \"ma\": the column name holds the control character U+0000 here; a column name is a field's name or port"},
        RefusalCase{"RepeatedColumn", "serial,SERIAL\n1,2\n", "header, column SERIAL: the column appears twice"},
        RefusalCase{"EmptyPlan", "", "header: the plan is empty"},
        RefusalCase{"OnlyEmptyLines", "\r\n\n\r\n", "header: the plan is empty"},
        RefusalCase{"HeaderOnly", "serial\r\n", "header: the plan has no rows"},
        RefusalCase{"ShortRow", "serial,apn\n1,a\n2\n", "row 2: 1 cells, but the header has 2"},
        RefusalCase{"ShortRowSemicolons", "serial;apn\n1;a\n2\n", "row 2: 1 cells, but the header has 2 (cells separated by semicolons)"},
        RefusalCase{"CsvSyntax", "serial\n\"1\n", "line 2: cell 1: a quoted field is not closed"},
        RefusalCase{"CsvSyntaxTabs", "serial\tapn\n1\ta\"b\n", "line 2: cell 2: a quote inside a field that does not start with one (cells separated by tabs)"},
        RefusalCase{"NotWindows1252", "apn\ninternet\nnet\xE2\x82\xAC\nnet\xD0\xB6\n",
                    "row 3, column apn: the character \"\xD0\xB6\" has no Windows-1252 byte"},
        RefusalCase{"NulInQuotedValue", std::string("serial,apn\n1,\"a\0b\"\n", 19), "row 1, column apn: the control character U+0000 at byte 2" + kControl},
        RefusalCase{"CrInQuotedValue", "serial,apn\n1,\"a\rb\"\n", "row 1, column apn: the control character U+000D at byte 2" + kControl},
        RefusalCase{"LfInQuotedValue", "serial,login\n1,\"a\nb\"\n", "row 1, column login: the control character U+000A at byte 2" + kControl},
        RefusalCase{"EscInValue", "serial,login\n1,a\x1b[2J\n", "row 1, column login: the control character U+001B at byte 2" + kControl},
        RefusalCase{"DelInValue", "serial,login\n1,a\x7f\n", "row 1, column login: the control character U+007F at byte 2" + kControl},
        RefusalCase{"C1InValue", "serial,login\n1,ab\xC2\x85\n", "row 1, column login: the control character U+0085 at byte 3" + kControl},
        RefusalCase{"ControlInPort", "serial,port\n1,COM1\x1b\n", "row 1, column port: the control character U+001B at byte 5" + kControl},
        RefusalCase{"ServerIp", "server-ip\n1.2.3.4\n1.2.3\n", "row 2, server-ip: \"1.2.3\" - Error IP!" + kIpHint},
        RefusalCase{"ServerPort", "server-port\n70000\n", "row 1, server-port: \"70000\" - Error Port!\n    server-port: a whole number from 0 to 65535, e.g. 8080"},
        RefusalCase{"LocalIp", "local-ip\n10.0.0\n", "row 1, local-ip: \"10.0.0\" - Error IP!\n    local-ip: four numbers from 0 to 255 separated by dots, e.g. 192.168.1.50, or exactly 255.0.0.0 to leave it out"},
        RefusalCase{"Gateway", "gateway\n10.0.0.300\n", "row 1, gateway: \"10.0.0.300\" - Error IP!\n    gateway: four numbers from 0 to 255 separated by dots, e.g. 192.168.1.1, or a first number of 255 (255.255.255.255) to leave it out"},
        RefusalCase{"Serial", "serial\n65536\n", "row 1, serial: \"65536\" - Error Serial!" + kSerialHint},
        RefusalCase{"SerialTrailingSpaceShown", "serial\n4001 \n", "row 1, serial: \"4001 \" - Error Serial!" + kSerialHint},
        RefusalCase{"MacLength", "mac\n00:11:22:33:44:55\n", "row 1, mac: \"00:11:22:33:44:55\" - Error: bad MAC length!\n    mac: 12 hexadecimal digits without separators, e.g. 0012AB34CD56; neither half may be 000000"},
        RefusalCase{"MacZeroHalf", "mac\n000000112233\n", "row 1, mac: \"000000112233\" - Error: bad MAC!\n    mac: 12 hexadecimal digits without separators, e.g. 0012AB34CD56; neither half may be 000000"},
        RefusalCase{"Apn", "apn\n" + std::string(30, 'a') + "\n", "row 1, apn: \"" + std::string(30, 'a') + "\" - APN too long!\n    apn: the access point name, 1 to 29 characters, e.g. internet"},
        RefusalCase{"Dns2", "dns2\n8.8.8\n", "row 1, dns2: \"8.8.8\" - Error DNS2!\n    dns2: four numbers from 0 to 255 separated by dots, e.g. 198.51.100.53"},
        RefusalCase{"Domain", "domain\nlocalhost\n", "row 1, domain: \"localhost\" - Error DNS2!\n    domain: a name of at most 30 characters with at least one dot, e.g. telemetry.example.com, or empty for none"},
        RefusalCase{"GprsTooLongNoPasswordShown", "gprs-login,gprs-password\n" + std::string(20, 'l') + ",pppppp\n",
                    "row 1, column gprs-password: GPRS Log+Passw too long!\n    gprs-password: together with gprs-login at most 25 characters, e.g. a login of 20 and a password of 5, or both empty"},
        RefusalCase{"DuplicateSerial", "serial\n1001\n1002\n01001\n", "row 3, column serial: serial number 1001 is also in row 1"},
        RefusalCase{"DuplicateSerialInHex", "serial\n0x10\n16\n", "row 2, column serial: serial number 16 is also in row 1"},
        RefusalCase{"DuplicateMacAnyCase", "mac\n0011223344aa\n0011223344AA\n", "row 2, column mac: MAC 0011223344AA is also in row 1"},
        RefusalCase{"PortNotListed", "serial,port\n1,COM1\n2,COM3\n", "row 2, column port: \"COM3\" is not one of the ports given with --ports"}),
    [](const testing::TestParamInfo<RefusalCase>& row) { return row.param.name; });
// clang-format on

TEST(PlanTest, ABadValueFromTheSettingsFileIsNamedOnceWithItsLine) {
  FieldTexts base = sim::SampleFieldTexts();
  base.EditGate = "10.0.0";
  std::string text = "serial\n";
  for (int k = 1; k <= 12; ++k) text += std::to_string(k) + "\n";
  // An empty port list, with "station.ini" as the name used in the message.
  const auto problems = CheckPlan(Read(text), base, {}, kNow, "station.ini");
  ASSERT_EQ(problems.size(), 1u) << ProblemText(problems[1]);
  EXPECT_EQ(ProblemText(problems[0]),
            "the settings file \"station.ini\", line 8, gateway: \"10.0.0\" - Error IP! (every row "
            "that leaves gateway empty takes it)\n    gateway: four numbers from 0 to 255 "
            "separated by dots, e.g. 192.168.1.1, or a first number of 255 (255.255.255.255) to "
            "leave it out");
}

// Problems come row by row: row 2 repeats both the serial and the MAC of row 1 (serial first),
// then row 3's serial 70000 is out of range. Exactly three are reported for this plan.
TEST(PlanTest, EveryRefusalIsReportedNotJustTheFirst) {
  const auto problems = CheckPlan(Read("serial,mac\n1,001122334455\n1,001122334455\n70000,x\n"),
                                  sim::SampleFieldTexts(), {}, kNow);
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_EQ(problems[0].column, "serial");
  EXPECT_EQ(problems[1].column, "mac");
  EXPECT_EQ(ProblemText(problems[2]), "row 3, serial: \"70000\" - Error Serial!" + kSerialHint);
}

// Quoting keeps input of up to 80 bytes whole. Longer input is cut, gets "...", and shows its full
// length in bytes.
TEST(PlanTest, QuotedInputIsCutAtACharacterBoundary) {
  EXPECT_EQ(QuotedInput("abc"), "\"abc\"");
  EXPECT_EQ(QuotedInput(std::string(80, 'a')), "\"" + std::string(80, 'a') + "\"");
  // 76 ASCII bytes and then two-byte characters: the cut does not split one.
  const std::string text = std::string(76, 'a') + "\xC3\xBC\xC3\xBC\xC3\xBC";
  EXPECT_EQ(QuotedInput(text), "\"" + std::string(76, 'a') + "...\" (82 bytes)");
}

}  // namespace
}  // namespace q7r4::ctl
