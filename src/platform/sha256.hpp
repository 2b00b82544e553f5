// SHA-256 (FIPS 180-4) in plain C++: the build identity hashes its recipe files with it, and no
// platform needs a cryptography library just for that. Incremental: feed bytes with update() in
// any split, then take the digest once. A Sha256 object is used by one thread at a time.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvanta::platform {

class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256();
  void update(const void* data, std::size_t size);
  void update(std::string_view text) { update(text.data(), text.size()); }
  // The digest of everything fed so far; the object starts over afterwards.
  Digest finish();

  // Lower-case hexadecimal text of a digest (64 characters).
  static std::string hex(const Digest& digest);

 private:
  void reset();
  void block(const std::uint8_t* p);
  std::array<std::uint32_t, 8> state_{};
  std::array<std::uint8_t, 64> buffer_{};
  std::size_t buffered_ = 0;
  std::uint64_t length_ = 0;  // bytes fed in total
};

// The hexadecimal SHA-256 digest of `text`.
std::string sha256_hex(std::string_view text);

}  // namespace orvanta::platform
