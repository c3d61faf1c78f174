// What the process entry runs for each command: the service itself, and its
// installation and removal.
#pragma once

#include "base/error.hpp"

namespace tessarn::service {

// How a run of the service ended. Failures inside a running service stay
// inside it: nothing is printed, only the exit status tells.
enum class ServiceExit { Clean, Failed };

// Windows: hands the main thread to the service dispatcher and returns once
// the service has stopped; the error is the dispatcher's refusal to start.
// Linux: serves in the foreground until SIGTERM or SIGINT.
Result<ServiceExit> run_service();
Result<void> install_service();
Result<void> uninstall_service();

}  // namespace tessarn::service
