#pragma once

#include <QString>
#include <optional>
#include <string>
#include <string_view>

namespace q7r4 {

// The fields hold single-byte texts in Windows-1252, the Western code page of
// the files the device's tools exchange. These convert between those bytes
// and Unicode texts (the window's fields, q7r4ctl's UTF-8 arguments and plans).
//
// Every byte has a character: 0x80..0x9F follow the code page's table, and
// its five unassigned bytes (0x81, 0x8D, 0x8F, 0x90, 0x9D) stand for the C1
// control characters of the same number, so a settings file holding them
// comes back byte for byte when it is written again.
QString FromCp1252(std::string_view bytes);

// The bytes of `text`, or nothing when it holds a character that the code
// page cannot hold.
std::optional<std::string> ToCp1252(const QString& text);

}  // namespace q7r4
