/*
 * Holds a 32-byte key that wipes its bytes when destroyed, names it by a short hash and compares
 * keys in constant time; drawing random bytes and hashing go through EnsureSodium first.
 */
#include "settings/secret_key.h"

#include <sodium.h>

#include <stdexcept>

namespace q7r4 {

void EnsureSodium() {
  // The static is initialised once per process, so sodium_init runs only once, and a failed result
  // is thrown again on each later call.
  static const int result = sodium_init();
  if (result < 0) throw std::runtime_error("Cannot initialise the cryptography library");
}

SecretKey::SecretKey() = default;

SecretKey::SecretKey(const unsigned char (&bytes)[kSize]) {
  for (std::size_t i = 0; i < kSize; ++i) bytes_[i] = bytes[i];
}

SecretKey::SecretKey(const SecretKey& other) = default;
SecretKey& SecretKey::operator=(const SecretKey& other) = default;

SecretKey::~SecretKey() { sodium_memzero(bytes_.data(), bytes_.size()); }

SecretKey SecretKey::Random() {
  EnsureSodium();
  SecretKey key;
  randombytes_buf(key.bytes_.data(), key.bytes_.size());
  return key;
}

SecretKey::Id SecretKey::KeyId() const {
  EnsureSodium();
  unsigned char hash[crypto_generichash_BYTES];
  crypto_generichash(hash, sizeof hash, bytes_.data(), bytes_.size(), nullptr, 0);
  Id id{};
  for (std::size_t i = 0; i < kIdSize; ++i) id[i] = hash[i];
  return id;
}

bool SecretKey::operator==(const SecretKey& other) const {
  return sodium_memcmp(bytes_.data(), other.bytes_.data(), kSize) == 0;
}

}  // namespace q7r4
