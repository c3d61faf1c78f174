#include "service/windows/service_main.hpp"

#include <exception>
#include <memory>
#include <utility>

namespace tessarn::service {

std::uint32_t handle_service_control(std::uint32_t control, const ServiceControlContext& context) noexcept {
  switch (control) {
    case scm::CONTROL_STOP:
      // The server reports Stop pending once it sees the signal; a second stop changes nothing.
      context.stop.set();
      return scm::CODE_NO_ERROR;
    case scm::CONTROL_INTERROGATE:
      return scm::CODE_NO_ERROR;
    default:
      return scm::CODE_CALL_NOT_IMPLEMENTED;
  }
}

namespace {

// The failure's report goes to the event log, and the failure on to the caller.
std::unexpected<Error> logged(ServiceHostApi& host, Error error) {
  host.write_event(EventKind::Error, failure_report(error));
  return fail(std::move(error));
}

}  // namespace

Result<void> run_helper_service(ServiceHostApi& host, const ServerRunner& run_server) {
  auto [setter, waiter] = hub::StopSignal::create();
  if (auto registered = host.register_control_handler(std::make_unique<ServiceControlContext>(std::move(setter)));
      !registered) {
    return logged(host, std::move(registered.error()).context("register helper service control handler"));
  }
  if (auto reported = host.report_status(STARTING_REPORT); !reported) {
    return logged(host, std::move(reported.error()).context("report helper service startup"));
  }

  hub::ServerHooks hooks{
      .on_listening = [&host]() -> Result<void> {
        if (auto reported = host.report_status(RUNNING_REPORT); !reported) {
          return fail(std::move(reported.error()).context("report helper service running"));
        }
        return {};
      },
      .on_stop_requested =
          [&host] { ignore_result(host.report_status(STOPPING_REPORT), "the Stopped report follows regardless"); },
      // The process's end takes the Core with it, through its confinement;
      // the run stays a clean one.
      .on_core_release_failed = [&host](const Error& error) { host.write_event(EventKind::Warning, failure_report(error)); },
  };
  Result<void> served;
  try {
    served = run_server(std::move(waiter), std::move(hooks));
  } catch (const std::exception& failure) {
    // Escaping, it would end the process without the Stopped report.
    served = fail(Error(failure.what()));
  }

  // Written before the Stopped report: whoever sees the exit code can read the entry.
  if (!served) host.write_event(EventKind::Error, failure_report(served.error()));
  const Result<void> stopped = host.report_status(stopped_report(served ? 0 : 1));
  if (!served) return fail(std::move(served.error()).context("run helper service"));
  if (!stopped) return logged(host, Error(stopped.error()).context("report helper service stopped"));
  return {};
}

Result<void> run_helper_service(ServiceHostApi& host) {
  return run_helper_service(host, [](hub::StopSignal::Waiter stop, hub::ServerHooks hooks) {
    return hub::run_helper_server(std::move(stop), std::move(hooks));
  });
}

}  // namespace tessarn::service
