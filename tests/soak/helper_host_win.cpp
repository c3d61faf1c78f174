// The Windows helper as installed: the service, started and stopped through
// the Service Control Manager. Its working set, handles and threads are read
// from outside, as a process monitor would; the Core processes are those of
// the Core file, and a Core is one the helper started itself.
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <thread>

#include "base/text.hpp"
#include "base/unique_handle.hpp"
#include "helper_host.hpp"

namespace tessarn::soak {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Information class and status value for NtQuerySystemInformation's extended handle list; the
// status means the buffer was too small.
constexpr ULONG SYSTEM_EXTENDED_HANDLE_INFORMATION = 64;
constexpr LONG STATUS_INFO_LENGTH_MISMATCH = static_cast<LONG>(0xC0000004);

// One entry of the system handle table; only process_id is read.
struct HandleEntry {
  PVOID object;
  ULONG_PTR process_id;
  ULONG_PTR handle;
  ULONG access;
  USHORT back_trace;
  USHORT type;
  ULONG attributes;
  ULONG reserved;
};
// Entry count, then the entries, declared with one element and read past it up to count.
struct HandleTable {
  ULONG_PTR count;
  ULONG_PTR reserved;
  HandleEntry entries[1];
};
using QuerySystemInformation = LONG(WINAPI*)(ULONG, PVOID, ULONG, PULONG);

// GetProcessHandleCount answers 0 for every process under wine; the system's
// handle table, which both know, tells the count.
std::optional<std::uint64_t> handle_count(DWORD pid) {
  // Looked up once from ntdll and kept; when the export is missing, every sample fails.
  static const auto query = reinterpret_cast<QuerySystemInformation>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return std::nullopt;
  // Starts at 1 MiB; on a size mismatch it grows to the larger of twice its size and the reported
  // need plus 64 KiB, since the table can grow between calls, and gives up after 8 tries.
  std::vector<unsigned char> buffer(1 << 20);
  for (int attempt = 0; attempt < 8; ++attempt) {
    ULONG needed = 0;
    const LONG status =
        query(SYSTEM_EXTENDED_HANDLE_INFORMATION, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (status == STATUS_INFO_LENGTH_MISMATCH) {
      buffer.resize(std::max<std::size_t>(buffer.size() * 2, needed + 65536));
      continue;
    }
    if (status < 0) return std::nullopt;
    const auto* table = reinterpret_cast<const HandleTable*>(buffer.data());
    std::uint64_t count = 0;
    // Counts the entries owned by the process across the whole system's handles.
    for (ULONG_PTR i = 0; i < table->count; ++i) count += table->entries[i].process_id == pid;
    return count;
  }
  return std::nullopt;
}

template <class Visit>
void each_process(Visit visit) {
  // Without a snapshot of the processes, visit is never called.
  const UniqueKernelHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot) return;
  PROCESSENTRY32W entry{};
  // dwSize must be set before Process32FirstW fills the entry.
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    visit(entry);
  }
}

// Names the usual states for error messages; any other shows its number.
std::string state_name(DWORD state) {
  switch (state) {
    case SERVICE_STOPPED:
      return "Stopped";
    case SERVICE_START_PENDING:
      return "Start pending";
    case SERVICE_STOP_PENDING:
      return "Stop pending";
    case SERVICE_RUNNING:
      return "Running";
    default:
      return "state " + std::to_string(state);
  }
}

class ServiceHelperHost final : public HelperHost {
 public:
  explicit ServiceHelperHost(const HostOptions& options) : name_(to_wide(options.service)) {}

  const char* handle_word() const override { return "handles"; }

  Result<void> start(bool& port_taken) override {
    port_taken = false;
    // Opens the manager and the service once and reuses them in later lives.
    if (auto opened = open(); !opened) return opened;
    auto status = query();
    if (!status) return fail(std::move(status.error()));
    // Only a Stopped service is started; one already starting or running is just waited for below.
    if (status->dwCurrentState == SERVICE_STOPPED && !StartServiceW(service_.get(), 0, nullptr)) {
      return fail(Error::last_os_error().context("start the helper service"));
    }
    const auto deadline = Clock::now() + 60s;
    // Polls every 20 ms for up to 60 s; a service that stops instead of running fails, and so does
    // any other state at the deadline.
    for (;;) {
      status = query();
      if (!status) return fail(std::move(status.error()));
      if (status->dwCurrentState == SERVICE_RUNNING) break;
      if (status->dwCurrentState == SERVICE_STOPPED) {
        // The service's only failure at start is a listener it cannot bind.
        port_taken = status->dwWin32ExitCode == 1;
        return fail(
            Error("the helper service stopped at start with exit code " + std::to_string(status->dwWin32ExitCode)));
      }
      if (Clock::now() >= deadline) {
        return fail(Error("the helper service is " + state_name(status->dwCurrentState) + " after 60 s"));
      }
      std::this_thread::sleep_for(20ms);
    }
    // The process id comes from the Running status; the handle's rights cover its memory counters
    // and waiting on it.
    pid_ = status->dwProcessId;
    process_.reset(OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ | SYNCHRONIZE, FALSE, pid_));
    if (!process_) return fail(Error::last_os_error().context("open the helper process"));
    return {};
  }

  // A zero wait times out only while the process has not ended; with no handle, as after stop, the
  // helper counts as not running.
  bool running() override { return process_ && WaitForSingleObject(process_.get(), 0) == WAIT_TIMEOUT; }

  Result<void> stop(std::chrono::seconds timeout) override {
    SERVICE_STATUS sent{};
    if (!ControlService(service_.get(), SERVICE_CONTROL_STOP, &sent)) {
      return fail(Error::last_os_error().context("send the stop control"));
    }
    const auto deadline = Clock::now() + timeout;
    for (;;) {
      auto status = query();
      if (!status) return fail(std::move(status.error()));
      if (status->dwCurrentState == SERVICE_STOPPED) {
        // Stopped counts as clean only with both the Win32 and the service-specific exit codes at
        // 0.
        if (status->dwWin32ExitCode != 0 || status->dwServiceSpecificExitCode != 0) {
          return fail(Error("the helper service stopped with exit code " + std::to_string(status->dwWin32ExitCode)));
        }
        break;
      }
      if (Clock::now() >= deadline) {
        return fail(Error("the helper service is " + state_name(status->dwCurrentState) + " " +
                          std::to_string(timeout.count()) + " s after the stop control"));
      }
      std::this_thread::sleep_for(5ms);
    }
    // Stopped is its last word; the process ends right after it.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    const DWORD waited =
        WaitForSingleObject(process_.get(), static_cast<DWORD>(std::max<long long>(left.count(), 1000)));
    // Dropped either way, so pid() then answers 0 and sample() nothing until the next start.
    process_.reset();
    if (waited != WAIT_OBJECT_0) return fail(Error("the helper process outlived its Stopped report"));
    return {};
  }

  std::uint32_t pid() const override { return process_ ? pid_ : 0; }

  std::optional<ResourceSample> sample() override {
    if (!process_) return std::nullopt;
    PROCESS_MEMORY_COUNTERS memory{};
    memory.cb = sizeof memory;
    if (!GetProcessMemoryInfo(process_.get(), &memory, sizeof memory)) return std::nullopt;
    // Memory and handle readings must both succeed; the thread count is the snapshot's for this
    // process id, or 0 when the process is not listed.
    const auto handles = handle_count(pid_);
    if (!handles) return std::nullopt;
    std::uint64_t threads = 0;
    each_process([&](const PROCESSENTRY32W& entry) {
      if (entry.th32ProcessID == pid_) threads = entry.cntThreads;
    });
    return ResourceSample{memory.WorkingSetSize, *handles, threads};
  }

  CoreCensus census(std::uint32_t helper_pid) const override {
    CoreCensus census;
    each_process([&](const PROCESSENTRY32W& entry) {
      // Matched by executable name without regard to case; only a child of the given helper is a
      // Core, and with helper_pid 0 none is.
      if (lstrcmpiW(entry.szExeFile, L"TessarnCore.exe") != 0) return;
      (entry.th32ParentProcessID == helper_pid && helper_pid != 0 ? census.cores : census.others)
          .push_back(entry.th32ProcessID);
    });
    return census;
  }

 private:
  Result<void> open() {
    if (service_) return {};
    manager_.reset(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager_) return fail(Error::last_os_error().context("open the Service Control Manager"));
    // Rights only for status, start and stop, the calls this host makes.
    service_.reset(OpenServiceW(manager_.get(), name_.c_str(), SERVICE_QUERY_STATUS | SERVICE_START | SERVICE_STOP));
    if (!service_) return fail(Error::last_os_error().context("open the helper service"));
    return {};
  }

  Result<SERVICE_STATUS_PROCESS> query() {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(service_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status,
                              &needed)) {
      return fail(Error::last_os_error().context("query the helper service"));
    }
    return status;
  }

  std::wstring name_;
  UniqueServiceHandle manager_;
  UniqueServiceHandle service_;
  // The current life's process, opened once the service runs and released by stop.
  UniqueKernelHandle process_;
  DWORD pid_ = 0;
};

}  // namespace

std::unique_ptr<HelperHost> make_helper_host(const HostOptions& options) {
  return std::make_unique<ServiceHelperHost>(options);
}

}  // namespace tessarn::soak
