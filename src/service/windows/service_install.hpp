// The install and uninstall commands against a Service Control Manager: the
// helper's registration, its recovery actions, and the bounded waits on the
// service's state.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "service/windows/service_manager.hpp"

namespace tessarn::service {

// Each wait gives up once this much has passed since its own start, polling
// at this interval; none sleeps before its first attempt.
inline constexpr std::chrono::seconds SERVICE_WAIT_TIMEOUT{10};
inline constexpr std::chrono::milliseconds SERVICE_POLL_INTERVAL{100};

// The recovery record: restart three times after 5 s each, failures counted
// over one day.
FailureActions helper_failure_actions();

// The service's command line for `path`: the path itself, or, when it is
// empty or holds a blank, a line feed or a quote, the path within quotes with
// the backslashes before a quote or the closing quote doubled the way command
// lines are split.
std::u16string quote_service_path(std::u16string_view path);

// Replaces any installed helper service with a registration of the running
// executable, starts it and waits until it runs.
Result<void> install_service(ServiceManagerApi& api);
// Polls the new service until it runs; fails when it stops or stays pending.
Result<void> wait_for_service_running(ServiceManagerApi& api, const ServiceHandle& service);

// Stops and deletes the helper service, if there is one, and waits until it is gone.
Result<void> uninstall_service(ServiceManagerApi& api);
// The same on a manager handle that the caller keeps: nothing installed is success.
Result<void> remove_existing_service(ServiceManagerApi& api, const ManagerHandle& manager);
// Polls until the manager no longer knows the helper service.
Result<void> wait_for_service_deletion(ServiceManagerApi& api, const ManagerHandle& manager);

}  // namespace tessarn::service
