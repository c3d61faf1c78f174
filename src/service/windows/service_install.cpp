#include "service/windows/service_install.hpp"

#include <optional>
#include <utility>

namespace tessarn::service {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::seconds RECOVERY_RESET_PERIOD = 24h;
constexpr std::chrono::milliseconds RECOVERY_RESTART_DELAY = 5000ms;
constexpr int RECOVERY_RESTARTS = 3;

bool has_code(const Error& error, std::uint32_t code) { return service_call_code(error) == code; }

const ServiceText& helper_service_name() {
  // The name is fixed and holds no NUL, so the check cannot fail.
  static const ServiceText name = *ServiceText::from(HELPER_SERVICE_NAME, "service name");
  return name;
}

// A wait's own clock: elapsed from its start on the monotonic clock; a reading
// before the start counts as no time passed.
class WaitDeadline {
 public:
  explicit WaitDeadline(ServiceManagerApi& api) : api_(api), start_(api.now()) {}

  bool passed() const {
    const auto now = api_.now();
    return now > start_ && now - start_ >= SERVICE_WAIT_TIMEOUT;
  }

 private:
  ServiceManagerApi& api_;
  std::chrono::steady_clock::time_point start_;
};

Result<ServiceState> query_service_state(ServiceManagerApi& api, const ServiceHandle& service) {
  auto value = api.query_state(service);
  if (!value) return fail(std::move(value.error()));
  return service_state_from(*value);
}

Result<ServiceHandle> create_helper_service(ServiceManagerApi& api, const ManagerHandle& manager,
                                            std::u16string_view executable) {
  auto name = ServiceText::from(HELPER_SERVICE_NAME, "service name");
  if (!name) return fail(std::move(name.error()));
  auto display_name = ServiceText::from(HELPER_SERVICE_NAME, "display name");
  if (!display_name) return fail(std::move(display_name.error()));
  auto command_line = ServiceText::from(quote_service_path(executable), "executable path");
  if (!command_line) return fail(std::move(command_line.error()));
  const ServiceRegistration registration{
      .name = std::move(*name),
      .display_name = std::move(*display_name),
      .access = scm::ACCESS_CHANGE_CONFIG | scm::ACCESS_QUERY_STATUS | scm::ACCESS_START,
      .service_type = scm::TYPE_OWN_PROCESS,
      .start_type = scm::START_AUTO,
      .error_control = scm::ERROR_CONTROL_NORMAL,
      .command_line = std::move(*command_line),
  };
  return api.create_service(manager, registration);
}

// Sends the stop control until the service is Stopped. A service that cannot
// take it yet (1061) is asked again in a later pass; one that stopped between
// the query and the control (1062) is as good as Stopped.
Result<void> stop_service_and_wait(ServiceManagerApi& api, const ServiceHandle& service) {
  const WaitDeadline deadline(api);
  for (;;) {
    auto state = query_service_state(api, service);
    if (!state) return fail(std::move(state.error()).context("query helper service before stopping"));
    const ServiceState last_observed = *state;
    if (last_observed == ServiceState::Stopped) return {};
    if (last_observed != ServiceState::StopPending) {
      auto sent = api.send_stop(service);
      if (sent) {
        // Only checked: the next query decides.
        if (auto returned = service_state_from(*sent); !returned) {
          return fail(std::move(returned.error()).context("stop helper service"));
        }
      } else if (has_code(sent.error(), scm::CODE_SERVICE_NOT_ACTIVE)) {
        return {};
      } else if (!has_code(sent.error(), scm::CODE_SERVICE_CANNOT_ACCEPT_CTRL)) {
        return fail(std::move(sent.error()).context("stop helper service"));
      }
    }
    if (deadline.passed()) {
      return fail(Error("timed out waiting for helper service to stop from " +
                        std::string(service_state_name(last_observed))));
    }
    api.sleep_for(SERVICE_POLL_INTERVAL);
  }
}

// Whether the manager still knows the helper service, registered or marked
// for deletion. A handle opened to find out is closed at once.
Result<bool> helper_service_exists(ServiceManagerApi& api, const ManagerHandle& manager) {
  auto opened = api.open_service(manager, helper_service_name(), scm::ACCESS_QUERY_STATUS);
  if (opened) return true;
  if (has_code(opened.error(), scm::CODE_SERVICE_MARKED_FOR_DELETE)) return true;
  if (has_code(opened.error(), scm::CODE_SERVICE_DOES_NOT_EXIST)) return false;
  return fail(std::move(opened.error()));
}

}  // namespace

FailureActions helper_failure_actions() {
  return FailureActions{
      .reset_period = RECOVERY_RESET_PERIOD,
      .actions = std::vector<RecoveryAction>(RECOVERY_RESTARTS, {scm::ACTION_RESTART, RECOVERY_RESTART_DELAY}),
  };
}

std::u16string quote_service_path(std::u16string_view path) {
  if (!path.empty() && path.find_first_of(u" \t\n\v\"") == std::u16string_view::npos) return std::u16string(path);
  std::u16string quoted = u"\"";
  std::size_t backslashes = 0;
  for (const char16_t c : path) {
    if (c == u'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled and the quote escaped; others stay as they are.
    quoted.append(c == u'"' ? 2 * backslashes + 1 : backslashes, u'\\');
    quoted += c;
    backslashes = 0;
  }
  // Doubled before the closing quote, so that they do not escape it.
  quoted.append(2 * backslashes, u'\\');
  quoted += u'"';
  return quoted;
}

Result<void> install_service(ServiceManagerApi& api) {
  // Declared before the service handle, so that it is closed after it on every path.
  auto manager = api.open_manager(scm::ACCESS_MANAGER_CONNECT | scm::ACCESS_MANAGER_CREATE_SERVICE);
  if (!manager) return fail(std::move(manager.error()).context("open Windows service manager"));

  if (auto removed = remove_existing_service(api, *manager); !removed) return removed;

  auto executable = api.executable_path();
  if (!executable) return fail(std::move(executable.error()).context("resolve helper executable path"));

  auto service = create_helper_service(api, *manager, *executable);
  if (!service) return fail(std::move(service.error()).context("create helper service"));

  if (auto configured = api.set_failure_actions(*service, helper_failure_actions()); !configured) {
    return fail(std::move(configured.error()).context("configure helper service recovery"));
  }
  // Already running (1056): something started it first; the wait below tells whether it runs.
  if (auto started = api.start_service(*service);
      !started && !has_code(started.error(), scm::CODE_SERVICE_ALREADY_RUNNING)) {
    return fail(std::move(started.error()).context("start helper service"));
  }
  return wait_for_service_running(api, *service);
}

Result<void> wait_for_service_running(ServiceManagerApi& api, const ServiceHandle& service) {
  const WaitDeadline deadline(api);
  for (;;) {
    auto state = query_service_state(api, service);
    if (!state) return fail(std::move(state.error()).context("query helper service after starting"));
    if (*state == ServiceState::Running) return {};
    if (*state == ServiceState::Stopped) return fail(Error("helper service stopped during startup"));
    if (deadline.passed()) {
      return fail(Error("timed out waiting for helper service to run from " + std::string(service_state_name(*state))));
    }
    api.sleep_for(SERVICE_POLL_INTERVAL);
  }
}

Result<void> uninstall_service(ServiceManagerApi& api) {
  auto manager = api.open_manager(scm::ACCESS_MANAGER_CONNECT);
  if (!manager) return fail(std::move(manager.error()).context("open Windows service manager"));
  return remove_existing_service(api, *manager);
}

Result<void> remove_existing_service(ServiceManagerApi& api, const ManagerHandle& manager) {
  {
    auto service = api.open_service(manager, helper_service_name(),
                                    scm::ACCESS_DELETE | scm::ACCESS_STOP | scm::ACCESS_QUERY_STATUS);
    if (!service) {
      if (has_code(service.error(), scm::CODE_SERVICE_DOES_NOT_EXIST)) return {};
      // Someone else deleted it already: only its disappearance is left to wait for.
      if (has_code(service.error(), scm::CODE_SERVICE_MARKED_FOR_DELETE)) {
        return wait_for_service_deletion(api, manager);
      }
      return fail(std::move(service.error()).context("open existing helper service"));
    }
    if (auto stopped = stop_service_and_wait(api, *service); !stopped) return stopped;
    if (auto deleted = api.delete_service(*service);
        !deleted && !has_code(deleted.error(), scm::CODE_SERVICE_DOES_NOT_EXIST) &&
        !has_code(deleted.error(), scm::CODE_SERVICE_MARKED_FOR_DELETE)) {
      return fail(std::move(deleted.error()).context("delete helper service"));
    }
  }
  // Our own handle is closed by now: the manager removes a deleted service
  // only once every handle to it is gone.
  return wait_for_service_deletion(api, manager);
}

Result<void> wait_for_service_deletion(ServiceManagerApi& api, const ManagerHandle& manager) {
  const WaitDeadline deadline(api);
  for (;;) {
    auto exists = helper_service_exists(api, manager);
    if (!exists) return fail(std::move(exists.error()).context("check helper service deletion"));
    if (!*exists) return {};
    if (deadline.passed()) return fail(Error("timed out waiting for helper service deletion"));
    api.sleep_for(SERVICE_POLL_INTERVAL);
  }
}

}  // namespace tessarn::service
