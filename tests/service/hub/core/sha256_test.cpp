/*
 * Tests the SHA-256 helpers in three ways: the one-shot sha256_hex against published digests, the
 * incremental Sha256 (create, any number of update calls, then finish) against that one-shot
 * result, and to_lower_hex formatting. Each fallible call returns an optional-like result whose
 * has_value is checked before it is read.
 */
#include "service/hub/core/sha256.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace tessarn::hub {
namespace {

std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text)); }

// FIPS 180-4 examples and the NIST long-message vector.
TEST(Sha256, KnownDigests) {
  const struct {
    std::string input;
    std::string_view digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1'000'000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    // Only the first 20 characters are traced, so the million-byte case stays short in failure
    // output.
    SCOPED_TRACE(c.input.substr(0, 20));
    auto digest = sha256_hex(bytes_of(c.input));
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(*digest, c.digest);
  }
}

// Block boundaries must not depend on how the input is cut.
TEST(Sha256, PiecewiseUpdatesMatchOneCall) {
  std::string input;
  // 5000 bytes is 78 full 64-byte blocks plus 8, so every piece size below ends mid-block
  // somewhere.
  for (int i = 0; i < 5000; ++i) input.push_back(static_cast<char>(i * 7 + 3));
  const std::string whole = *sha256_hex(bytes_of(input));
  // Sizes sit around the 64-byte block: below, one short, exact, one over, and many blocks.
  for (const std::size_t piece : {std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65}, std::size_t{4096}}) {
    SCOPED_TRACE(piece);
    auto hash = Sha256::create();
    ASSERT_TRUE(hash.has_value());
    for (std::size_t at = 0; at < input.size(); at += piece) {
      ASSERT_TRUE(hash->update(bytes_of(std::string_view(input).substr(at, piece))).has_value());
    }
    // An empty update must succeed and leave the digest unchanged.
    ASSERT_TRUE(hash->update({}).has_value());
    auto digest = hash->finish();
    ASSERT_TRUE(digest.has_value());
    EXPECT_EQ(to_lower_hex(*digest), whole);
  }
}

TEST(Sha256, HexIsLowerCaseHighNibbleFirst) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  // Each byte gives two digits, high nibble first: 0x0f gives "0f", 0xa0 gives "a0".
  EXPECT_EQ(to_lower_hex(bytes), "000fa0ff5c");
  EXPECT_EQ(to_lower_hex({}), "");
}

}  // namespace
}  // namespace tessarn::hub
