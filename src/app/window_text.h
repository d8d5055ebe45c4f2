#pragma once

#include <QString>
#include <string_view>

namespace q7r4 {

// `text` broken into lines of at most `width` characters at blanks (a word
// longer than that keeps a line of its own), so that a tooltip stays about
// as wide as the window. Line breaks already in the text are kept.
QString WrapToolTip(const QString& text, int width = 60);

// A message of the program's lower layers (exception texts, file errors),
// which are the system's local 8-bit text (UTF-8 here), for the window.
QString SystemText(std::string_view text);

// The text of the exception being handled, for a message box: what() of a
// std::exception, decoded by SystemText;
// empty for anything else that was thrown. Call it inside a catch block.
QString CurrentExceptionText();

}  // namespace q7r4
