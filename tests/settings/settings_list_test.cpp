/*
 * Checks how the settings file's bytes split into lines and join back. CR, LF and CRLF each end a
 * line, LF then CR counts as two breaks, a zero byte ends the text with nothing after it kept, a
 * final break adds no empty line, and high bytes pass through unchanged. JoinLines puts CRLF after
 * every line, so splitting a join gives the same list back.
 */
#include "settings/settings_list.h"

#include <gtest/gtest.h>

namespace q7r4 {
namespace {

using namespace std::string_literals;

// One row: a name that becomes the test's suffix, the raw bytes, and the lines SplitLines must
// give for them.
struct SplitCase {
  const char* name;
  std::string bytes;
  SettingsList lines;
};

class SplitLinesTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitLinesTest, GivesTheLines) { EXPECT_EQ(SplitLines(GetParam().bytes), GetParam().lines); }

// The zero-byte rows use the "s suffix so the std::string keeps the embedded zero; built from a
// plain literal it would stop there.
INSTANTIATE_TEST_SUITE_P(
    Breaks, SplitLinesTest,
    testing::Values(SplitCase{"Empty", "", {}}, SplitCase{"CrLf", "a\r\nb\r\n", {"a", "b"}},
                    SplitCase{"LfOnly", "a\nb\n", {"a", "b"}},
                    SplitCase{"CrOnly", "a\rb\r", {"a", "b"}},
                    SplitCase{"MixedBreaks", "a\rb\nc\r\nd", {"a", "b", "c", "d"}},
                    SplitCase{"LfCrIsTwoBreaks", "a\n\rb", {"a", "", "b"}},
                    SplitCase{"CrCrLf", "a\r\r\nb", {"a", "", "b"}},
                    SplitCase{"EmptyLinesBetween", "a\r\n\r\n\r\nb\r\n", {"a", "", "", "b"}},
                    SplitCase{"TextAfterLastBreak", "a\r\nb", {"a", "b"}},
                    SplitCase{"OnlyBreak", "\r\n", {""}},
                    SplitCase{"ZeroByteEndsText", "a\r\nb\0c\r\nd\r\n"s, {"a", "b"}},
                    SplitCase{"ZeroByteFirst", "\0a\r\n"s, {}},
                    SplitCase{"HighBytesKept", "\xE9t\xE9\r\n", {"\xE9t\xE9"}}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(JoinLinesTest, PutsCrLfAfterEveryLineTheLastIncluded) {
  EXPECT_EQ(JoinLines({"a", "", "b"}), "a\r\n\r\nb\r\n");
  EXPECT_EQ(JoinLines({}), "");
  // Trailing empty lines survive because the last one gets its CRLF too: "x\r\n\r\ny\r\n\r\n"
  // splits back into four lines.
  EXPECT_EQ(SplitLines(JoinLines({"x", "", "y", ""})), (SettingsList{"x", "", "y", ""}));
}

}  // namespace
}  // namespace q7r4
