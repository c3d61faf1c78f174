#include <sys/resource.h>

#include <atomic>

#include "service/hub/core/descriptor_limit.hpp"

namespace tessarn::hub {

namespace {

// Set once before the server starts, read by the spawner thread after.
// Infinity while not raised: an unlimited soft limit has nothing to raise to.
constinit std::atomic<rlim_t> soft_limit_before_raise{RLIM_INFINITY};

}  // namespace

void raise_descriptor_limit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) return;
  const rlim_t before = files.rlim_cur;
  files.rlim_cur = files.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &files) != 0) return;  // a helper with the lower limit still serves
  soft_limit_before_raise.store(before);
}

std::optional<std::uint64_t> descriptor_limit_before_raise() {
  const rlim_t before = soft_limit_before_raise.load();
  if (before == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(before);
}

}  // namespace tessarn::hub
