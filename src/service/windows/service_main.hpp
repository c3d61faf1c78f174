// The running service: its status reports, its control handler and the
// server it runs until a stop control arrives.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.hpp"
#include "service/hub/transport/server.hpp"
#include "service/windows/service_manager.hpp"

namespace tessarn::service {

// One SetServiceStatus report; the service type is always own-process and
// there is never a service-specific exit code.
struct ServiceStatusReport {
  std::uint32_t service_type = scm::TYPE_OWN_PROCESS;
  std::uint32_t current_state = 0;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t check_point = 0;
  std::uint32_t wait_hint_ms = 0;
  bool operator==(const ServiceStatusReport&) const = default;
};

// What the control handler acts on: the setting side of the server's stop signal.
struct ServiceControlContext {
  hub::StopSignal::Setter stop;
};

// The kinds of Application event log entry the service writes.
enum class EventKind {
  Error,    // the service ended with exit code 1
  Warning,  // the run ended cleanly, but not everything in it did
};

// The running service's side of the manager: its handler registration,
// status reports and event log entries (advapi32 in service_host_win.cpp;
// tests use a fake sink).
class ServiceHostApi {
 public:
  virtual ~ServiceHostApi() = default;

  // RegisterServiceCtrlHandlerExW with the helper's name and handler. On
  // success the context stays alive for as long as the manager may call the
  // handler; on failure it is released here.
  virtual Result<void> register_control_handler(std::unique_ptr<ServiceControlContext> context) = 0;
  // SetServiceStatus through the registered status handle.
  virtual Result<void> report_status(const ServiceStatusReport& report) = 0;
  // One entry in the Application event log, under the service's name: the
  // text an operator reads where the manager keeps only an exit code. The
  // entry is the last resort, so its own failure is not reported.
  virtual void write_event(EventKind kind, const std::string& text) noexcept = 0;
};

inline constexpr std::chrono::milliseconds PENDING_WAIT_HINT{10000};

// The four reports the service ever sends. Stop is the only control it
// declares, and only while Running.
inline constexpr ServiceStatusReport STARTING_REPORT{
    .current_state = static_cast<std::uint32_t>(ServiceState::StartPending),
    .check_point = 1,
    .wait_hint_ms = static_cast<std::uint32_t>(PENDING_WAIT_HINT.count()),
};
inline constexpr ServiceStatusReport RUNNING_REPORT{
    .current_state = static_cast<std::uint32_t>(ServiceState::Running),
    .controls_accepted = scm::ACCEPT_STOP,
};
inline constexpr ServiceStatusReport STOPPING_REPORT{
    .current_state = static_cast<std::uint32_t>(ServiceState::StopPending),
    .check_point = 1,
    .wait_hint_ms = static_cast<std::uint32_t>(PENDING_WAIT_HINT.count()),
};
// Exit code 0 after a clean run, 1 after a failure.
constexpr ServiceStatusReport stopped_report(std::uint32_t exit_code) {
  return {.current_state = static_cast<std::uint32_t>(ServiceState::Stopped), .win32_exit_code = exit_code};
}

// The control handler's work: stop sets the stop signal and interrogate is
// answered, both with NO_ERROR; every other control is not implemented. It
// returns at once and reports nothing.
std::uint32_t handle_service_control(std::uint32_t control, const ServiceControlContext& context) noexcept;

// Runs the server until the stop signal is set; the service's own server is
// hub::run_helper_server.
using ServerRunner = std::function<Result<void>(hub::StopSignal::Waiter, hub::ServerHooks)>;

// The service main's course for one start: registers the handler, reports
// Start pending, runs the server (which reports Running and Stop pending
// through its hooks), then reports Stopped with exit code 0 after a clean run
// and 1 after a failure. Each failure is written to the event log before the
// Stopped report, as the failure report the Linux foreground mode prints; a
// Core that could not be stopped at the end is a warning. The error tells
// the same.
Result<void> run_helper_service(ServiceHostApi& host, const ServerRunner& run_server);
Result<void> run_helper_service(ServiceHostApi& host);

}  // namespace tessarn::service
