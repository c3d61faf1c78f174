// Test-only: tells what wine's sc does not show about a service, one
// "name=value" line each, for the end-to-end test to compare.
//
//   service_probe query <service>          configuration, recovery actions and status
//   service_probe stop <service>           sends the stop control, waits until Stopped,
//                                          and tells how long that took
//
// A service that cannot be opened gives "open_error=<code>" and status 2.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "base/unique_handle.hpp"

namespace {

using tessarn::UniqueServiceHandle;

// Each line is "name=value" on stdout, the form the end-to-end test compares; states, codes and
// counts come out as their plain numbers.
void print(const char* name, const std::string& value) { std::printf("%s=%s\n", name, value.c_str()); }
void print(const char* name, unsigned long value) { std::printf("%s=%lu\n", name, value); }
// A null string field prints as "(null)", so an absent account or reboot message still gives a
// line of its own.
std::string text(const wchar_t* wide) { return wide == nullptr ? std::string("(null)") : tessarn::from_wide(wide); }

// Prints the last Win32 error under "<step>_error" and returns 2, so a service that cannot be
// opened gives "open_error=<code>".
int fail_with(const char* step) {
  std::printf("%s_error=%lu\n", step, GetLastError());
  return 2;
}

// Query buffers of the size the call asks for.
template <class Query>
std::vector<unsigned char> query_buffer(Query query) {
  DWORD needed = 0;
  // This first call passes no buffer only to learn the size in `needed`; its own failure is
  // expected and ignored.
  query(nullptr, 0, &needed);
  // At least one byte, so data() is a real pointer even when the call reports nothing needed.
  std::vector<unsigned char> buffer(needed == 0 ? 1 : needed);
  // An empty vector means the sized call failed, which the callers take as the failure signal.
  if (!query(buffer.data(), needed, &needed)) return {};
  return buffer;
}

int print_status(SC_HANDLE service) {
  SERVICE_STATUS_PROCESS status{};
  DWORD needed = 0;
  if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                            &needed)) {
    return fail_with("status");
  }
  print("state", status.dwCurrentState);
  print("controls_accepted", status.dwControlsAccepted);
  print("win32_exit_code", status.dwWin32ExitCode);
  print("service_specific_exit_code", status.dwServiceSpecificExitCode);
  return 0;
}

// Prints configuration, then recovery actions, then status; a failed configuration query ends with
// status 2, while a failed recovery query only adds a failure_actions_error line.
int query(SC_HANDLE service) {
  const auto config = query_buffer([&](unsigned char* buffer, DWORD size, DWORD* needed) {
    return QueryServiceConfigW(service, reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer), size, needed);
  });
  if (config.empty()) return fail_with("config");
  const auto* c = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(config.data());
  print("type", c->dwServiceType);
  print("start_type", c->dwStartType);
  print("error_control", c->dwErrorControl);
  print("binary_path", text(c->lpBinaryPathName));
  print("account", text(c->lpServiceStartName));
  print("display_name", text(c->lpDisplayName));

  const auto failure = query_buffer([&](unsigned char* buffer, DWORD size, DWORD* needed) {
    return QueryServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, buffer, size, needed);
  });
  // Wine 8 keeps no recovery actions and answers this level with 124.
  if (failure.empty()) {
    print("failure_actions_error", GetLastError());
    // Status is still printed, so the test sees both the recovery error and the state.
    return print_status(service);
  }
  const auto* f = reinterpret_cast<const SERVICE_FAILURE_ACTIONSW*>(failure.data());
  print("reset_period", f->dwResetPeriod);
  print("reboot_message", text(f->lpRebootMsg));
  print("command", text(f->lpCommand));
  std::string actions;
  for (DWORD i = 0; i < f->cActions; ++i) {
    if (i > 0) actions += ",";
    // Each action is written as "<type>/<delay>", with the type's number and the delay in
    // milliseconds, and the actions are joined by commas.
    actions += std::to_string(f->lpsaActions[i].Type) + "/" + std::to_string(f->lpsaActions[i].Delay);
  }
  print("actions", actions);
  return print_status(service);
}

int stop(SC_HANDLE service) {
  // The clock starts before the control is sent, so stopped_after_ms includes the ControlService
  // call itself.
  const auto start = std::chrono::steady_clock::now();
  SERVICE_STATUS sent{};
  if (!ControlService(service, SERVICE_CONTROL_STOP, &sent)) return fail_with("stop");
  for (;;) {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                              &needed)) {
      return fail_with("status");
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (status.dwCurrentState == SERVICE_STOPPED) {
      print("stopped_after_ms",
            static_cast<unsigned long>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
      return print_status(service);
    }
    // Polls every 5 ms and gives up after 30 s that are not Stopped, with a still_running_error
    // line and status 2.
    if (elapsed > std::chrono::seconds(30)) return fail_with("still_running");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Exactly a mode and a service name; anything else prints usage and returns 64, apart from the 2
  // of a failed call.
  if (argc != 3 || (std::strcmp(argv[1], "query") != 0 && std::strcmp(argv[1], "stop") != 0)) {
    std::fputs("usage: service_probe query|stop <service>\n", stderr);
    return 64;
  }
  const UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return fail_with("manager");
  const std::wstring name = tessarn::to_wide(argv[2]);
  const UniqueServiceHandle service(
      OpenServiceW(manager.get(), name.c_str(), SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_STOP));
  if (!service) return fail_with("open");
  return std::strcmp(argv[1], "query") == 0 ? query(service.get()) : stop(service.get());
}
