#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/secret_key.h"

namespace q7r4 {

// How a password line of the settings file is to be taken.
enum class PasswordLineKind {
  Empty,      // no password
  Plain,      // the password as plain text
  Protected,  // "ENC1:<key id>:<nonce|ciphertext|tag>", opened with a key
  Foreign,    // a value protected on another system (DPAPI); unreadable here
};

PasswordLineKind ClassifyPasswordLine(std::string_view line);

// The protected line for `password`:
//   "ENC1:" + 16 hex digits of key.KeyId() + ":" + base64url (no padding) of
//   a fresh 24-byte nonce, the XChaCha20-Poly1305 ciphertext and its tag.
// `line_name` is bound to the value as associated data, so that a value moved
// to another line does not open. An empty password gives an empty line.
std::string ProtectPassword(std::string_view password, const SecretKey& key,
                            std::string_view line_name);

// The password in a protected line, when one of `keys` carries the line's key
// id and the value opens under `line_name`; nothing otherwise (wrong key,
// tampered value, other line, not a protected line).
std::optional<std::string> OpenProtectedPassword(std::string_view line,
                                                 const std::vector<SecretKey>& keys,
                                                 std::string_view line_name);

}  // namespace q7r4
