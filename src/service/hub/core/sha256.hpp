// Streaming SHA-256 (FIPS 180-4) over the platform's own implementation:
// OpenSSL EVP on POSIX (sha256_posix.cpp), BCrypt on Windows (sha256_win.cpp).
// sha256.cpp holds what both share.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/error.hpp"

namespace tessarn::hub {

inline constexpr std::size_t SHA256_DIGEST_SIZE = 32;
using Sha256Digest = std::array<std::uint8_t, SHA256_DIGEST_SIZE>;

class Sha256 {
 public:
  // Each platform file defines `State`, `create`, `update`, `finish`, the
  // move operations and the destructor.
  struct State;

  [[nodiscard]] static Result<Sha256> create();

  Sha256(Sha256&& other) noexcept;
  Sha256& operator=(Sha256&& other) noexcept;
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  ~Sha256();

  [[nodiscard]] Result<void> update(std::span<const std::byte> data);
  // Ends the computation; the object may not be updated afterwards.
  [[nodiscard]] Result<Sha256Digest> finish();

 private:
  explicit Sha256(std::unique_ptr<State> state) noexcept;
  std::unique_ptr<State> state_;
};

// Two lower-case hexadecimal characters per byte, high nibble first.
std::string to_lower_hex(std::span<const std::uint8_t> bytes);

// The digest of `data` in one call, as 64 lower-case hexadecimal characters.
Result<std::string> sha256_hex(std::span<const std::byte> data);

}  // namespace tessarn::hub
