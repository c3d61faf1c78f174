// The start of a Core on Linux. The Core is started with clone(CLONE_VM |
// CLONE_VFORK) from one long-lived spawner thread, runs the very file that was
// hashed (execveat on the verified descriptor), leads a process group of its
// own that stands in for a job object, and dies with the helper through the
// parent-death signal.
//
// Built with ThreadSanitizer, the child is forked instead: a child that shares
// the helper's memory would run the sanitizer's runtime on the helper's own
// state (its signal table above all), which the sanitizer cannot follow. The
// forked child takes the same steps and reports a failure on a pipe.
#include "service/hub/core/spawn_posix.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "service/hub/core/descriptor_limit.hpp"

#if defined(__SANITIZE_THREAD__)
#define TESSARN_FORK_CORE 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TESSARN_FORK_CORE 1
#endif
#endif

namespace tessarn::hub {

namespace {

Error error_from_code(int code) { return Error::from_os(static_cast<std::uint32_t>(code)); }

void wait_for_child(pid_t pid) {
  while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Everything the child needs, prepared by the parent: between clone and exec
// the child shares the parent's memory and may not allocate or take locks.
struct ChildSetup {
  int verified_fd;
  int stderr_write;
  const char* directory;
  char* const* argv;
  char* const* envp;
  pid_t parent;
  int max_fd;     // for the close loop, should close_range be missing
  // The descriptor limit the Core starts with: the helper's own before it
  // raised it. Unset when the helper left its limit alone.
  std::optional<rlimit> core_files = std::nullopt;
  int error = 0;  // written by the child when a step before exec fails
  // A forked child's copy of `error` is its own: it writes the code here as
  // well. Close-on-exec, so that the parent reads end of data once exec succeeded.
  int error_pipe = -1;
};

// Runs on its own stack in the parent's address space until execveat; it only
// makes system calls. It is left uninstrumented since it never returns and
// would leave its stack frames poisoned in the shared shadow memory.
#define TESSARN_CHILD_CODE __attribute__((no_sanitize("address")))

[[noreturn]] TESSARN_CHILD_CODE void child_failed(ChildSetup* setup, int code) {
  setup->error = code;
  if (setup->error_pipe >= 0) {
    ignore_result(write(setup->error_pipe, &code, sizeof code), "nothing else is left to tell the parent");
  }
  _exit(127);
}

// Closes every descriptor from `first` up but `kept` (none when negative).
TESSARN_CHILD_CODE void close_descriptors_from(int first, int kept, int max_fd) {
  const auto close_between = [max_fd](unsigned low, unsigned high) TESSARN_CHILD_CODE {
    if (close_range(low, high, 0) == 0) return;
    for (unsigned fd = low; fd <= high && fd < static_cast<unsigned>(max_fd); ++fd) close(static_cast<int>(fd));
  };
  if (kept < first) {
    close_between(first, ~0U);
    return;
  }
  if (kept > first) close_between(first, kept - 1);
  close_between(kept + 1, ~0U);
}

TESSARN_CHILD_CODE int core_child(void* argument) {
  auto* setup = static_cast<ChildSetup*>(argument);
  const auto fail_with = [setup](int code) TESSARN_CHILD_CODE { child_failed(setup, code); };

  // The error pipe moves above 3, where the descriptors moved below cannot take its place.
  if (setup->error_pipe >= 0) {
    const int moved = fcntl(setup->error_pipe, F_DUPFD_CLOEXEC, 4);
    if (moved < 0) fail_with(errno);
    setup->error_pipe = moved;
  }

  // The Core leads a group of its own, which is what the helper ends.
  if (setpgid(0, 0) != 0) fail_with(errno);
  // The Core dies with the spawner thread, which lives as long as the helper.
  if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail_with(errno);
  // The helper may have died before the signal was armed.
  if (getppid() != setup->parent) fail_with(ESRCH);

  // Handlers are reset before the mask is cleared, so that no helper handler
  // can run here in the shared address space. Ignored signals (the helper
  // ignores SIGPIPE) would stay ignored across exec; default them all.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    // The C library refuses its own reserved signals; exec resets those.
    sigaction(signal, &default_action, nullptr);
  }
  sigset_t empty;
  sigemptyset(&empty);
  if (sigprocmask(SIG_SETMASK, &empty, nullptr) != 0) fail_with(errno);

  // The verified file moves to descriptor 3 and stays close-on-exec: exec
  // still loads it, and the Core does not inherit it.
  int exec_fd = fcntl(setup->verified_fd, F_DUPFD_CLOEXEC, 3);
  if (exec_fd < 0) fail_with(errno);
  if (setup->stderr_write == STDERR_FILENO) {
    if (fcntl(STDERR_FILENO, F_SETFD, 0) != 0) fail_with(errno);
  } else if (dup2(setup->stderr_write, STDERR_FILENO) < 0) {
    fail_with(errno);
  }
  if (exec_fd != 3) {
    if (dup3(exec_fd, 3, O_CLOEXEC) < 0) fail_with(errno);
    exec_fd = 3;
  }
  // Standard input and output stay the helper's; nothing else reaches the Core.
  close_descriptors_from(4, setup->error_pipe, setup->max_fd);

  if (setup->core_files && setrlimit(RLIMIT_NOFILE, &*setup->core_files) != 0) fail_with(errno);
  if (chdir(setup->directory) != 0) fail_with(errno);
  execveat(exec_fd, "", setup->argv, setup->envp, AT_EMPTY_PATH);
  child_failed(setup, errno);
}

#undef TESSARN_CHILD_CODE

constexpr std::size_t CHILD_STACK_SIZE = 256 * 1024;

// The one thread that creates Cores. The parent-death signal fires when the
// creating thread ends, not the process, so Cores are never created from a
// pool thread that might be retired; this thread lives until the process ends.
class Spawner {
 public:
  static Spawner& instance() {
    // Never destroyed: the detached thread uses it until the process ends.
    static Spawner* spawner = new Spawner;
    return *spawner;
  }

  using Task = std::function<Result<CreatedProcess>(void* stack_top)>;

  // Runs `task` on the spawner thread and waits for its result; an exception
  // it throws is thrown here.
  Result<CreatedProcess> run(const Task& task) {
    Request request(task);
    std::unique_lock lock(mutex_);
    if (auto started = start_locked(); !started) return fail(std::move(started.error()));
    queue_.push_back(&request);
    wake_.notify_one();
    done_.wait(lock, [&request] { return request.done; });
    if (request.failure) std::rethrow_exception(request.failure);
    return std::move(*request.result);
  }

 private:
  // One caller's task and its outcome, on the caller's stack; the spawner
  // fills in the outcome under the lock, and the caller reads it once `done`.
  struct Request {
    explicit Request(const Task& task) : task(&task) {}
    const Task* task;
    std::optional<Result<CreatedProcess>> result;
    std::exception_ptr failure;
    bool done = false;
  };

  Result<void> start_locked() {
    if (started_) return {};
    if (stack_ == nullptr) {
      // A guard page below the stack turns an overflow into a fault.
      void* memory = mmap(nullptr, CHILD_STACK_SIZE + page_size(), PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
      if (memory == MAP_FAILED) return fail(Error::last_os_error());
      if (mprotect(memory, page_size(), PROT_NONE) != 0) {
        const int code = errno;
        munmap(memory, CHILD_STACK_SIZE + page_size());
        return fail(error_from_code(code));
      }
      stack_ = memory;
      stack_top_ = static_cast<char*>(memory) + CHILD_STACK_SIZE + page_size();
    }
    try {
      std::thread([this] { loop(); }).detach();
    } catch (const std::system_error& error) {
      return fail(error_from_code(error.code().value()));
    }
    started_ = true;
    return {};
  }

  static std::size_t page_size() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

  [[noreturn]] void loop() {
    // No signal handler ever runs here, so none can run in a child that
    // shares this thread's memory before it has reset its handlers.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    for (;;) {
      Request* request = nullptr;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        request = queue_.front();
        queue_.pop_front();
      }
      std::optional<Result<CreatedProcess>> result;
      std::exception_ptr failure;
      try {
        result.emplace((*request->task)(stack_top_));
      } catch (...) {
        failure = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        request->result = std::move(result);
        request->failure = std::move(failure);
        request->done = true;
      }
      // The request may be gone once the lock is released; only the condition is touched.
      done_.notify_all();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::deque<Request*> queue_;
  bool started_ = false;
  void* stack_ = nullptr;
  void* stack_top_ = nullptr;
};

// The Core's process as it starts: once `start_child` returns, the child has
// either called exec or failed and left its code in the setup.
struct Child {
  pid_t pid;
  UniqueFd pidfd;
};

#ifndef TESSARN_FORK_CORE
Result<Child> start_child(ChildSetup& setup, void* stack_top) {
  int pidfd = -1;
  // CLONE_VFORK: this thread resumes once the child has called exec or exited.
  const pid_t pid = clone(core_child, stack_top, CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &setup, &pidfd);
  if (pid < 0) return fail(Error::last_os_error());
  return Child{pid, UniqueFd(pidfd)};
}
#else
Result<Child> start_child(ChildSetup& setup, void* /*stack_top*/) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return fail(Error::last_os_error());
  UniqueFd status_read(ends[0]);
  UniqueFd status_write(ends[1]);
  setup.error_pipe = status_write.get();
  const pid_t pid = fork();
  if (pid < 0) return fail(Error::last_os_error());
  if (pid == 0) {
    core_child(&setup);
    _exit(127);
  }
  status_write.reset();
  // End of data once the child has called exec, as with CLONE_VFORK; a code
  // first if it failed.
  int code = 0;
  ssize_t got = 0;
  while ((got = read(status_read.get(), &code, sizeof code)) < 0 && errno == EINTR) {
  }
  if (got < 0) code = errno;
  if (got != 0) {
    if (got < 0) kill(pid, SIGKILL);
    setup.error = code != 0 ? code : EIO;
    return Child{pid, UniqueFd()};
  }
  // The child is ours and unreaped, so its number cannot have been reused.
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    const int failure = errno;
    kill(pid, SIGKILL);
    wait_for_child(pid);
    return fail(error_from_code(failure));
  }
  return Child{pid, std::move(pidfd)};
}
#endif

// Runs on the spawner thread.
Result<CreatedProcess> spawn_on_this_thread(void* stack_top, const FileHandle& verified,
                                            const std::filesystem::path& core, const std::filesystem::path& directory,
                                            std::string_view address) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return fail(Error::last_os_error());
  UniqueFd read_end(ends[0]);
  UniqueFd write_end(ends[1]);

  std::string program = core.native();
  std::string argument(address);
  std::array<char*, 3> argv{program.data(), argument.data(), nullptr};
  rlimit files{};
  const int max_fd = getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY
                         ? static_cast<int>(std::min<rlim_t>(files.rlim_cur, 1 << 20))
                         : 1 << 16;
  ChildSetup setup{verified.fd.get(), write_end.get(), directory.c_str(), argv.data(), environ, getpid(), max_fd};
  if (const auto before = descriptor_limit_before_raise(); before && *before < files.rlim_cur) {
    setup.core_files = rlimit{static_cast<rlim_t>(*before), files.rlim_max};
  }

  auto child = start_child(setup, stack_top);
  if (!child) return fail(std::move(child.error()));
  const pid_t pid = child->pid;
  UniqueFd process_fd = std::move(child->pidfd);
  if (setup.error != 0) {
    wait_for_child(pid);
    return fail(error_from_code(setup.error));
  }
  // The child set its group already; this only settles the race for anyone
  // who might look before it ran. After exec the call fails with EACCES.
  if (setpgid(pid, pid) != 0 && errno != EACCES && errno != ESRCH) {
    const int code = errno;
    kill(pid, SIGKILL);
    wait_for_child(pid);
    return fail(error_from_code(code));
  }
  // The pipe reports end of data once the Core and its descendants close it.
  write_end.reset();

  CreatedProcess created;
  created.process.pidfd = std::move(process_fd);
  created.process.pid = pid;
  created.process.unconfined_group.reset(pid);
  created.stderr_read.fd = std::move(read_end);
  return created;
}

}  // namespace

Result<CreatedProcess> spawn_core_process(const FileHandle& verified, const std::filesystem::path& core,
                                          const std::filesystem::path& directory, std::string_view address) {
  return Spawner::instance().run([&](void* stack_top) {
    return spawn_on_this_thread(stack_top, verified, core, directory, address);
  });
}

// The group a spawn made is ended where it was made.
void ProcessGroupTraits::close(pid_t group) noexcept {
  // The group first, while the unreaped leader still holds its number; the
  // leader itself too, should it have moved to another group.
  kill(-group, SIGKILL);
  kill(group, SIGKILL);
  wait_for_child(group);
}

}  // namespace tessarn::hub
