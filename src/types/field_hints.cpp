#include "types/field_hints.h"

#include <array>

#include "types/field_table.h"

namespace q7r4 {
namespace {

constexpr const char* kAddress = "four numbers from 0 to 255 separated by dots, e.g. ";

// The form each checked field takes, keyed by control name; the label comes
// from the field table.
struct Form {
  std::string_view controlName;
  std::string_view form;  // the form, or its start
  std::string_view tail;  // the rest (the example of an address form)
};

constexpr std::array<Form, 14> kForms = {{
    {"EditIP", kAddress, "192.0.2.10"},
    {"EditPort", "a whole number from 0 to 65535, e.g. 8080", ""},
    {"EditLogin", "any text, not empty, e.g. device01", ""},
    {"EditPassword", "any text, not empty; the device keeps only its digest", ""},
    {"EditAPN", "the access point name, 1 to 29 characters, e.g. internet", ""},
    {"EditSerial", "a whole number from 0 to 65535, e.g. 1234", ""},
    {"EditLocal", kAddress, "192.168.1.50, or exactly 255.0.0.0 to leave it out"},
    {"EditGate", kAddress,
     "192.168.1.1, or a first number of 255 (255.255.255.255) to leave it out"},
    {"EditMAC",
     "12 hexadecimal digits without separators, e.g. 0012AB34CD56; neither half may be 000000", ""},
    {"EditDOM",
     "a name of at most 30 characters with at least one dot, e.g. telemetry.example.com, or "
     "empty for none",
     ""},
    {"EditDNS1", kAddress, "192.0.2.53"},
    {"EditDNS2", kAddress, "198.51.100.53"},
    {"EditGPRSL",
     "together with GprsPassw at most 25 characters, e.g. a login of 20 and a password of 5, "
     "or both empty",
     ""},
    {"EditGPRSP",
     "together with GprsLogin at most 25 characters, e.g. a login of 20 and a password of 5, "
     "or both empty",
     ""},
}};

bool IsWordCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// `text` with every field label that stands as a word in it ("together with
// GprsPassw") replaced by the field's q7r4ctl name.
std::string WithCommandNames(std::string text) {
  for (const FieldInfo& field : kFieldTable) {
    if (field.commandName.empty()) continue;
    for (std::size_t at = text.find(field.label); at != std::string::npos;
         at = text.find(field.label, at + 1)) {
      const std::size_t end = at + field.label.size();
      if ((at > 0 && IsWordCharacter(text[at - 1])) ||
          (end < text.size() && IsWordCharacter(text[end]))) {
        continue;
      }
      text.replace(at, field.label.size(), field.commandName);
    }
  }
  return text;
}

// The hint for the control, under its label or its q7r4ctl name; empty for
// a control without a check.
std::string HintNamed(std::string_view controlName, bool commandName) {
  const FieldInfo* field = FindFieldByControl(controlName);
  if (field == nullptr) return {};
  for (const Form& form : kForms) {
    if (form.controlName != controlName) continue;
    std::string hint(commandName && !field->commandName.empty() ? field->commandName
                                                                : field->label);
    std::string text(form.form);
    text += form.tail;
    if (commandName) text = WithCommandNames(text);
    hint += ": ";
    hint += text;
    return hint;
  }
  return {};
}

}  // namespace

std::string FieldHint(std::string_view controlName) { return HintNamed(controlName, false); }

std::string CommandFieldHint(std::string_view controlName) { return HintNamed(controlName, true); }

}  // namespace q7r4
