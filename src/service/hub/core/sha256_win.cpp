// SHA-256 through Windows CNG (BCrypt).
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdio>
#include <limits>

#include "base/unique_handle.hpp"
#include "service/hub/core/sha256.hpp"

namespace tessarn::hub {

namespace {

struct AlgorithmTraits {
  using Native = BCRYPT_ALG_HANDLE;
  static Native invalid() noexcept { return nullptr; }
  static bool is_valid(Native h) noexcept { return h != nullptr; }
  static void close(Native h) noexcept { BCryptCloseAlgorithmProvider(h, 0); }
};

struct HashTraits {
  using Native = BCRYPT_HASH_HANDLE;
  static Native invalid() noexcept { return nullptr; }
  static bool is_valid(Native h) noexcept { return h != nullptr; }
  static void close(Native h) noexcept { BCryptDestroyHash(h); }
};

// BCrypt reports an NTSTATUS, not a Win32 code; it travels as the cause.
Error bcrypt_error(const char* what, NTSTATUS status) {
  char code[32];
  std::snprintf(code, sizeof(code), "NTSTATUS 0x%08lX", static_cast<unsigned long>(status));
  return Error(what, Error(code));
}

}  // namespace

struct Sha256::State {
  // Declared in this order so that the hash is destroyed before its provider.
  UniqueHandle<AlgorithmTraits> algorithm;
  UniqueHandle<HashTraits> hash;
};

Sha256::Sha256(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Sha256::Sha256(Sha256&& other) noexcept = default;
Sha256& Sha256::operator=(Sha256&& other) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::create() {
  auto state = std::make_unique<State>();
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  NTSTATUS status = BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0);
  if (!BCRYPT_SUCCESS(status)) return fail(bcrypt_error("SHA-256 could not be initialised", status));
  state->algorithm.reset(algorithm);
  BCRYPT_HASH_HANDLE hash = nullptr;
  // No hash-object buffer: BCrypt allocates and frees the object itself.
  status = BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0);
  if (!BCRYPT_SUCCESS(status)) return fail(bcrypt_error("SHA-256 could not be initialised", status));
  state->hash.reset(hash);
  return Sha256(std::move(state));
}

Result<void> Sha256::update(std::span<const std::byte> data) {
  if (!state_) return fail(Error("SHA-256 update failed"));
  while (!data.empty()) {
    const ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(data.size(), std::numeric_limits<ULONG>::max()));
    // BCrypt only reads the input, whatever its signature says.
    auto* bytes = reinterpret_cast<PUCHAR>(const_cast<std::byte*>(data.data()));
    const NTSTATUS status = BCryptHashData(state_->hash.get(), bytes, chunk, 0);
    if (!BCRYPT_SUCCESS(status)) return fail(bcrypt_error("SHA-256 update failed", status));
    data = data.subspan(chunk);
  }
  return {};
}

Result<Sha256Digest> Sha256::finish() {
  if (!state_) return fail(Error("SHA-256 finalisation failed"));
  Sha256Digest digest{};
  const NTSTATUS status = BCryptFinishHash(state_->hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0);
  // A finished BCrypt hash cannot be fed again.
  state_.reset();
  if (!BCRYPT_SUCCESS(status)) return fail(bcrypt_error("SHA-256 finalisation failed", status));
  return digest;
}

}  // namespace tessarn::hub
