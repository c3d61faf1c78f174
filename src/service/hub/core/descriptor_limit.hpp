// The helper's limit on open descriptors (Linux). It lives beside the process
// layer because a raised limit must not reach the Cores that layer starts.
#pragma once

namespace tessarn::hub {

// Raises this process's soft limit on open descriptors to its hard limit:
// every connection holds one, and the soft limit that systemd and login shells
// give (1024) would let a few hundred idle local clients lock the desktop
// client out. Cores started afterwards get the soft limit the helper had
// before, as they would have from a shell. Called once, before serving.
void raise_descriptor_limit();

}  // namespace tessarn::hub
