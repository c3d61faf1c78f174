// The Service Control Manager through advapi32.
#include <windows.h>

#include <algorithm>
#include <limits>
#include <thread>
#include <vector>

#include "service/windows/service_manager_win.hpp"

namespace tessarn::service {

// The static_asserts tie the scm constants and ServiceState values used by the platform-free layer
// to their windows.h values, so a mismatch stops the build rather than passing a wrong code,
// access mask or state to the manager.
static_assert(scm::CODE_NO_ERROR == NO_ERROR);
static_assert(scm::CODE_CALL_NOT_IMPLEMENTED == ERROR_CALL_NOT_IMPLEMENTED);
static_assert(scm::CODE_SERVICE_ALREADY_RUNNING == ERROR_SERVICE_ALREADY_RUNNING);
static_assert(scm::CODE_SERVICE_DOES_NOT_EXIST == ERROR_SERVICE_DOES_NOT_EXIST);
static_assert(scm::CODE_SERVICE_CANNOT_ACCEPT_CTRL == ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
static_assert(scm::CODE_SERVICE_NOT_ACTIVE == ERROR_SERVICE_NOT_ACTIVE);
static_assert(scm::CODE_SERVICE_MARKED_FOR_DELETE == ERROR_SERVICE_MARKED_FOR_DELETE);
static_assert(scm::ACCESS_MANAGER_CONNECT == SC_MANAGER_CONNECT);
static_assert(scm::ACCESS_MANAGER_CREATE_SERVICE == SC_MANAGER_CREATE_SERVICE);
static_assert(scm::ACCESS_CHANGE_CONFIG == SERVICE_CHANGE_CONFIG);
static_assert(scm::ACCESS_QUERY_STATUS == SERVICE_QUERY_STATUS);
static_assert(scm::ACCESS_START == SERVICE_START);
static_assert(scm::ACCESS_STOP == SERVICE_STOP);
static_assert(scm::ACCESS_DELETE == DELETE);
static_assert(scm::TYPE_OWN_PROCESS == SERVICE_WIN32_OWN_PROCESS);
static_assert(scm::START_AUTO == SERVICE_AUTO_START);
static_assert(scm::ERROR_CONTROL_NORMAL == SERVICE_ERROR_NORMAL);
static_assert(scm::ACTION_RESTART == SC_ACTION_RESTART);
static_assert(scm::ACCEPT_STOP == SERVICE_ACCEPT_STOP);
static_assert(scm::CONTROL_STOP == SERVICE_CONTROL_STOP);
static_assert(scm::CONTROL_INTERROGATE == SERVICE_CONTROL_INTERROGATE);
static_assert(static_cast<DWORD>(ServiceState::Stopped) == SERVICE_STOPPED);
static_assert(static_cast<DWORD>(ServiceState::Paused) == SERVICE_PAUSED);

namespace {

// The manager takes UTF-16 as wchar_t, which is UTF-16 on Windows.
static_assert(sizeof(wchar_t) == sizeof(char16_t));
// No conversion happens: the char16_t buffer is reinterpreted in place, so the pointer stays valid
// only while text is alive and unchanged.
const wchar_t* wide(const ServiceText& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }

// Must run straight after the failing call, before any other API call can overwrite the thread's
// last error; the tests show Error::winapi wraps the code under "IO error in winapi call".
Error last_call_error() { return Error::winapi(GetLastError()); }

// Each manager method makes one advapi32 call and turns a false or null result into a winapi
// Error, keeping its code for callers to compare with the scm constants; now and sleep_for go
// through the same interface.
class Advapi32ServiceManager final : public ServiceManagerApi {
 public:
  Result<ManagerHandle> open_manager(std::uint32_t access) override {
    const SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, access);
    if (manager == nullptr) return fail(last_call_error());
    // The handle carries this object with the raw SC_HANDLE; close_handle below closes manager and
    // service handles alike with CloseServiceHandle, which is why it ignores kind.
    return ManagerHandle({this, manager});
  }

  Result<ServiceHandle> open_service(const ManagerHandle& manager, const ServiceText& name,
                                     std::uint32_t access) override {
    // A name that is not installed fails with ERROR_SERVICE_DOES_NOT_EXIST, which reaches the
    // caller as the error's code.
    const SC_HANDLE service = OpenServiceW(native(manager), wide(name), access);
    if (service == nullptr) return fail(last_call_error());
    return ServiceHandle({this, service});
  }

  Result<ServiceHandle> create_service(const ManagerHandle& manager, const ServiceRegistration& registration) override {
    // No load order group, tag, dependencies, account or password: the
    // manager runs the service as LocalSystem.
    const SC_HANDLE service =
        CreateServiceW(native(manager), wide(registration.name), wide(registration.display_name), registration.access,
                       registration.service_type, registration.start_type, registration.error_control,
                       wide(registration.command_line), nullptr, nullptr, nullptr, nullptr, nullptr);
    if (service == nullptr) return fail(last_call_error());
    return ServiceHandle({this, service});
  }

  // record.lpsaActions points into entries, so both must stay alive until ChangeServiceConfig2W
  // returns; as locals of this method they do.
  Result<void> set_failure_actions(const ServiceHandle& service, const FailureActions& actions) override {
    std::vector<SC_ACTION> entries;
    SERVICE_FAILURE_ACTIONSW record = native_failure_actions(failure_actions_record(actions), entries);
    if (!ChangeServiceConfig2W(native(service), SERVICE_CONFIG_FAILURE_ACTIONS, &record)) {
      return fail(last_call_error());
    }
    return {};
  }

  Result<void> start_service(const ServiceHandle& service) override {
    // The service's main gets no extra arguments; an already running service comes back as an
    // error with ERROR_SERVICE_ALREADY_RUNNING.
    if (!StartServiceW(native(service), 0, nullptr)) return fail(last_call_error());
    return {};
  }

  Result<std::uint32_t> query_state(const ServiceHandle& service) override {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(native(service), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed)) {
      return fail(last_call_error());
    }
    return status.dwCurrentState;
  }

  // The returned state is the one reported when the stop request was taken, typically still
  // pending, not a final Stopped.
  Result<std::uint32_t> send_stop(const ServiceHandle& service) override {
    SERVICE_STATUS status{};
    if (!ControlService(native(service), SERVICE_CONTROL_STOP, &status)) return fail(last_call_error());
    return status.dwCurrentState;
  }

  Result<void> delete_service(const ServiceHandle& service) override {
    // DeleteService only marks the service for deletion; it is removed once every open handle to
    // it is closed.
    if (!DeleteService(native(service))) return fail(last_call_error());
    return {};
  }

  void close_handle(ScmHandleKind /*kind*/, void* handle) override {
    CloseServiceHandle(static_cast<SC_HANDLE>(handle));
  }

  // Starts at MAX_PATH (260) units and doubles while the result fills the buffer: a 300-unit path
  // fails at 260, then fits in 520 and is trimmed to 300.
  Result<std::u16string> executable_path() override {
    std::u16string buffer(MAX_PATH, u'\0');
    for (;;) {
      // Clamps to DWORD so a huge buffer size cannot wrap when passed as the capacity.
      const auto capacity = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), std::numeric_limits<DWORD>::max()));
      const DWORD length = GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(buffer.data()), capacity);
      if (length == 0) return fail(Error::last_os_error());
      // A path that filled the whole buffer may have been cut short.
      if (length < capacity) {
        buffer.resize(length);
        return buffer;
      }
      buffer.resize(buffer.size() * 2);
    }
  }

  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }

  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }

 private:
  template <class Handle>
  static SC_HANDLE native(const Handle& handle) {
    // The handle's value holds the SC_HANDLE as an untyped pointer.
    return static_cast<SC_HANDLE>(handle.get().value);
  }
};

}  // namespace

// Copies each entry's type and delay into an SC_ACTION in order; three actions give cActions 3,
// none give 0 and a null lpsaActions.
SERVICE_FAILURE_ACTIONSW native_failure_actions(const FailureActionsRecord& record, std::vector<SC_ACTION>& entries) {
  entries.clear();
  entries.reserve(record.actions.size());
  for (const FailureActionEntry& action : record.actions) {
    entries.push_back({static_cast<SC_ACTION_TYPE>(action.type), action.delay_milliseconds});
  }
  SERVICE_FAILURE_ACTIONSW native{};
  // After this many seconds without a failure the manager resets its failure count.
  native.dwResetPeriod = record.reset_period_seconds;
  native.lpRebootMsg = nullptr;
  native.lpCommand = nullptr;
  native.cActions = static_cast<DWORD>(entries.size());
  native.lpsaActions = entries.empty() ? nullptr : entries.data();
  return native;
}

ServiceManagerApi& system_service_manager() {
  // One instance per process, built on the first call; C++ makes that first construction
  // thread-safe.
  static Advapi32ServiceManager manager;
  return manager;
}

}  // namespace tessarn::service
