// The Linux process layer: files, pipes, the Core's pidfd and its process
// group. Starting the Core is spawn_posix.cpp's.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <limits>
#include <system_error>
#include <thread>

#include "service/hub/core/core.hpp"
#include "service/hub/core/process.hpp"
#include "service/hub/core/spawn_posix.hpp"

namespace tessarn::hub {

namespace {

Error error_from_code(int code) { return Error::from_os(static_cast<std::uint32_t>(code)); }

class PosixProcessApi final : public ProcessApi {
 public:
  Result<std::filesystem::path> current_executable_path() override {
    std::error_code error;
    std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return fail(error_from_code(error.value()));
    return path;
  }

  Result<FileHandle> open_for_reading(const std::filesystem::path& path) override {
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return fail(Error::last_os_error());
    return FileHandle{std::move(fd)};
  }

  Result<std::size_t> read_file(FileHandle& file, std::span<std::byte> buffer) override {
    return read_retrying(file.fd.get(), buffer);
  }

  Result<CreatedProcess> create_core_process(const FileHandle& verified, const std::filesystem::path& core,
                                             const std::filesystem::path& directory,
                                             std::string_view address) override {
    return spawn_core_process(verified, core, directory, address);
  }

  std::uint32_t process_id(const ProcessHandle& process) override {
    return static_cast<std::uint32_t>(process.pid);
  }

  Result<void> start_output_reader(PipeHandle pipe) override {
    try {
      std::thread([this, pipe = std::move(pipe)]() mutable { read_core_output(std::move(pipe), *this); }).detach();
    } catch (const std::system_error& error) {
      return fail(error_from_code(error.code().value()).context("start the Core output reader"));
    } catch (const std::exception& error) {
      return fail(Error(error.what()).context("start the Core output reader"));
    }
    return {};
  }

  std::expected<JobHandle, std::uint32_t> confine_core(ProcessHandle& process, ThreadHandle&) override {
    // The group exists since the child called setpgid; confining means
    // taking it over as the record's job.
    if (!process.unconfined_group.valid()) return std::unexpected(static_cast<std::uint32_t>(ESRCH));
    return std::move(process.unconfined_group);
  }

  void terminate(ProcessHandle& process) override {
    if (!process.pidfd) return;
    // The leader through its pidfd, should it have left its group, then the
    // group. Its number is still ours: the leader is not reaped before the
    // group's owner lets go of it.
    // The system call directly: this C library's <sys/pidfd.h> lacks C linkage.
    ignore_result(syscall(SYS_pidfd_send_signal, process.pidfd.get(), SIGKILL, nullptr, 0),
                  "a Core that has ended refuses it");
    ignore_result(kill(-process.pid, SIGKILL), "the group may be empty already");
  }

  Result<bool> wait_for_exit(ProcessHandle& process, std::chrono::milliseconds timeout) override {
    // A pidfd turns readable when its process exits, so the wait ends right then.
    pollfd exit_event{process.pidfd.get(), POLLIN, 0};
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const auto wait = std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, std::numeric_limits<int>::max());
      if (poll(&exit_event, 1, static_cast<int>(wait)) >= 0) break;
      if (errno != EINTR) return fail(Error::last_os_error());
    }
    siginfo_t info{};
    // WNOWAIT: the exit is observed, not reaped; reaping is the group owner's.
    while (waitid(P_PIDFD, static_cast<id_t>(process.pidfd.get()), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno != EINTR) return fail(Error::last_os_error());
    }
    return info.si_pid != 0;
  }

  Result<std::size_t> read_pipe(PipeHandle& pipe, std::span<std::byte> buffer) override {
    return read_retrying(pipe.fd.get(), buffer);
  }

  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }

 private:
  static Result<std::size_t> read_retrying(int fd, std::span<std::byte> buffer) {
    for (;;) {
      const ssize_t count = read(fd, buffer.data(), buffer.size());
      if (count >= 0) return static_cast<std::size_t>(count);
      if (errno != EINTR) return fail(Error::last_os_error());
    }
  }
};

}  // namespace

ProcessApi& system_process_api() {
  // Never destroyed: detached output readers use it until the process ends.
  static ProcessApi* api = new PosixProcessApi;
  return *api;
}

}  // namespace tessarn::hub
