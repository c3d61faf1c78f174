// A scripted stand-in for the Core. The helper passes it nothing but the
// address, so the script is chosen by the first two hex characters of the
// address token; the whole token makes every line it writes unique.
//
//   00  idle: writes "<token> idle", then waits
//   01  writes "a\r\nb\nc" (no final line feed) and exits
//   02  writes "<token> before", an empty line, "<token> after" and exits
//   03  writes "<token> good", a line of invalid UTF-8, "<token> later", then
//       far more than a pipe holds, then creates "<token>.done" in its working
//       directory, holding the number of writes that failed, and waits
//   04  starts a grandchild, writes "<token> grandchild <pid>", then waits
//   05  reports its arguments, working directory, open descriptors, signal
//       state and descriptor limit, one "<token> <name> <value>" line each,
//       and exits
//   06  exits at once
//   07  starts a grandchild, writes "<token> grandchild <pid>", then exits
//   08  writes one line of "<token> " and 1 MiB of "x", then "<token> after",
//       and exits
//
// The next scripts wait d times 50 ms, d being the third hex character of the
// token, so that a soak meets them at every stage of their lives:
//
//   09  writes "<token> crash", waits, then crashes: killed by SIGSEGV (no
//       core dump), or an unhandled access violation with no debugger called
//   0a  waits, then floods standard error with "<token> flood <n>" lines as
//       fast as they go, every 64th followed by a blank and 100 KiB of "x",
//       for 1 s plus the wait, then exits
//   0b  writes "<token> exit", waits, then exits with status 3
//
// Waiting is bounded, so that a Core left behind by a failed test ends anyway.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

constexpr std::size_t PREFIX_SIZE = 21;  // "\\.\pipe\TessarnCore_"

// Whether every byte was written. A failed write does not end the script: it
// goes on, so that the number of failures can be reported.
bool write_raw(const std::string& bytes) {
#ifdef _WIN32
  DWORD written = 0;
  return WriteFile(GetStdHandle(STD_ERROR_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                   nullptr) &&
         written == bytes.size();
#else
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t count = write(STDERR_FILENO, bytes.data() + done, bytes.size() - done);
    if (count <= 0) return false;
    done += static_cast<std::size_t>(count);
  }
  return true;
#endif
}

void idle() { std::this_thread::sleep_for(std::chrono::seconds(60)); }

#ifndef _WIN32
std::string status_field(const char* name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(name) + ":";
  while (std::getline(status, line)) {
    if (line.rfind(prefix, 0) == 0) {
      const auto value = line.find_first_not_of(" \t", prefix.size());
      return value == std::string::npos ? std::string() : line.substr(value);
    }
  }
  return "?";
}

std::string open_descriptors() {
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return "?";
  std::vector<int> fds;
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != dirfd(directory)) fds.push_back(fd);  // not the listing's own
  }
  closedir(directory);
  std::sort(fds.begin(), fds.end());
  std::string list;
  for (const int fd : fds) {
    if (!list.empty()) list += ",";
    list += std::to_string(fd);
  }
  return list;
}
#endif

int start_grandchild(const char* self, long* pid) {
#ifdef _WIN32
  (void)self;
  wchar_t path[MAX_PATH];
  GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring command = L"\"" + std::wstring(path) + L"\" grandchild";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(path, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info)) {
    return 1;
  }
  *pid = static_cast<long>(info.dwProcessId);
  CloseHandle(info.hThread);
  CloseHandle(info.hProcess);
  return 0;
#else
  char* argv[] = {const_cast<char*>(self), const_cast<char*>("grandchild"), nullptr};
  pid_t child = -1;
  if (posix_spawn(&child, self, nullptr, nullptr, argv, environ) != 0) return 1;
  *pid = static_cast<long>(child);
  return 0;
#endif
}

void run_grandchild() {
  // Lets go of the standard streams so that only the process itself remains.
#ifdef _WIN32
  FreeConsole();
#else
  const int null = open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) dup2(null, fd);
  if (null > 2) close(null);
#endif
  idle();
}

std::chrono::milliseconds script_delay(const std::string& token) {
  const char digit = token[2];
  const int d = digit >= 'a' ? digit - 'a' + 10 : digit - '0';
  return std::chrono::milliseconds(50 * d);
}

#ifdef _WIN32
LONG WINAPI end_without_debugger(EXCEPTION_POINTERS*) { return EXCEPTION_EXECUTE_HANDLER; }
#endif

// A crash as the helper meets it in the field, without a dump or a debugger
// that would outlive the Core or write to its standard error.
[[noreturn]] void crash() {
#ifdef _WIN32
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  // Wine starts its debugger whatever the error mode says, unless a filter answers first.
  SetUnhandledExceptionFilter(end_without_debugger);
  RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
#else
  prctl(PR_SET_DUMPABLE, 0);
  const rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  // The default action, not a sanitizer's handler that would report and exit.
  signal(SIGSEGV, SIG_DFL);
  raise(SIGSEGV);
#endif
  std::abort();
}

void flood(const std::string& token, std::chrono::milliseconds length) {
  const auto end = std::chrono::steady_clock::now() + length;
  const std::string filler(100 * 1024, 'x');
  for (long n = 0; std::chrono::steady_clock::now() < end; ++n) {
    std::string line = token + " flood " + std::to_string(n);
    if (n % 64 == 63) line += " " + filler;
    write_raw(line + "\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "grandchild") == 0) {
    run_grandchild();
    return 0;
  }
  if (argc < 2 || std::strlen(argv[1]) != PREFIX_SIZE + 32) {
    write_raw("test core: unexpected arguments\n");
    return 2;
  }
  const std::string token = argv[1] + PREFIX_SIZE;
  const std::string script = token.substr(0, 2);

  if (script == "00") {
    write_raw(token + " idle\n");
    idle();
  } else if (script == "01") {
    write_raw("a\r\nb\nc");
  } else if (script == "02") {
    write_raw(token + " before\n\n" + token + " after\n");
  } else if (script == "03") {
    write_raw(token + " good\n");
    int failed = write_raw("bad \xff\xfe line\n") ? 0 : 1;
    failed += write_raw(token + " later\n") ? 0 : 1;
    const std::string filler(1023, 'x');
    for (int i = 0; i < 512; ++i) failed += write_raw(filler + "\n") ? 0 : 1;
    // Renamed into place, so that whoever sees the file sees it whole.
    std::ofstream(token + ".part") << failed << std::flush;
    std::error_code error;
    std::filesystem::rename(token + ".part", token + ".done", error);
    idle();
  } else if (script == "04" || script == "07") {
    long pid = 0;
    if (start_grandchild(argv[0], &pid) != 0) {
      write_raw(token + " grandchild failed\n");
      return 1;
    }
    write_raw(token + " grandchild " + std::to_string(pid) + "\n");
    if (script == "04") idle();
  } else if (script == "05") {
    std::error_code error;
    write_raw(token + " argc " + std::to_string(argc) + "\n");
    write_raw(token + " arg0 " + argv[0] + "\n");
    write_raw(token + " arg1 " + argv[1] + "\n");
    write_raw(token + " cwd " + std::filesystem::current_path(error).string() + "\n");
#ifndef _WIN32
    write_raw(token + " fds " + open_descriptors() + "\n");
    write_raw(token + " sigign " + status_field("SigIgn") + "\n");
    write_raw(token + " sigblk " + status_field("SigBlk") + "\n");
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    write_raw(token + " nofile " + std::to_string(files.rlim_cur) + "\n");
#endif
    write_raw(token + " end\n");
  } else if (script == "06") {
    return 0;
  } else if (script == "08") {
    write_raw(token + " ");
    const std::string filler(4096, 'x');
    for (int i = 0; i < 256; ++i) write_raw(filler);
    write_raw("\n" + token + " after\n");
  } else if (script == "09") {
    write_raw(token + " crash\n");
    std::this_thread::sleep_for(script_delay(token));
    crash();
  } else if (script == "0a") {
    std::this_thread::sleep_for(script_delay(token));
    flood(token, std::chrono::seconds(1) + script_delay(token));
  } else if (script == "0b") {
    write_raw(token + " exit\n");
    std::this_thread::sleep_for(script_delay(token));
    return 3;
  } else {
    write_raw(token + " unknown script\n");
    return 2;
  }
  return 0;
}
