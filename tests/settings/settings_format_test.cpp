// The settings file's format on its own, without a file or a key: what the
// store and q7r4ctl both read and write through.

#include "settings/settings_format.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace q7r4 {
namespace {

FieldTexts Sample() {
  FieldTexts f = FieldsOfSettingsLines(DefaultSettingsLines());
  f.EditIP = "192.0.2.10";
  f.EditLogin = " spaced login ";
  f.EditPassword = "ENC1:0011223344556677:opaque";  // a protected line, carried as written
  f.EditGPRSP = "plain";
  f.EditId2 = "123456";
  f.EditSid2 = "54321";
  return f;
}

TEST(SettingsFormatTest, TwentyLinesAndBackWithThePasswordLinesAsWritten) {
  FieldTexts f = Sample();
  f.ComboBox1Index = 2;
  const SettingsList lines = SettingsLinesOf(f);
  ASSERT_EQ(lines.size(), kSettingsLineCount);
  EXPECT_EQ(lines[3], "ENC1:0011223344556677:opaque");
  EXPECT_EQ(lines[9], "123456:54321");
  EXPECT_EQ(lines[18], kSettingsDesignDate);
  EXPECT_EQ(lines[19], "2");
  EXPECT_EQ(SelectedPortOfLines(lines, 3), 2);
  EXPECT_EQ(SelectedPortOfLines(lines, 2), -1) << "no third entry";

  FieldTexts back = FieldsOfSettingsLines(lines);
  EXPECT_EQ(back.ComboBox1Index, -1) << "the port is chosen against the list present";
  back.ComboBox1Index = 2;
  EXPECT_EQ(back, f);
  EXPECT_EQ(SettingsLinesOfBytes(JoinLines(lines)), lines);
}

TEST(SettingsFormatTest, ATextTheFileCannotKeepIsRefusedNamingItsField) {
  FieldTexts f = Sample();
  f.EditAPN = "two\nlines";
  try {
    SettingsLinesOf(f);
    ADD_FAILURE() << "accepted";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(),
                 "The settings file cannot keep EditAPN: it holds a line break or a zero byte");
  }
}

}  // namespace
}  // namespace q7r4
