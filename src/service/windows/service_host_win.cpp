// The service side of the process entry: the dispatcher that the Service
// Control Manager connects to, the service main function it calls, and the
// control handler it calls on the dispatcher's thread.
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/text.hpp"
#include "base/unique_handle.hpp"
#include "service/service_host.hpp"
#include "service/windows/service_main.hpp"
#include "service/windows/service_manager.hpp"

namespace tessarn::service {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t));

// The dispatcher table and the handler registration want a mutable name.
wchar_t SERVICE_NAME[] = L"TessarnHelperService";
static_assert(std::u16string_view(u"TessarnHelperService") == HELPER_SERVICE_NAME);

struct EventSourceTraits {
  using Native = HANDLE;
  static Native invalid() noexcept { return nullptr; }
  static bool is_valid(Native h) noexcept { return h != nullptr; }
  static void close(Native h) noexcept { DeregisterEventSource(h); }
};

// Event IDs of the Application log entries; no message file is registered,
// so Event Viewer shows the report itself as the entry's text.
constexpr DWORD EVENT_SERVICE_FAILED = 1;
constexpr DWORD EVENT_CORE_NOT_RELEASED = 2;

DWORD WINAPI helper_control_handler(DWORD control, DWORD /*event_type*/, void* /*event_data*/, void* context) {
  return handle_service_control(control, *static_cast<const ServiceControlContext*>(context));
}

class Advapi32ServiceHost final : public ServiceHostApi {
 public:
  Result<void> register_control_handler(std::unique_ptr<ServiceControlContext> context) override {
    status_handle_ = RegisterServiceCtrlHandlerExW(SERVICE_NAME, helper_control_handler, context.get());
    if (status_handle_ == nullptr) return fail(Error::winapi(GetLastError()));
    // The manager may call the handler with this context until the process
    // ends, so it is never freed.
    ignore_result(context.release(), "owned by the manager's handler registration for the life of the process");
    return {};
  }

  Result<void> report_status(const ServiceStatusReport& report) override {
    SERVICE_STATUS status{};
    status.dwServiceType = report.service_type;
    status.dwCurrentState = report.current_state;
    status.dwControlsAccepted = report.controls_accepted;
    status.dwWin32ExitCode = report.win32_exit_code;
    status.dwServiceSpecificExitCode = report.service_specific_exit_code;
    status.dwCheckPoint = report.check_point;
    status.dwWaitHint = report.wait_hint_ms;
    if (!SetServiceStatus(status_handle_, &status)) return fail(Error::winapi(GetLastError()));
    return {};
  }

  void write_event(EventKind kind, const std::string& text) noexcept override {
    try {
      const UniqueHandle<EventSourceTraits> source(RegisterEventSourceW(nullptr, SERVICE_NAME));
      if (!source) return;
      // Event Viewer breaks lines at CR LF.
      std::string lines;
      for (char c : text) {
        if (c == '\n') lines += '\r';
        lines += c;
      }
      const std::u16string wide = utf8_to_utf16(lines);
      const wchar_t* strings[] = {reinterpret_cast<const wchar_t*>(wide.c_str())};
      const bool error = kind == EventKind::Error;
      ignore_result(ReportEventW(source.get(), error ? EVENTLOG_ERROR_TYPE : EVENTLOG_WARNING_TYPE, 0,
                                 error ? EVENT_SERVICE_FAILED : EVENT_CORE_NOT_RELEASED, nullptr, 1, 0, strings,
                                 nullptr),
                    "the event log is where failures go; there is nowhere further");
    } catch (...) {
      // Out of memory for the text: the exit code stays the trace.
    }
  }

 private:
  // Not a handle to close: it lives as long as the service.
  SERVICE_STATUS_HANDLE status_handle_ = nullptr;
};

void WINAPI helper_service_main(DWORD argc, wchar_t** argv) {
  // Start arguments are read and not used: the helper has no settings.
  std::vector<std::wstring> arguments;
  for (DWORD i = 0; argv != nullptr && i < argc; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : L"");

  Advapi32ServiceHost host;
  ignore_result(run_helper_service(host),
                "a service has nowhere to print; the exit code of its Stopped report is the one trace");
}

// Blocks the main thread while the service runs; returns once it reported Stopped.
Result<void> run_service_dispatcher() {
  const SERVICE_TABLE_ENTRYW table[] = {
      {SERVICE_NAME, helper_service_main},
      {nullptr, nullptr},
  };
  if (!StartServiceCtrlDispatcherW(table)) return fail(Error::winapi(GetLastError()));
  return {};
}

}  // namespace

// The service's own outcome went to the Service Control Manager; the
// process exits cleanly once the dispatcher returns.
Result<void> run_service() { return run_service_dispatcher(); }

}  // namespace tessarn::service
