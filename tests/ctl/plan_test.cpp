// Plans: reading the CSV into rows of field values, and every reason a plan
// is refused before anything is sent.

#include "ctl/plan.h"

#include <gtest/gtest.h>

#include "sim/sample_fields.h"

namespace q7r4::ctl {
namespace {

const LocalDateTime kNow{2026, 12, 15, 10, 30, 0};

Plan Read(const std::string& text) {
  auto read = ReadPlan(text);
  if (auto* problems = std::get_if<std::vector<PlanProblem>>(&read)) {
    ADD_FAILURE() << ProblemText(problems->front());
    return {};
  }
  return std::get<Plan>(read);
}

TEST(PlanTest, RowsOverrideTheBaseFieldsInWindows1252) {
  const Plan plan = Read("Serial,APN,port,mac\n1001,m\xC3\xBCnchen,COM2,\n1002,,,0011223344A2\n");
  ASSERT_EQ(plan.rows.size(), 2u);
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
  EXPECT_TRUE(RowSets(plan.rows[1], &FieldTexts::EditMAC));
  EXPECT_FALSE(RowSets(plan.rows[0], &FieldTexts::EditMAC));
  EXPECT_TRUE(CheckPlan(plan, base, {"COM1", "COM2"}, kNow).empty());
}

TEST(PlanTest, NamesAreCaseInsensitiveAndTheFieldTablesOwn) {
  for (const FieldInfo& f : kFieldTable) {
    if (f.commandName.empty()) continue;
    std::string upper(f.commandName);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(FindFieldByCommand(upper), &f) << upper;
  }
  EXPECT_EQ(FindFieldByCommand("port"), nullptr) << "port is the serial port, not a field";
  EXPECT_EQ(FindFieldByCommand("EditIP"), nullptr);
}

struct RefusalCase {
  const char* name;
  std::string plan;
  PlanProblem problem;  // the first problem reported
};

class PlanRefusals : public testing::TestWithParam<RefusalCase> {};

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
  EXPECT_EQ(problems.front(), GetParam().problem) << ProblemText(problems.front());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Plans, PlanRefusals,
    testing::Values(
        RefusalCase{"UnknownColumn", "serial,colour\n1,red\n",
                    {0, "colour", "unknown column; the columns are " + CommandNames() + " and port"}},
        RefusalCase{"ControlNameIsNoColumn", "EditIP\n1.2.3.4\n",
                    {0, "EditIP", "unknown column; the columns are " + CommandNames() + " and port"}},
        RefusalCase{"RepeatedColumn", "serial,SERIAL\n1,2\n", {0, "SERIAL", "the column appears twice"}},
        RefusalCase{"EmptyPlan", "", {0, "", "the plan is empty"}},
        RefusalCase{"HeaderOnly", "serial\r\n", {0, "", "the plan has no rows"}},
        RefusalCase{"ShortRow", "serial,apn\n1,a\n2\n", {2, "", "1 cells, but the header has 2"}},
        RefusalCase{"EmptyRowBetween", "serial\n1\n\n3\n", {2, "", "empty row"}},
        RefusalCase{"CsvSyntax", "serial\n\"1\n", {1, "", "field 1: a quoted field is not closed"}},
        RefusalCase{"NotWindows1252", "apn\ninternet\nnet\xE2\x82\xAC\nnet\xD0\xB6\n",
                    {3, "apn", "the character \"\xD0\xB6\" has no Windows-1252 byte"}},
        RefusalCase{"ServerIp", "server-ip\n1.2.3.4\n1.2.3\n", {2, "server-ip", "Error IP!"}},
        RefusalCase{"ServerPort", "server-port\n70000\n", {1, "server-port", "Error Port!"}},
        RefusalCase{"LocalIp", "local-ip\n10.0.0\n", {1, "local-ip", "Error IP!"}},
        RefusalCase{"Gateway", "gateway\n10.0.0.300\n", {1, "gateway", "Error IP!"}},
        RefusalCase{"Serial", "serial\n65536\n", {1, "serial", "Error Serial!"}},
        RefusalCase{"MacLength", "mac\n00:11:22:33:44:55\n", {1, "mac", "Error: bad MAC length!"}},
        RefusalCase{"MacZeroHalf", "mac\n000000112233\n", {1, "mac", "Error: bad MAC!"}},
        RefusalCase{"Apn", "apn\n" + std::string(30, 'a') + "\n", {1, "apn", "APN too long!"}},
        RefusalCase{"Dns1", "dns1\n1.1.1\n", {1, "dns1", "Error DNS1!"}},
        RefusalCase{"Dns2", "dns2\n8.8.8\n", {1, "dns2", "Error DNS2!"}},
        RefusalCase{"Domain", "domain\nlocalhost\n", {1, "domain", "Error DNS2!"}},
        RefusalCase{"GprsTooLong", "gprs-login,gprs-password\n" + std::string(20, 'l') + ",pppppp\n",
                    {1, "gprs-password", "GPRS Log+Passw too long!"}},
        RefusalCase{"DuplicateSerial", "serial\n1001\n1002\n01001\n",
                    {3, "serial", "serial number 1001 is also in row 1"}},
        RefusalCase{"DuplicateSerialInHex", "serial\n0x10\n16\n",
                    {2, "serial", "serial number 16 is also in row 1"}},
        RefusalCase{"DuplicateMacAnyCase", "mac\n0011223344aa\n0011223344AA\n",
                    {2, "mac", "MAC 0011223344AA is also in row 1"}},
        RefusalCase{"PortNotListed", "serial,port\n1,COM1\n2,COM3\n",
                    {2, "port", "\"COM3\" is not one of the ports given with --ports"}}),
    [](const testing::TestParamInfo<RefusalCase>& row) { return row.param.name; });
// clang-format on

TEST(PlanTest, ABadValueFromTheSettingsFileIsNamedAsSuch) {
  FieldTexts base = sim::SampleFieldTexts();
  base.EditDNS1 = "1.1.1";
  const auto problems = CheckPlan(Read("serial\n1\n"), base, {}, kNow);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(ProblemText(problems[0]),
            "row 1, column dns1: Error DNS1! (the settings file's value)");
}

TEST(PlanTest, EveryRefusalIsReportedNotJustTheFirst) {
  const auto problems = CheckPlan(Read("serial,mac\n1,001122334455\n1,001122334455\n70000,x\n"),
                                  sim::SampleFieldTexts(), {}, kNow);
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_EQ(problems[0].column, "serial");
  EXPECT_EQ(problems[1].column, "mac");
  EXPECT_EQ(ProblemText(problems[2]), "row 3, column serial: Error Serial!");
}

}  // namespace
}  // namespace q7r4::ctl
