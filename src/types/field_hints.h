#pragma once

#include <string>
#include <string_view>

namespace q7r4 {

// What a person needs to know when the check of a field fails: its label
// from the field table and the form it takes, with an example, such as
// "Server IP: four numbers from 0 to 255 separated by dots, e.g. 192.0.2.10".
// Empty for a control that has no check.
std::string FieldHint(std::string_view controlName);

// The same hint under q7r4ctl's name of the field: "server-ip: four numbers
// from 0 to 255 separated by dots, e.g. 192.0.2.10". A field without a
// q7r4ctl name keeps its label.
std::string CommandFieldHint(std::string_view controlName);

}  // namespace q7r4
