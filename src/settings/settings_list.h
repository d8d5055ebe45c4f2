#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace q7r4 {

// The text lines through which the settings file and the trace file are read
// and written. Lines hold single-byte texts without their line breaks.
using SettingsList = std::vector<std::string>;

// Splits file bytes into lines: CR, LF and CR LF each end a line (CR LF counts
// once), text after the last break is one more line, a break at the very end
// adds no empty line, and a zero byte ends the text.
SettingsList SplitLines(std::string_view bytes);

// The bytes of a text file holding `lines`, each followed by CR LF.
std::string JoinLines(const SettingsList& lines);

}  // namespace q7r4
