// What the process entry runs for each command: the service itself, and its
// installation and removal.
#pragma once

#include "base/error.hpp"

namespace tessarn::service {

// Windows: hands the main thread to the service dispatcher and returns once
// the service has stopped. Linux: serves in the foreground until SIGTERM or SIGINT.
Result<void> run_service();
Result<void> install_service();
Result<void> uninstall_service();

}  // namespace tessarn::service
