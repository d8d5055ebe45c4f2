/*
 * Turns a password into a settings line "ENC1:<16 hex id>:<base64url>" and back. ParseProtected is
 * the one gate that both classifying and opening pass through, so a line counts as Protected
 * exactly when it could be handed to the decrypter. ProtectPassword seals the password with a
 * fresh random nonce and uses the line's name as associated data. OpenProtectedPassword picks the
 * key whose id matches and checks the tag. Lines that are not protected are sorted into empty,
 * foreign and plain by their start alone.
 */
#include "settings/protected_password.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>

namespace q7r4 {
namespace {

constexpr std::string_view kPrefix = "ENC1:";
// Two hex digits per id byte, so 16 digits for the 8-byte id.
constexpr std::size_t kIdHexLength = 2 * SecretKey::kIdSize;
constexpr std::size_t kNonceSize = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagSize = crypto_aead_xchacha20poly1305_ietf_ABYTES;
constexpr int kBase64Variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

// DPAPI blobs as other systems store them: base64 or hex of the blob header.
constexpr std::string_view kDpapiBase64 = "AQAAANCMnd8BFdERjHoAwE/Cl+";
constexpr std::string_view kDpapiHex = "01000000D08C9DDF0115D111";

// Each character goes through unsigned char so that tolower never sees a negative value; hex
// letters of the prefix then match in either case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(text[i])) !=
        std::tolower(static_cast<unsigned char>(prefix[i])))
      return false;
  }
  return true;
}

struct ProtectedParts {
  SecretKey::Id id{};
  std::vector<unsigned char> sealed;  // nonce | ciphertext | tag
};

std::optional<ProtectedParts> ParseProtected(std::string_view line) {
  // At least one character must follow the second colon: "ENC1:", 16 hex digits and ":" make 22
  // characters, so a line of exactly 22 is refused.
  if (line.size() <= kPrefix.size() + kIdHexLength + 1) return std::nullopt;
  if (line.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  ProtectedParts parts;
  const std::string_view id_hex = line.substr(kPrefix.size(), kIdHexLength);
  std::size_t id_length = 0;
  const char* id_end = nullptr;
  // hex2bin stops at the first non-hex character; id_end and id_length together demand that all 16
  // digits were hex and filled all 8 bytes.
  if (sodium_hex2bin(parts.id.data(), parts.id.size(), id_hex.data(), id_hex.size(), nullptr,
                     &id_length, &id_end) != 0 ||
      id_length != parts.id.size() || id_end != id_hex.data() + id_hex.size()) {
    return std::nullopt;
  }
  if (line[kPrefix.size() + kIdHexLength] != ':') return std::nullopt;
  const std::string_view text = line.substr(kPrefix.size() + kIdHexLength + 1);
  // sodium_base642bin reads some bytes outside the alphabet as letters of it
  // (0x93 as '_'), so a changed line would still open: take the alphabet only.
  const bool base64url = std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
  if (!base64url) return std::nullopt;

  EnsureSodium();
  parts.sealed.resize(text.size());  // decoding only shrinks
  std::size_t length = 0;
  const char* end = nullptr;
  // The whole text must decode, ending at its last character, and give at least nonce plus tag, 40
  // bytes; OpenProtectedPassword relies on this bound when it subtracts both sizes.
  if (sodium_base642bin(parts.sealed.data(), parts.sealed.size(), text.data(), text.size(), nullptr,
                        &length, &end, kBase64Variant) != 0 ||
      end != text.data() + text.size() || length < kNonceSize + kTagSize) {
    return std::nullopt;
  }
  parts.sealed.resize(length);
  return parts;
}

}  // namespace

PasswordLineKind ClassifyPasswordLine(std::string_view line) {
  if (line.empty()) return PasswordLineKind::Empty;
  // Parsing comes before the foreign prefixes, and a line that starts with ENC1: but does not
  // parse falls through to the foreign and plain checks.
  if (ParseProtected(line)) return PasswordLineKind::Protected;
  if (StartsWithNoCase(line, kDpapiBase64) || StartsWithNoCase(line, kDpapiHex))
    return PasswordLineKind::Foreign;
  return PasswordLineKind::Plain;
}

std::string ProtectPassword(std::string_view password, const SecretKey& key,
                            std::string_view line_name) {
  if (password.empty()) return {};
  EnsureSodium();
  // Room for nonce, ciphertext as long as the password, and tag: an 8-byte password gives 24 + 8 +
  // 16 = 48 bytes, which base64 without padding turns into 64 characters, a line of 86.
  std::vector<unsigned char> sealed(kNonceSize + password.size() + kTagSize);
  randombytes_buf(sealed.data(), kNonceSize);
  unsigned long long cipher_length = 0;
  // Ciphertext and tag are written right behind the nonce, and the nonce at the front of the
  // buffer serves as the public nonce; line_name is authenticated but not encrypted.
  crypto_aead_xchacha20poly1305_ietf_encrypt(
      sealed.data() + kNonceSize, &cipher_length,
      reinterpret_cast<const unsigned char*>(password.data()), password.size(),
      reinterpret_cast<const unsigned char*>(line_name.data()), line_name.size(), nullptr,
      sealed.data(), key.data());

  std::string line(kPrefix);
  const SecretKey::Id id = key.KeyId();
  char id_hex[kIdHexLength + 1];
  // bin2hex writes 16 digits and a terminating zero, hence the extra byte in id_hex.
  sodium_bin2hex(id_hex, sizeof id_hex, id.data(), id.size());
  line += id_hex;
  line += ':';
  // The encoded length counts a terminating zero; cutting at the first zero keeps only the base64
  // text.
  std::string text(sodium_base64_ENCODED_LEN(sealed.size(), kBase64Variant), '\0');
  sodium_bin2base64(text.data(), text.size(), sealed.data(), sealed.size(), kBase64Variant);
  text.resize(text.find('\0'));
  line += text;
  return line;
}

std::optional<std::string> OpenProtectedPassword(std::string_view line,
                                                 const std::vector<SecretKey>& keys,
                                                 std::string_view line_name) {
  const auto parts = ParseProtected(line);
  if (!parts) return std::nullopt;
  // Only the first key with a matching id is tried; if it fails, no other key is attempted.
  const auto key = std::find_if(keys.begin(), keys.end(),
                                [&](const SecretKey& k) { return k.KeyId() == parts->id; });
  if (key == keys.end()) return std::nullopt;

  // ParseProtected guarantees at least 40 sealed bytes, so neither subtraction wraps: 48 sealed
  // bytes give 24 ciphertext bytes and an 8-byte password.
  const std::size_t cipher_size = parts->sealed.size() - kNonceSize;
  std::string password(cipher_size - kTagSize, '\0');
  unsigned long long length = 0;
  // Fails on a wrong key, changed bytes or another line_name, since the tag covers both the
  // ciphertext and the associated data.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(password.data()), &length, nullptr,
          parts->sealed.data() + kNonceSize, cipher_size,
          reinterpret_cast<const unsigned char*>(line_name.data()), line_name.size(),
          parts->sealed.data(), key->data()) != 0) {
    return std::nullopt;
  }
  password.resize(static_cast<std::size_t>(length));
  return password;
}

}  // namespace q7r4
