#pragma once

#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace q7r4 {

// The one form of a file error's text: what failed, the file, and why.
//   Cannot create file "trovix1.ini". Permission denied
inline std::string FileErrorText(std::string_view what, std::string_view name,
                                 std::string_view reason) {
  std::string text(what);
  text += " \"";
  text += name;
  text += "\". ";
  text += reason;
  return text;
}

// The same with the system's reason for `err` (strerror).
inline std::string FileErrorText(std::string_view what, std::string_view name, int err) {
  return FileErrorText(what, name, std::string_view(std::strerror(err)));
}

// A file could not be opened, created, written, read or trusted. what() is
// FileErrorText's text; code() holds the system's error (EINVAL, say, when
// the reason is not one of the system's).
class FileError : public std::system_error {
 public:
  FileError(std::string_view what, std::string_view name, int err)
      : std::system_error(err, std::generic_category()), text_(FileErrorText(what, name, err)) {}
  FileError(std::string_view what, std::string_view name, std::string_view reason, int err)
      : std::system_error(err, std::generic_category()), text_(FileErrorText(what, name, reason)) {}
  // A text already in FileErrorText's form.
  FileError(std::string text, int err)
      : std::system_error(err, std::generic_category()), text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace q7r4
