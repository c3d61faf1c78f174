// What the process entry runs for each command: the service itself, and its
// installation and removal.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace tessarn::service {

// The context of a failure of the running service itself (Linux: the server
// could not bind, for instance). Such errors stay inside the service: the
// entry prints no report for them and only exits with status 1.
inline constexpr std::string_view SERVICE_RUN_FAILURE = "run helper service";
inline bool is_service_run_failure(const Error& error) { return error.message() == SERVICE_RUN_FAILURE; }

// Windows: hands the main thread to the service dispatcher and returns once
// the service has stopped. Linux: serves in the foreground until SIGTERM or SIGINT.
Result<void> run_service();
Result<void> install_service();
Result<void> uninstall_service();

}  // namespace tessarn::service
