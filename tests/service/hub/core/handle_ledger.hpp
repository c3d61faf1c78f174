// Real OS handles for a fake process layer, each of which the ledger can tell
// has been closed: the product's own owners close them the way they close the
// real ones, so a leak shows here as a handle still open.
//
// A handle given out is one end of a pair whose other end the ledger keeps,
// and the kept end reports the moment the given one is closed: a socket pair
// on POSIX, an anonymous pipe on Windows. A POSIX job is a process group, so
// its stand-in is a sleeping child leading a group of its own, which closing
// the job kills and reaps; the ledger watches it through a pidfd.
#pragma once

#include <string>
#include <vector>

#include "service/hub/core/process.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <poll.h>
#include <unistd.h>

#include <stdexcept>
#endif

namespace tessarn::hub::fakes {

class HandleLedger {
 public:
  HandleLedger() = default;
  HandleLedger(const HandleLedger&) = delete;
  HandleLedger& operator=(const HandleLedger&) = delete;
  ~HandleLedger() {
#ifndef _WIN32
    // A job left open would leave its stand-in running; the leak itself is
    // for the test to report.
    for (Entry& entry : entries_) {
      if (entry.group > 0 && is_open(entry)) {
        kill(-entry.group, SIGKILL);
        waitpid(entry.group, nullptr, 0);
      }
    }
#endif
  }

  FileHandle file() {
#ifdef _WIN32
    return FileHandle{UniqueFileHandle(issue("file"))};
#else
    return FileHandle{UniqueFd(issue("file"))};
#endif
  }

  PipeHandle pipe() {
#ifdef _WIN32
    return PipeHandle{UniqueKernelHandle(issue("pipe"))};
#else
    return PipeHandle{UniqueFd(issue("pipe"))};
#endif
  }

  // Process, primary thread and standard-error pipe, as process creation hands them back.
  CreatedProcess process() {
    CreatedProcess created;
#ifdef _WIN32
    created.process.handle.reset(issue("process"));
    created.primary_thread.handle.reset(issue("thread"));
#else
    created.process.pidfd.reset(issue("process"));
    created.process.pid = FAKE_PID;
#endif
    created.stderr_read = pipe();
    return created;
  }

  JobHandle job() {
#ifdef _WIN32
    return JobHandle{UniqueKernelHandle(issue("job"))};
#else
    // A child in a group of its own, as the Core would be. It closes every
    // descriptor but the standard ones before exec, not in it: exec lets this
    // thread go on before it closes the rest, and meanwhile the child would
    // still hold the handles given out so far.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    char program[] = "sleep";
    char seconds[] = "600";
    char* argv[] = {program, seconds, nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawnp(&pid, program, &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) throw std::runtime_error("cannot start a stand-in for a job");
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) throw std::runtime_error("cannot watch a stand-in for a job");
    entries_.push_back({"job", UniqueFd(pidfd), pid});
    return JobHandle(pid);
#endif
  }

  // The kinds of the handles given out and not closed yet, in the order they were given.
  std::vector<std::string> open() const {
    std::vector<std::string> kinds;
    for (const Entry& entry : entries_) {
      if (is_open(entry)) kinds.push_back(entry.kind);
    }
    return kinds;
  }
  std::size_t issued() const { return entries_.size(); }

#ifndef _WIN32
  static constexpr pid_t FAKE_PID = 4242;
#endif

 private:
#ifdef _WIN32
  struct Entry {
    std::string kind;
    UniqueKernelHandle kept;  // the read end of the pipe whose write end was given out
  };

  HANDLE issue(std::string kind) {
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, nullptr, 0)) throw std::runtime_error("cannot make a handle to give out");
    entries_.push_back({std::move(kind), UniqueKernelHandle(read_end)});
    return write_end;
  }

  static bool is_open(const Entry& entry) {
    DWORD available = 0;
    return PeekNamedPipe(entry.kept.get(), nullptr, 0, nullptr, &available, nullptr) ||
           GetLastError() != ERROR_BROKEN_PIPE;
  }
#else
  struct Entry {
    std::string kind;
    UniqueFd kept;   // the other end of the socket pair, or the job stand-in's pidfd
    pid_t group = -1;
  };

  int issue(std::string kind) {
    int ends[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
      throw std::runtime_error("cannot make a descriptor to give out");
    }
    entries_.push_back({std::move(kind), UniqueFd(ends[1])});
    return ends[0];
  }

  static bool is_open(const Entry& entry) {
    if (entry.group > 0) {
      // Closed once reaped: then the child is no longer there to wait for.
      siginfo_t info{};
      return waitid(P_PIDFD, static_cast<id_t>(entry.kept.get()), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
    }
    pollfd peer{entry.kept.get(), POLLRDHUP, 0};
    return poll(&peer, 1, 0) == 0;
  }
#endif

  std::vector<Entry> entries_;
};

}  // namespace tessarn::hub::fakes
