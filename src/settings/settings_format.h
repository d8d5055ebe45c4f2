#pragma once

// The layout of the settings file "trovix1.ini", apart from the file and the
// keys: the window's field texts as its 20 lines and back. The two password
// lines are carried as they stand in the file (protected, plain or empty);
// opening and protecting them is the store's work.

#include <cstddef>
#include <string_view>

#include "settings/settings_list.h"
#include "types/field_texts.h"

namespace q7r4 {

inline constexpr std::size_t kSettingsLineCount = 20;

// The 20 lines that keep `fields`: each field on its line (the identifier
// pairs as "Id:Sid"), the password members taken as their lines' texts, and
// line 19 fields.ComboBox1Index in decimal. std::invalid_argument, naming the
// field by its control, when a text holds a line break or a zero byte, which
// the file cannot keep.
SettingsList SettingsLinesOf(const FieldTexts& fields);

// The field texts that the 20 lines give, as the window takes them: a MAC
// that is not two valid halves of 6 hex digits reads as FFFFFFFFFFFF, an
// empty name server as 255.255.255.255, an identifier line shorter than 8
// characters as 000000 and 9999, EditDate as the design text whatever line
// 18 holds, ComboBox1Index as -1 (see SelectedPortOfLines). The password
// members hold their lines as written. Missing lines count as empty.
FieldTexts FieldsOfSettingsLines(const SettingsList& lines);

// The lines of a settings file's bytes, exactly 20: missing lines empty,
// later lines dropped, a zero byte ends the text.
SettingsList SettingsLinesOfBytes(std::string_view bytes);

// The port list entry that line 19 selects: -1 when `portCount` is 0, or
// when the line (read by TextToInt with fallback -1) is not 0..portCount-1.
int SelectedPortOfLines(const SettingsList& lines, int portCount);

// The window's factory lines, written when there is no settings file.
SettingsList DefaultSettingsLines();

// The design text of EditDate that every read gives.
inline constexpr const char* kSettingsDesignDate = "01.06.09";

}  // namespace q7r4
