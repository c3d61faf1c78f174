// The narrow process, file, pipe and job interface that Core supervision is
// built on. One implementation per OS (process_win.cpp; process_posix.cpp with
// the Core's start in spawn_posix.cpp); tests substitute fakes.
// Default-constructed handles own nothing, so a fake can hand them out freely.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>
#include <utility>

#include "base/error.hpp"
#include "base/unique_handle.hpp"

#ifndef _WIN32
#include <sys/types.h>
#endif

namespace tessarn::hub {

#ifdef _WIN32
// The verified Core file, open for reading with writers and deleters shut out.
struct FileHandle { UniqueFileHandle handle; };
// A second handle to a Core that is not in its job yet. Closing it ends the
// process and waits for its end: outside any job, nothing else ever would.
struct UnconfinedProcessTraits {
  using Native = HANDLE;
  static Native invalid() noexcept { return nullptr; }
  static bool is_valid(Native h) noexcept { return h != nullptr; }
  static void close(Native h) noexcept;
};
using UnconfinedProcess = UniqueHandle<UnconfinedProcessTraits>;
// The Core process. Until `confine_core` has put it in its job, `unconfined`
// answers for ending it, so that a Core dropped before confinement, by an
// error or an exception, is ended rather than left suspended outside any job.
struct ProcessHandle {
  UniqueKernelHandle handle;
  UnconfinedProcess unconfined;
};
struct ThreadHandle { UniqueKernelHandle handle; };
// A job object with the kill-on-close limit: closing it ends every process in it.
struct JobHandle { UniqueKernelHandle handle; };
struct PipeHandle { UniqueKernelHandle handle; };
#else
struct FileHandle { UniqueFd fd; };
// The Core's own process group, which stands in for a job object: closing it
// sends SIGKILL to the whole group and reaps the leader. The group is signalled
// only while its leader is still unreaped, so its number cannot have been reused.
struct ProcessGroupTraits {
  using Native = pid_t;
  static Native invalid() noexcept { return -1; }
  static bool is_valid(Native group) noexcept { return group > 0; }
  static void close(Native group) noexcept;
};
using JobHandle = UniqueHandle<ProcessGroupTraits>;
// A pidfd, so that a recycled PID can never be mistaken for the Core. Until
// `confine_core` takes it over, the handle also owns the Core's process group,
// so that a Core dropped before confinement, by an error or an exception, is
// still killed and reaped.
struct ProcessHandle {
  UniqueFd pidfd;
  pid_t pid = -1;
  JobHandle unconfined_group;
};
// POSIX has no separate handle for a process's first thread.
struct ThreadHandle {};
struct PipeHandle { UniqueFd fd; };
#endif

// What process creation hands back. On Windows the primary thread is created
// suspended: the Core's own code runs only once `confine_core` has put it in its job.
struct CreatedProcess {
  ProcessHandle process;
  ThreadHandle primary_thread;
  PipeHandle stderr_read;
};

class ProcessApi {
 public:
  virtual ~ProcessApi() = default;

  // Full path of the helper's own executable (GetModuleFileNameW, /proc/self/exe).
  virtual Result<std::filesystem::path> current_executable_path() = 0;
  // Opens a file for reading; on Windows sharing is limited to reading.
  virtual Result<FileHandle> open_for_reading(const std::filesystem::path& path) = 0;
  // Reads up to `buffer.size()` bytes; 0 means end of file.
  virtual Result<std::size_t> read_file(FileHandle& file, std::span<std::byte> buffer) = 0;

  // Creates the Core: `"<core>" <address>` in `directory`, the helper's
  // environment, standard input and output shared with the helper, standard
  // error on a new pipe, and no other handle or descriptor inherited. On
  // POSIX the very file that was verified is executed, in a new process group,
  // with a parent-death signal. An OS failure carries its code.
  virtual Result<CreatedProcess> create_core_process(const FileHandle& verified,
                                                     const std::filesystem::path& core,
                                                     const std::filesystem::path& directory,
                                                     std::string_view address) = 0;
  virtual std::uint32_t process_id(const ProcessHandle& process) = 0;
  // Starts a detached thread that runs `read_core_output` on the pipe.
  virtual Result<void> start_output_reader(PipeHandle pipe) = 0;
  // Puts the Core in a kill-on-close job (POSIX: takes ownership of its process
  // group) and only then lets its primary thread run. Fails with the OS code.
  virtual std::expected<JobHandle, std::uint32_t> confine_core(ProcessHandle& process,
                                                               ThreadHandle& primary_thread) = 0;
  // Asks the OS to end the process (and on POSIX its group) with exit code 1;
  // the result is not looked at.
  virtual void terminate(ProcessHandle& process) = 0;
  // Waits on the process itself (WaitForSingleObject, poll on the pidfd) for at
  // most `timeout`, returning as soon as it has exited; 0 tests without waiting.
  // Answers whether it has exited.
  virtual Result<bool> wait_for_exit(ProcessHandle& process, std::chrono::milliseconds timeout) = 0;
  // Reads up to `buffer.size()` bytes of the Core's standard error; 0 means end
  // of data (a broken pipe counts as end of data).
  virtual Result<std::size_t> read_pipe(PipeHandle& pipe, std::span<std::byte> buffer) = 0;

  virtual std::chrono::steady_clock::time_point now() = 0;
};

// The real OS layer of this build.
ProcessApi& system_process_api();

}  // namespace tessarn::hub
