/*
 * Implements Sha256 on OpenSSL EVP. create allocates a digest context and sets it to SHA-256,
 * update feeds bytes into it, and finish writes the 32-byte digest and drops the state.
 * ContextDeleter frees the context when State goes. Once finish has run, or a move has emptied
 * state_, update and finish fail without touching any context.
 */
#include <openssl/evp.h>

#include "service/hub/core/sha256.hpp"

namespace tessarn::hub {

namespace {
struct ContextDeleter {
  void operator()(EVP_MD_CTX* context) const noexcept { EVP_MD_CTX_free(context); }
};
}  // namespace

struct Sha256::State {
  std::unique_ptr<EVP_MD_CTX, ContextDeleter> context;
};

Sha256::Sha256(std::unique_ptr<State> state) noexcept : state_(std::move(state)) {}
Sha256::Sha256(Sha256&& other) noexcept = default;
Sha256& Sha256::operator=(Sha256&& other) noexcept = default;
Sha256::~Sha256() = default;

Result<Sha256> Sha256::create() {
  auto state = std::make_unique<State>();
  state->context.reset(EVP_MD_CTX_new());
  // A null context and a failed init give the same error; the partly built state is freed on
  // return.
  if (!state->context || EVP_DigestInit_ex(state->context.get(), EVP_sha256(), nullptr) != 1) {
    return fail(Error("SHA-256 could not be initialised"));
  }
  return Sha256(std::move(state));
}

Result<void> Sha256::update(std::span<const std::byte> data) {
  if (!state_ || EVP_DigestUpdate(state_->context.get(), data.data(), data.size()) != 1) {
    return fail(Error("SHA-256 update failed"));
  }
  return {};
}

Result<Sha256Digest> Sha256::finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  // Any digest length other than 32 is refused, so a returned digest is always fully written.
  if (!state_ || EVP_DigestFinal_ex(state_->context.get(), digest.data(), &length) != 1 ||
      length != digest.size()) {
    return fail(Error("SHA-256 finalisation failed"));
  }
  // Only a successful finish clears the state, so further calls fail.
  state_.reset();
  return digest;
}

}  // namespace tessarn::hub
