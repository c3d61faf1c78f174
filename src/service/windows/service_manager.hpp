// The narrow Service Control Manager interface that the install and uninstall
// commands are built on. The advapi32 implementation is
// in service_manager_win.cpp; tests substitute a scripted fake. This header
// and the logic on top of it use no Windows header, so that logic builds and
// is tested on every platform.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/unique_handle.hpp"

namespace tessarn::service {

inline constexpr std::u16string_view HELPER_SERVICE_NAME = u"TessarnHelperService";

// The Win32 values this layer passes through, spelled out (under names that
// no Windows macro takes) so that the logic needs no Windows header.
namespace scm {
// OS codes
inline constexpr std::uint32_t CODE_NO_ERROR = 0;
inline constexpr std::uint32_t CODE_CALL_NOT_IMPLEMENTED = 120;
inline constexpr std::uint32_t CODE_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr std::uint32_t CODE_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr std::uint32_t CODE_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
inline constexpr std::uint32_t CODE_SERVICE_NOT_ACTIVE = 1062;
inline constexpr std::uint32_t CODE_SERVICE_MARKED_FOR_DELETE = 1072;
// Access rights
inline constexpr std::uint32_t ACCESS_MANAGER_CONNECT = 0x0001;
inline constexpr std::uint32_t ACCESS_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr std::uint32_t ACCESS_CHANGE_CONFIG = 0x0002;
inline constexpr std::uint32_t ACCESS_QUERY_STATUS = 0x0004;
inline constexpr std::uint32_t ACCESS_START = 0x0010;
inline constexpr std::uint32_t ACCESS_STOP = 0x0020;
inline constexpr std::uint32_t ACCESS_DELETE = 0x00010000;
// Registration and status
inline constexpr std::uint32_t TYPE_OWN_PROCESS = 0x10;
inline constexpr std::uint32_t START_AUTO = 2;
inline constexpr std::uint32_t ERROR_CONTROL_NORMAL = 1;
inline constexpr std::uint32_t ACTION_RESTART = 1;
inline constexpr std::uint32_t ACCEPT_STOP = 1;
// Controls
inline constexpr std::uint32_t CONTROL_STOP = 1;
inline constexpr std::uint32_t CONTROL_INTERROGATE = 4;
}  // namespace scm

// A service's current state as the manager reports it.
enum class ServiceState : std::uint32_t {
  Stopped = 1,
  StartPending = 2,
  StopPending = 3,
  Running = 4,
  ContinuePending = 5,
  PausePending = 6,
  Paused = 7,
};

// "Stopped", "StartPending", ... as messages name the states.
std::string_view service_state_name(ServiceState state);

// A state value from the manager; anything outside 1-7 is "invalid service
// status value" over "invalid unsigned integer for the target type: <value>".
[[nodiscard]] Result<ServiceState> service_state_from(std::uint32_t value);

// The OS code of a failed manager call ("IO error in winapi call" over the OS
// error); none for a refused argument or an invalid state.
std::optional<std::uint32_t> service_call_code(const Error& error);

// A NUL-terminated UTF-16 text for the manager, with no NUL inside: the
// manager would silently cut it short there.
class ServiceText {
 public:
  // Refuses a text holding a NUL with "<field> contains a nul byte".
  [[nodiscard]] static Result<ServiceText> from(std::u16string_view text, std::string_view field);

  const char16_t* c_str() const { return text_.c_str(); }
  std::u16string_view view() const { return text_; }

 private:
  explicit ServiceText(std::u16string text) : text_(std::move(text)) {}
  std::u16string text_;
};

class ServiceManagerApi;

enum class ScmHandleKind { Manager, Service };

// Manager and service handles go back to the API that opened them to be
// closed, so that a fake can see every close and its order.
template <ScmHandleKind Kind>
struct ScmHandleTraits {
  struct Native {
    ServiceManagerApi* api = nullptr;
    void* value = nullptr;
  };
  static Native invalid() noexcept { return {}; }
  static bool is_valid(Native handle) noexcept { return handle.api != nullptr && handle.value != nullptr; }
  static void close(Native handle) noexcept;
};
using ManagerHandle = UniqueHandle<ScmHandleTraits<ScmHandleKind::Manager>>;
using ServiceHandle = UniqueHandle<ScmHandleTraits<ScmHandleKind::Service>>;

// What CreateServiceW is given; the texts the manager stores are checked
// before the call. Load order group, tag, dependencies, account and password
// are always none.
struct ServiceRegistration {
  ServiceText name;
  ServiceText display_name;
  std::uint32_t access = 0;
  std::uint32_t service_type = 0;
  std::uint32_t start_type = 0;
  std::uint32_t error_control = 0;
  ServiceText command_line;
};

struct RecoveryAction {
  std::uint32_t type = 0;
  std::chrono::milliseconds delay{};
  bool operator==(const RecoveryAction&) const = default;
};

// The SERVICE_CONFIG_FAILURE_ACTIONS record; no reboot message, no command.
struct FailureActions {
  std::chrono::seconds reset_period{};
  std::vector<RecoveryAction> actions;
  bool operator==(const FailureActions&) const = default;
};

// One SC_ACTION, in the width and unit the manager reads.
struct FailureActionEntry {
  std::uint32_t type = 0;
  std::uint32_t delay_milliseconds = 0;
  bool operator==(const FailureActionEntry&) const = default;
};

// SERVICE_FAILURE_ACTIONSW as plain numbers, spelled without the Windows
// header so that every build tests what the manager is given: the reset period
// in seconds (dwResetPeriod), one entry per action (cActions is their count).
// The reboot message and the command are always none.
struct FailureActionsRecord {
  std::uint32_t reset_period_seconds = 0;
  std::vector<FailureActionEntry> actions;
  bool operator==(const FailureActionsRecord&) const = default;
};

// The record for `actions`, every duration in the manager's own unit; one too
// long for its field is cut to the field's largest value, not wrapped.
FailureActionsRecord failure_actions_record(const FailureActions& actions);

// Every failed call answers with Error::winapi(code), so that callers can
// test the code with service_call_code.
class ServiceManagerApi {
 public:
  virtual ~ServiceManagerApi() = default;

  // OpenSCManagerW on the local machine's active database.
  virtual Result<ManagerHandle> open_manager(std::uint32_t access) = 0;
  virtual Result<ServiceHandle> open_service(const ManagerHandle& manager, const ServiceText& name,
                                             std::uint32_t access) = 0;
  virtual Result<ServiceHandle> create_service(const ManagerHandle& manager,
                                               const ServiceRegistration& registration) = 0;
  virtual Result<void> set_failure_actions(const ServiceHandle& service, const FailureActions& actions) = 0;
  // StartServiceW with no arguments.
  virtual Result<void> start_service(const ServiceHandle& service) = 0;
  // The current state as reported (QueryServiceStatusEx), not yet checked.
  virtual Result<std::uint32_t> query_state(const ServiceHandle& service) = 0;
  // ControlService with SERVICE_CONTROL_STOP; the state it returns, not yet checked.
  virtual Result<std::uint32_t> send_stop(const ServiceHandle& service) = 0;
  virtual Result<void> delete_service(const ServiceHandle& service) = 0;
  // CloseServiceHandle; only the handle owners call it.
  virtual void close_handle(ScmHandleKind kind, void* handle) = 0;

  // The running executable's full path (GetModuleFileNameW); the error is
  // the OS error itself.
  virtual Result<std::u16string> executable_path() = 0;

  virtual std::chrono::steady_clock::time_point now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

template <ScmHandleKind Kind>
void ScmHandleTraits<Kind>::close(Native handle) noexcept {
  handle.api->close_handle(Kind, handle.value);
}

// The real manager of this build (Windows only).
ServiceManagerApi& system_service_manager();

}  // namespace tessarn::service
