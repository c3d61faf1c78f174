// The Linux helper as systemd runs it: the foreground program, stopped with
// SIGTERM. Its resources and the Core processes are read from /proc.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "helper_host.hpp"

namespace tessarn::soak {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Reads the whole file as bytes; a file that cannot be opened, such as that of a process that has
// gone, yields an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// cmdline separates arguments with NUL bytes and ends with one, so "a\0b\0" gives {"a", "b"} with
// no empty last entry, and an empty file gives no arguments.
std::vector<std::string> command_line(const std::string& pid) {
  const std::string text = read_file("/proc/" + pid + "/cmdline");
  std::vector<std::string> arguments;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\0', start);
    arguments.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return arguments;
}

// The fourth field of /proc/<pid>/stat, after the command name in parentheses.
std::uint32_t parent_of(const std::string& pid) {
  // The command name may hold spaces or parentheses, hence the last ')'; ") S " comes next, so "7
  // (x) S 1234 ..." gives 1234, and a short or unreadable line gives 0.
  const std::string stat = read_file("/proc/" + pid + "/stat");
  const std::size_t end = stat.rfind(')');
  if (end == std::string::npos || end + 4 >= stat.size()) return 0;
  return static_cast<std::uint32_t>(std::strtoul(stat.c_str() + end + 4, nullptr, 10));
}

// The caller prefixes a newline so the first line matches too; the value starts after the newline,
// the name and ':', and strtoull skips the padding, so "\nThreads:\t5" gives 5, and an absent
// field gives 0.
std::uint64_t status_field(const std::string& status, const std::string& name) {
  const std::size_t at = status.find("\n" + name + ":");
  if (at == std::string::npos) return 0;
  return std::strtoull(status.c_str() + at + name.size() + 2, nullptr, 10);
}

std::uint64_t count_entries(const std::string& directory) {
  std::uint64_t count = 0;
  if (DIR* dir = opendir(directory.c_str())) {
    while (const dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}

std::string describe_status(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "killed by signal " + std::to_string(WTERMSIG(status));
  return "status " + std::to_string(status);
}

class PosixHelperHost final : public HelperHost {
 public:
  explicit PosixHelperHost(const HostOptions& options)
      : helper_(std::filesystem::canonical(options.helper)),
        core_((helper_.parent_path() / "TessarnCore").string()),
        logs_(options.logs) {}

  // A helper still alive when the host is destroyed is killed outright and reaped, so no child
  // outlasts the soak.
  ~PosixHelperHost() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }

  const char* handle_word() const override { return "descriptors"; }

  // Called from one thread only, which lives as long as the soak: the
  // helper's parent-death signal follows the thread that forked it.
  Result<void> start(bool& port_taken) override {
    port_taken = false;
    // Each life writes its own numbered .out and .err files, and err_ keeps the current .err for
    // the start and stop messages; every string is built before fork, since the child must not
    // allocate.
    ++life_;
    const std::string out = (logs_ / ("helper-" + std::to_string(life_) + ".out")).string();
    err_ = logs_ / ("helper-" + std::to_string(life_) + ".err");
    const std::string err = err_.string();
    const std::string program = helper_.string();
    char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
    const pid_t parent = getpid();
    const pid_t child = fork();
    if (child < 0) return fail(Error::last_os_error().context("start the helper"));
    // The getppid check below catches a parent that died before prctl ran, when no death signal
    // would ever come.
    if (child == 0) {
      // Only async-signal-safe calls until exec. The helper ends with a soak
      // that dies, as it ends with its service manager.
      if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(127);
      const int in = open("/dev/null", O_RDONLY);
      const int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      // stdin reads /dev/null and stdout and stderr go to this life's files; any failure ends the
      // child with 127, which start then reports as the helper ending at start.
      if (in < 0 || o < 0 || e < 0 || dup2(in, 0) < 0 || dup2(o, 1) < 0 || dup2(e, 2) < 0) _exit(127);
      // Closes every descriptor above stderr, so the helper's descriptor count holds nothing
      // inherited from the soak.
      close_range(3, ~0U, 0);
      struct sigaction action {};
      action.sa_handler = SIG_DFL;
      // exec keeps ignored signals ignored and keeps the signal mask, so SIGPIPE is set back to
      // default and the mask is cleared first.
      sigaction(SIGPIPE, &action, nullptr);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      execv(program.c_str(), argv);
      _exit(127);
    }
    pid_ = child;
    // It says when it listens, or why it could not.
    const auto deadline = Clock::now() + 30s;
    for (;;) {
      if (read_file(err_).find("listening on ") != std::string::npos) return {};
      if (!running()) {
        const std::string said = read_file(err_);
        // The helper's error text for a port held elsewhere sets port_taken, so the caller can
        // tell that case apart from other start failures.
        port_taken = said.find("os error 98)") != std::string::npos;
        return fail(Error("the helper ended at start with " + describe_status(status_) + ": " + said));
      }
      if (Clock::now() >= deadline) return fail(Error("the helper did not listen within 30 s"));
      std::this_thread::sleep_for(10ms);
    }
  }

  // Reaps without blocking; once reaped, the wait status stays in status_ and pid_ becomes -1, so
  // later calls, pid() and sample() see no process.
  bool running() override {
    if (pid_ <= 0) return false;
    int status = 0;
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == 0) return true;
    if (done == pid_) status_ = status;
    pid_ = -1;
    return false;
  }

  Result<void> stop(std::chrono::seconds timeout) override {
    if (!running()) return fail(Error("the helper had ended already: " + describe_status(status_)));
    if (kill(pid_, SIGTERM) != 0) return fail(Error::last_os_error().context("send SIGTERM to the helper"));
    const auto deadline = Clock::now() + timeout;
    while (running()) {
      if (Clock::now() >= deadline) {
        // Killed and reaped on timeout, so no process of this life is left over.
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
        return fail(Error("the helper did not stop within " + std::to_string(timeout.count()) + " s of SIGTERM"));
      }
      std::this_thread::sleep_for(5ms);
    }
    // Only a normal exit with status 0 counts as clean; ending by any signal, SIGTERM included,
    // fails with the .err text.
    if (!WIFEXITED(status_) || WEXITSTATUS(status_) != 0) {
      return fail(Error("the helper stopped with " + describe_status(status_) + ": " + read_file(err_)));
    }
    return {};
  }

  std::uint32_t pid() const override { return pid_ > 0 ? static_cast<std::uint32_t>(pid_) : 0; }

  std::optional<ResourceSample> sample() override {
    if (pid_ <= 0) return std::nullopt;
    const std::string proc = "/proc/" + std::to_string(pid_);
    // The newline prefix lets status_field match the first line, so a size under 2 means the file
    // read empty and the process is gone.
    const std::string status = "\n" + read_file(proc + "/status");
    if (status.size() < 2) return std::nullopt;
    // VmRSS is given in kB, hence the factor of 1024.
    return ResourceSample{status_field(status, "VmRSS") * 1024, count_entries(proc + "/fd"),
                          status_field(status, "Threads")};
  }

  // A Core is what the helper started: its child, running the Core file with
  // one address. Whatever else runs the Core file is a child a Core started;
  // until its exec it even shows its parent's command line.
  CoreCensus census(std::uint32_t helper_pid) const override {
    CoreCensus census;
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return census;
    while (const dirent* entry = readdir(proc)) {
      const std::string name = entry->d_name;
      if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
      const std::vector<std::string> arguments = command_line(name);
      if (arguments.empty() || arguments.front() != core_) continue;
      const auto pid = static_cast<std::uint32_t>(std::strtoul(name.c_str(), nullptr, 10));
      // A Core's child before its exec shows the same command line but has the Core as parent, so
      // it lands in others; with helper_pid 0 every match does.
      const bool core = helper_pid != 0 && parent_of(name) == helper_pid && arguments.size() == 2 &&
                        arguments[1].starts_with(R"(\\.\pipe\TessarnCore_)");
      (core ? census.cores : census.others).push_back(pid);
    }
    closedir(proc);
    return census;
  }

 private:
  std::filesystem::path helper_;
  std::string core_;
  std::filesystem::path logs_;
  std::filesystem::path err_;
  pid_t pid_ = -1;
  // Wait status of the last reaped life, kept after pid_ is cleared so the error messages can
  // describe it.
  int status_ = 0;
  int life_ = 0;
};

}  // namespace

std::unique_ptr<HelperHost> make_helper_host(const HostOptions& options) {
  return std::make_unique<PosixHelperHost>(options);
}

}  // namespace tessarn::soak
