// The helper's limit on open descriptors (Linux). Cores started after it was
// raised get the limit the helper had before, as they would from a shell.
#pragma once

#include <cstdint>
#include <optional>

namespace tessarn::hub {

// Raises this process's soft limit on open descriptors to its hard limit:
// every connection holds one, and the soft limit that systemd and login shells
// give (1024) would let a few hundred idle local clients lock the desktop
// client out. Called once, before serving.
void raise_descriptor_limit();

// The soft limit the helper had before raise_descriptor_limit raised it: the
// one a Core starts with. None while the helper runs with the limit it was given.
std::optional<std::uint64_t> descriptor_limit_before_raise();

}  // namespace tessarn::hub
