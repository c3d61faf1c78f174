/*
 * Shared by both platform hashers: hex encoding, and a one-shot digest that creates, feeds and
 * finishes a Sha256, passing on the first failure unchanged.
 */
#include "service/hub/core/sha256.hpp"

namespace tessarn::hub {

std::string to_lower_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char DIGITS[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    // For byte 0xA5, 0xA picks 'a' and 0x5 picks '5', giving "a5". An empty span gives an empty
    // string.
    text.push_back(DIGITS[byte >> 4]);
    text.push_back(DIGITS[byte & 0x0f]);
  }
  return text;
}

Result<std::string> sha256_hex(std::span<const std::byte> data) {
  auto hash = Sha256::create();
  if (!hash) return fail(std::move(hash.error()));
  if (auto fed = hash->update(data); !fed) return fail(std::move(fed.error()));
  auto digest = hash->finish();
  if (!digest) return fail(std::move(digest.error()));
  return to_lower_hex(*digest);
}

}  // namespace tessarn::hub
