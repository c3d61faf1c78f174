// The service side of the process entry: the dispatcher that the Service
// Control Manager connects to, and the service main function it calls.
#include <windows.h>

#include "base/error.hpp"
#include "service/service_host.hpp"

namespace tessarn::service {
namespace {

// The dispatcher table wants a mutable name.
wchar_t SERVICE_NAME[] = L"TessarnHelperService";

DWORD WINAPI helper_control_handler(DWORD control, DWORD /*event_type*/, void* /*event_data*/,
                                    void* /*context*/) {
  return control == SERVICE_CONTROL_INTERROGATE ? NO_ERROR : ERROR_CALL_NOT_IMPLEMENTED;
}

// The full service host (status sequence, runtime, API server) lands later;
// until then the service tells the Service Control Manager at once that it
// stopped with a failure, so a started service never hangs in Start pending.
void WINAPI helper_service_main(DWORD /*argc*/, wchar_t** /*argv*/) {
  const SERVICE_STATUS_HANDLE status_handle =
      RegisterServiceCtrlHandlerExW(SERVICE_NAME, helper_control_handler, nullptr);
  if (status_handle == nullptr) return;
  SERVICE_STATUS status{};
  status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  status.dwCurrentState = SERVICE_STOPPED;
  status.dwWin32ExitCode = 1;
  ignore_result(SetServiceStatus(status_handle, &status), "nothing is left to tell the failure to");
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
