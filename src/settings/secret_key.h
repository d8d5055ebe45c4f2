#pragma once

#include <array>
#include <cstddef>
#include <string>

namespace q7r4 {

// Makes sure libsodium is initialised (once per process); throws
// std::runtime_error when it cannot be.
void EnsureSodium();

// A 32-byte master key. Its bytes are wiped when it goes away; it is never
// printed or logged.
class SecretKey {
 public:
  static constexpr std::size_t kSize = 32;
  static constexpr std::size_t kIdSize = 8;
  using Id = std::array<unsigned char, kIdSize>;

  SecretKey();  // all zeros
  explicit SecretKey(const unsigned char (&bytes)[kSize]);
  SecretKey(const SecretKey& other);
  SecretKey& operator=(const SecretKey& other);
  ~SecretKey();

  static SecretKey Random();

  const unsigned char* data() const { return bytes_.data(); }
  unsigned char* data() { return bytes_.data(); }

  // The first 8 bytes of the key's BLAKE2b hash: names the key in a
  // protected line without giving it away.
  Id KeyId() const;

  bool operator==(const SecretKey& other) const;

 private:
  std::array<unsigned char, kSize> bytes_{};
};

}  // namespace q7r4
