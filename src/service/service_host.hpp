// What the process entry runs for each command: the service itself, and its
// installation and removal.
#pragma once

#include "base/error.hpp"

namespace tessarn::service {

// Windows: hands the main thread to the service dispatcher and returns once
// the service has stopped; the error is the dispatcher's refusal to start.
// What went wrong inside the running service stays there: the Service
// Control Manager keeps only its exit code.
// Linux: serves in the foreground until SIGTERM or SIGINT; the error is why
// the server could not run, for the journal to keep.
Result<void> run_service();
Result<void> install_service();
Result<void> uninstall_service();

}  // namespace tessarn::service
