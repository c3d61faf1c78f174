// The Win32 side of Core supervision: files, the Core process, its stderr
// pipe and its kill-on-close job.
#include <windows.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <limits>
#include <memory>
#include <string>
#include <thread>

#include "base/text.hpp"
#include "service/hub/core/core.hpp"
#include "service/hub/core/process.hpp"

namespace tessarn::hub {
namespace {

DWORD clamp_to_dword(std::size_t size) {
  return static_cast<DWORD>(std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
}

// A wait time for the Win32 waits: never negative, never INFINITE.
DWORD wait_milliseconds(std::chrono::milliseconds duration) {
  return static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(duration.count(), 0, INFINITE - 1));
}

// An initialised attribute list; deleted with its owner.
class AttributeList {
 public:
  static Result<AttributeList> with_capacity(DWORD count) {
    SIZE_T size = 0;
    // The sizing call always fails; only `size` matters.
    ignore_result(InitializeProcThreadAttributeList(nullptr, count, 0, &size), "sizing call");
    AttributeList list;
    list.storage_ = std::make_unique<unsigned char[]>(size);
    if (!InitializeProcThreadAttributeList(list.get(), count, 0, &size)) return fail(Error::last_os_error());
    list.initialised_ = true;
    return list;
  }

  AttributeList() = default;
  AttributeList(AttributeList&& other) noexcept
      : storage_(std::move(other.storage_)), initialised_(std::exchange(other.initialised_, false)) {}
  AttributeList& operator=(AttributeList&&) = delete;
  ~AttributeList() {
    if (initialised_) DeleteProcThreadAttributeList(get());
  }

  LPPROC_THREAD_ATTRIBUTE_LIST get() const {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.get());
  }

 private:
  std::unique_ptr<unsigned char[]> storage_;
  bool initialised_ = false;
};

// One of the helper's own standard handles as the Core will receive it.
//
// A handle list admits only inheritable handles, and a handle value that the
// Core does not inherit would dangle in it, free to alias whatever the Core
// opens later under that number. So a standard handle that is valid but not
// inheritable is passed as an inheritable duplicate of the same object (closed
// again once the Core exists), and one that is absent or stale (a service has
// none) is passed as null, never as a value the Core cannot own. The duplicate
// reaches no other process: every process this helper creates is created here,
// under the Core lock, with a handle list.
struct InheritedStdHandle {
  HANDLE value = nullptr;     // what goes into STARTUPINFO and the handle list
  UniqueKernelHandle copy;    // the inheritable duplicate, when one was made
};

InheritedStdHandle prepare_std_handle(DWORD which) {
  InheritedStdHandle result;
  const HANDLE own = GetStdHandle(which);
  DWORD flags = 0;
  if (own == nullptr || own == INVALID_HANDLE_VALUE || !GetHandleInformation(own, &flags)) return result;
  if ((flags & HANDLE_FLAG_INHERIT) != 0) {
    result.value = own;
    return result;
  }
  HANDLE copy = nullptr;
  if (DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
    result.copy.reset(copy);
    result.value = copy;
  }
  return result;
}

class Win32ProcessApi final : public ProcessApi {
 public:
  Result<std::filesystem::path> current_executable_path() override {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
      const DWORD capacity = clamp_to_dword(buffer.size());
      const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), capacity);
      if (length == 0) return fail(Error::last_os_error());
      // A path that filled the whole buffer may have been cut short.
      if (length < capacity) {
        buffer.resize(length);
        return std::filesystem::path(std::move(buffer));
      }
      buffer.resize(buffer.size() * 2);
    }
  }

  Result<FileHandle> open_for_reading(const std::filesystem::path& path) override {
    // Readers may share the file; writers and deleters are shut out while the handle is open.
    UniqueFileHandle file(
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return fail(Error::last_os_error());
    return FileHandle{std::move(file)};
  }

  Result<std::size_t> read_file(FileHandle& file, std::span<std::byte> buffer) override {
    DWORD read = 0;
    if (!ReadFile(file.handle.get(), buffer.data(), clamp_to_dword(buffer.size()), &read, nullptr)) {
      return fail(Error::last_os_error());
    }
    return read;
  }

  Result<CreatedProcess> create_core_process(const FileHandle& /*verified*/, const std::filesystem::path& core,
                                             const std::filesystem::path& directory,
                                             std::string_view address) override {
    // Neither end is inheritable at birth; only the write end becomes so, and
    // the handle list below still decides which process receives it.
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, nullptr, 0)) return fail(Error::last_os_error());
    UniqueKernelHandle stderr_read(read_end);
    UniqueKernelHandle stderr_write(write_end);
    if (!SetHandleInformation(stderr_write.get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) {
      return fail(Error::last_os_error());
    }

    InheritedStdHandle input = prepare_std_handle(STD_INPUT_HANDLE);
    InheritedStdHandle output = prepare_std_handle(STD_OUTPUT_HANDLE);

    // Exactly the Core's standard handles, each once: a duplicate entry is refused.
    std::array<HANDLE, 3> inherited{};
    std::size_t count = 0;
    for (HANDLE handle : {input.value, output.value, stderr_write.get()}) {
      if (handle == nullptr) continue;
      if (std::find(inherited.begin(), inherited.begin() + count, handle) != inherited.begin() + count) continue;
      inherited[count++] = handle;
    }

    auto attributes = AttributeList::with_capacity(1);
    if (!attributes) return fail(std::move(attributes.error()));
    if (!UpdateProcThreadAttribute(attributes->get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                   count * sizeof(HANDLE), nullptr, nullptr)) {
      return fail(Error::last_os_error());
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.value;
    startup.StartupInfo.hStdOutput = output.value;
    startup.StartupInfo.hStdError = stderr_write.get();
    startup.lpAttributeList = attributes->get();

    // The address is a fixed-form pipe name and needs no quoting.
    std::wstring command_line = L"\"" + core.native() + L"\" " + to_wide(address);
    PROCESS_INFORMATION info{};
    // Created suspended: none of the Core's code runs before it is in its job.
    const DWORD creation_flags = CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT;
    if (!CreateProcessW(core.c_str(), command_line.data(), nullptr, nullptr, TRUE, creation_flags, nullptr,
                        directory.c_str(), &startup.StartupInfo, &info)) {
      return fail(Error::last_os_error());
    }
    UniqueKernelHandle process(info.hProcess);
    ThreadHandle thread{UniqueKernelHandle(info.hThread)};
    HANDLE unconfined = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), process.get(), GetCurrentProcess(), &unconfined,
                         PROCESS_TERMINATE | SYNCHRONIZE, FALSE, 0)) {
      const DWORD code = GetLastError();
      // Without its guard, the process handle itself ends the Core on the way out.
      UnconfinedProcess doomed(process.release());
      return fail(Error::from_os(code));
    }
    CreatedProcess created{ProcessHandle{std::move(process), UnconfinedProcess(unconfined)}, std::move(thread),
                           PipeHandle{std::move(stderr_read)}};
    // The pipe must end when the Core and its descendants close their copies,
    // so the helper keeps none of the write end.
    stderr_write.reset();
    return created;
  }

  std::uint32_t process_id(const ProcessHandle& process) override { return GetProcessId(process.handle.get()); }

  Result<void> start_output_reader(PipeHandle pipe) override {
    try {
      std::thread([pipe = std::move(pipe), this]() mutable { read_core_output(std::move(pipe), *this); })
          .detach();
    } catch (const std::exception& error) {
      // The thread library reports C errno values, not Win32 codes: its own text is the cause.
      return fail(Error(error.what()).context("start the Core output reader"));
    }
    return {};
  }

  std::expected<JobHandle, std::uint32_t> confine_core(ProcessHandle& process,
                                                       ThreadHandle& primary_thread) override {
    // A Core that cannot be confined has not run yet; it is ended rather than
    // let loose outside any job, where it would outlive the helper.
    const auto refuse = [&process](DWORD code) {
      ignore_result(TerminateProcess(process.handle.get(), 1), "the caller reports the confinement failure");
      return std::unexpected(static_cast<std::uint32_t>(code));
    };
    UniqueKernelHandle job(CreateJobObjectW(nullptr, nullptr));
    if (!job) return refuse(GetLastError());
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits))) {
      return refuse(GetLastError());
    }
    if (!AssignProcessToJobObject(job.get(), process.handle.get())) return refuse(GetLastError());
    if (ResumeThread(primary_thread.handle.get()) == static_cast<DWORD>(-1)) {
      // Closing the job, now that the Core is in it, ends the Core as well.
      return std::unexpected(static_cast<std::uint32_t>(GetLastError()));
    }
    // From here on the job answers for the Core; its guard becomes a plain handle, closed at once.
    UniqueKernelHandle released_guard(process.unconfined.release());
    return JobHandle{std::move(job)};
  }

  void terminate(ProcessHandle& process) override {
    ignore_result(TerminateProcess(process.handle.get(), 1), "a process that already ended refuses it");
  }

  Result<bool> wait_for_exit(ProcessHandle& process, std::chrono::milliseconds timeout) override {
    switch (WaitForSingleObject(process.handle.get(), wait_milliseconds(timeout))) {
      case WAIT_OBJECT_0: {
        DWORD code = 0;
        if (!GetExitCodeProcess(process.handle.get(), &code)) return fail(Error::last_os_error());
        return true;
      }
      case WAIT_TIMEOUT:
        return false;
      default:
        return fail(Error::last_os_error());
    }
  }

  // Blocking reads on the reader's own thread: the pipe from CreatePipe is
  // synchronous, and this thread has nothing else to wait for.
  Result<std::size_t> read_pipe(PipeHandle& pipe, std::span<std::byte> buffer) override {
    if (buffer.empty()) return 0;
    for (;;) {
      DWORD read = 0;
      if (!ReadFile(pipe.handle.get(), buffer.data(), clamp_to_dword(buffer.size()), &read, nullptr)) {
        const DWORD code = GetLastError();
        if (code == ERROR_BROKEN_PIPE) return 0;
        return fail(Error::from_os(code));
      }
      // A zero-length write on the other end completes a read with nothing;
      // only a broken pipe means the data has ended.
      if (read != 0) return read;
    }
  }

  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
};

}  // namespace

void UnconfinedProcessTraits::close(HANDLE process) noexcept {
  ignore_result(TerminateProcess(process, 1), "a process that already ended refuses it");
  // Gone, image and all, by the time its owner is, as after a release.
  ignore_result(WaitForSingleObject(process, wait_milliseconds(CORE_EXIT_TIMEOUT)),
                "the process was asked to end; nothing more can be done for it here");
  CloseHandle(process);
}

ProcessApi& system_process_api() {
  // Never destroyed: detached output readers may still use it while the process exits.
  static Win32ProcessApi* const api = new Win32ProcessApi;
  return *api;
}

}  // namespace tessarn::hub
