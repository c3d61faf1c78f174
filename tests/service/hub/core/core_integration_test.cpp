// The Core operations with real processes: the scripted test Core is placed as
// the Core beside a pretended helper in a directory of its own.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <new>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "service/hub/core/core.hpp"
#ifndef _WIN32
#include "service/hub/core/descriptor_limit.hpp"
#endif
#include "service/hub/core/helper_log.hpp"
#include "service/hub/core/output_lines.hpp"
#include "service/hub/core/sha256.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tessarn::hub {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#ifdef _WIN32
// current_executable_path joins this name to the test directory, and the ping test expects exactly
// that path back.
constexpr std::string_view HELPER_NAME = "TessarnHelper.exe";
#else
constexpr std::string_view HELPER_NAME = "TessarnHelper";
#endif

// The steps of a start at which HelperDirApi can be made to throw.
enum class ThrowAt { Creation, ProcessId, OutputReader, BeforeConfinement, AfterConfinement };

// The real OS layer, except that the helper seems to live in `directory`, and
// confinement or the output reader can be made to fail, or a step to throw.
class HelperDirApi : public ProcessApi {
 public:
  fs::path directory;
  // When set, confine_core fails with this code without confining anything.
  std::optional<std::uint32_t> confine_error;
  // When set, start_output_reader fails with this error and no real reader is started.
  std::optional<Error> reader_error;
  std::optional<ThrowAt> throw_at;
  // Counts only waits that succeeded and reported the process still running; a failed wait or one
  // that saw an exit is not counted.
  int waits_without_exit = 0;
  // Set as soon as a process exists and before any injected throw, so a test can still check that
  // process has gone after the start failed or threw.
  std::uint32_t last_pid = 0;

  Result<fs::path> current_executable_path() override { return directory / HELPER_NAME; }
  Result<FileHandle> open_for_reading(const fs::path& path) override { return real().open_for_reading(path); }
  Result<std::size_t> read_file(FileHandle& file, std::span<std::byte> buffer) override {
    return real().read_file(file, buffer);
  }
  Result<CreatedProcess> create_core_process(const FileHandle& verified, const fs::path& core,
                                             const fs::path& dir, std::string_view address) override {
    auto created = real().create_core_process(verified, core, dir, address);
    // The ID is taken before throw_if, so a throw at Creation still leaves the launched process's
    // ID in last_pid.
    if (created) last_pid = real().process_id(created->process);
    throw_if(ThrowAt::Creation);
    return created;
  }
  std::uint32_t process_id(const ProcessHandle& process) override {
    last_pid = real().process_id(process);
    throw_if(ThrowAt::ProcessId);
    return last_pid;
  }
  Result<void> start_output_reader(PipeHandle pipe) override {
    // The throw is checked before reader_error, so a throwing step never reaches the injected
    // error or the real reader.
    throw_if(ThrowAt::OutputReader);
    if (reader_error) return fail(*reader_error);
    return real().start_output_reader(std::move(pipe));
  }
  std::expected<JobHandle, std::uint32_t> confine_core(ProcessHandle& process, ThreadHandle& thread) override {
    // The two throw points bracket the real confinement: one leaves the Core unconfined, the other
    // throws after a job handle already exists.
    throw_if(ThrowAt::BeforeConfinement);
    if (confine_error) return std::unexpected(*confine_error);
    auto job = real().confine_core(process, thread);
    throw_if(ThrowAt::AfterConfinement);
    return job;
  }
  void terminate(ProcessHandle& process) override { real().terminate(process); }
  Result<bool> wait_for_exit(ProcessHandle& process, std::chrono::milliseconds timeout) override {
    auto exited = real().wait_for_exit(process, timeout);
    if (exited && !*exited) ++waits_without_exit;
    return exited;
  }
  Result<std::size_t> read_pipe(PipeHandle& pipe, std::span<std::byte> buffer) override {
    return real().read_pipe(pipe, buffer);
  }
  std::chrono::steady_clock::time_point now() override { return real().now(); }

 private:
  // Every call not overridden with a fault forwards to the system layer unchanged.
  static ProcessApi& real() { return system_process_api(); }
  // What a failed allocation anywhere in the layer would throw.
  void throw_if(ThrowAt step) const {
    if (throw_at == step) throw std::bad_alloc();
  }
};

// Checks the condition before each 10 ms sleep and returns true as soon as it holds; false only
// after a check made at or past the deadline.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Whether no live process has this ID (an unreaped zombie counts as gone).
bool process_gone(std::uint32_t pid) {
#ifdef _WIN32
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
  // Any failure to open the process is taken as gone.
  if (process == nullptr) return true;
  const bool ended = WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
  CloseHandle(process);
  return ended;
#else
  // Linux only: a missing or empty stat file means no such process.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  // The state letter follows ") " after the command name; rfind finds the last ")" because the
  // name itself may contain one. For "42 (core) S 1", the index of ")" plus two is "S", so the
  // process is alive.
  const auto paren = text.rfind(')');
  return paren == std::string::npos || paren + 2 >= text.size() || text[paren + 2] == 'Z' ||
         text[paren + 2] == 'X';
#endif
}

// Splits the log snapshot at every newline; the result always has at least one element, and text
// ending in a newline gives a final empty line ("a\n" yields {"a", ""}).
std::vector<std::string> log_lines() {
  std::vector<std::string> lines;
  std::string text = snapshot_text();
  std::size_t begin = 0;
  for (;;) {
    const auto end = text.find('\n', begin);
    lines.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return lines;
}

// True when the lines of run appear as consecutive log lines in that order, so an empty string in
// run demands an empty log line at that place.
bool log_contains_run(const std::vector<std::string>& run) {
  const auto lines = log_lines();
  return std::search(lines.begin(), lines.end(), run.begin(), run.end()) != lines.end();
}

// Searches the raw snapshot, so a match can also span a line break.
bool log_contains_text(std::string_view text) { return snapshot_text().find(text) != std::string::npos; }

// The value of the last log line "<token> <name> <value>".
std::optional<std::string> reported(const std::string& token, const std::string& name) {
  // Lines are matched on this prefix at their start; every later match overwrites value, so the
  // last report wins. Token "ab" and name "argc" give prefix "ab argc ", and line "ab argc 2"
  // gives "2".
  const std::string prefix = token + " " + name + " ";
  std::optional<std::string> value;
  for (const auto& line : log_lines()) {
    if (line.rfind(prefix, 0) == 0) value = line.substr(prefix.size());
  }
  return value;
}

// Carries the test directory to the child process of a death test; SetUp treats an empty value as
// unset.
constexpr const char* TEST_DIR_VARIABLE = "TESSARN_CORE_TEST_DIR";

void set_environment(const char* name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name, value.c_str());
#else
  setenv(name, value.c_str(), 1);
#endif
}

class CoreIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device seed;
    // The clock is mixed in because std::random_device may be deterministic; the random digits
    // keep directory names and address tokens of different runs apart.
    random_.seed(seed() ^ static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    // A death test's child works in the directory of the test that made it.
    const char* inherited = std::getenv(TEST_DIR_VARIABLE);
    const bool reuse = inherited != nullptr && *inherited != '\0';
    dir_ = reuse ? fs::path(inherited) : fs::temp_directory_path() / ("tessarn-core-test-" + random_hex(12));
    api_.directory = dir_;
    core_path_ = dir_ / CORE_EXECUTABLE_NAME;
    // A death-test child reuses the parent's directory, where the helper-named directory and the
    // copied test Core already exist.
    if (!reuse) {
      fs::create_directories(dir_);
      auto self = system_process_api().current_executable_path();
      ASSERT_TRUE(self.has_value());
      fs::copy_file(self->parent_path() / TESSARN_TEST_CORE_NAME, core_path_);
    }
    // The expected digest comes from the copied file itself, so verification passes until a test
    // changes the file.
    set_expected_digest();
  }

  // Every test must end with the record empty and the shutdown release succeeding, whatever it
  // started.
  void TearDown() override {
    EXPECT_TRUE(release_core_on_shutdown(context_).has_value());
    EXPECT_FALSE(slot_.core.has_value());
#ifndef _WIN32
    // Every Core this test started has been reaped: no child, no zombie.
    siginfo_t info{};
    // WNOWAIT leaves any child unreaped, and with WNOHANG a still-running child would give 0; only
    // -1 with ECHILD proves no child of any state remains.
    EXPECT_EQ(waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT), -1);
    EXPECT_EQ(errno, ECHILD);
#endif
    std::error_code ignored;
    // Windows keeps the image of an ending process locked for a moment.
    wait_until([&] { return fs::remove_all(dir_, ignored) != static_cast<std::uintmax_t>(-1); }, 5s);
  }

  // Must be called again after a test rewrites the Core file, or the start would fail verification
  // instead of the step under test.
  void set_expected_digest() {
    std::ifstream file(core_path_, std::ios::binary);
    std::stringstream content;
    content << file.rdbuf();
    const std::string bytes = content.str();
    digest_ = *sha256_hex(std::as_bytes(std::span(bytes)));
    context_.expected_sha256 = digest_;
  }

  std::string random_hex(std::size_t count) {
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string text;
    // mt19937 yields 32-bit values, so taking them modulo 16 gives each digit equally often.
    for (std::size_t i = 0; i < count; ++i) text.push_back(DIGITS[random_() % 16]);
    return text;
  }

  // A fresh address whose token starts with the script number.
  std::string address_for(std::string_view script) {
    // With a two-character script number the token is 32 characters long.
    return std::string(CORE_ADDRESS_PREFIX) + std::string(script) + random_hex(30);
  }
  // Tests look only for lines beginning with this fresh token, so output of earlier Cores in the
  // process-wide log cannot match.
  static std::string token_of(const std::string& address) { return address.substr(CORE_ADDRESS_PREFIX.size()); }

  // A failed start is a non-fatal expectation failure and returns a default CoreStarted, so the
  // test goes on to its later checks.
  CoreStarted start(const std::string& address, const std::string& session) {
    auto started = start_core({address, session}, context_);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().message);
    return started.value_or(CoreStarted{});
  }

  std::optional<bool> recorded_core_exited() {
    // Taking the slot mutex keeps the check from racing a start or stop that is replacing the
    // record.
    std::lock_guard lock(slot_.mutex);
    if (!slot_.core) return std::nullopt;
    // A zero timeout only polls; a wait that fails reads as not exited.
    auto exited = api_.wait_for_exit(slot_.core->process, 0ms);
    return exited.value_or(false);
  }

  std::mt19937 random_;
  fs::path dir_;
  fs::path core_path_;
  HelperDirApi api_;
  ManagedCoreSlot slot_;
  std::string digest_;
  // Declared after api_, slot_ and digest_, so the members it refers to are constructed first.
  CoreContext context_{api_, slot_, digest_};
  const std::string session_a_ = "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1";
  const std::string session_b_ = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb2";
};

TEST_F(CoreIntegration, LinesOfTheCoreStandardErrorReachTheLog) {
  start(address_for("01"), session_a_);
  // The second check needs an empty log line between the two token lines, so a blank line of the
  // Core's output is kept.
  EXPECT_TRUE(wait_until([] { return log_contains_run({"a", "b", "c"}); })) << snapshot_text();

  const std::string address = address_for("02");
  const std::string token = token_of(address);
  start(address, session_a_);
  EXPECT_TRUE(wait_until([&] { return log_contains_run({token + " before", "", token + " after"}); }))
      << snapshot_text();
}

TEST_F(CoreIntegration, OverlongLineShowsItsFirst64KiB) {
  const std::string address = address_for("08");
  const std::string token = token_of(address);
  start(address, session_a_);
  // Only the log size is printed on failure, since the log now holds a line of the full limit.
  ASSERT_TRUE(wait_until([&] { return log_contains_text(token + " after"); })) << snapshot_text().size();
  const auto lines = log_lines();
  const auto after = std::find(lines.begin(), lines.end(), token + " after");
  ASSERT_NE(after, lines.begin());
  // The cut line sits directly before the "after" line, so the rest of the overlong line was
  // dropped rather than logged as another line.
  const std::string& overlong = *(after - 1);
  EXPECT_EQ(overlong.size(), CORE_OUTPUT_LINE_LIMIT);
  // The kept part is the token, a space and as many x characters as fill the limit exactly.
  EXPECT_EQ(overlong, token + " " + std::string(CORE_OUTPUT_LINE_LIMIT - token.size() - 1, 'x'));
}

TEST_F(CoreIntegration, InvalidUtf8EndsTheCaptureButNotTheCore) {
  const std::string address = address_for("03");
  const std::string token = token_of(address);
  start(address, session_a_);
  // The Core has written far more than a pipe holds after the bad line, and
  // none of its writes failed: the reader still takes what it no longer keeps.
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir_ / (token + ".done")); })) << snapshot_text();
  std::string failed_writes;
  std::ifstream(dir_ / (token + ".done")) >> failed_writes;
  EXPECT_EQ(failed_writes, "0");
  // The capture ended, yet the Core is still running and still recorded.
  EXPECT_EQ(recorded_core_exited(), false);
  // Gives any late lines time to arrive before the checks that they never appear.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(log_contains_text(token + " good"));
  EXPECT_FALSE(log_contains_text(token + " later"));
  EXPECT_FALSE(log_contains_text("bad "));
  EXPECT_FALSE(log_contains_text("xxxxxxxx"));
}

TEST_F(CoreIntegration, StopEndsTheCoreOfItsSessionOnly) {
  const std::string address = address_for("00");
  const CoreStarted started = start(address, session_a_);
  // Waiting for the idle line ensures the Core is up before the stops are tried.
  ASSERT_TRUE(wait_until([&] { return log_contains_text(token_of(address) + " idle"); }));

  // A stop naming another session is answered 409 and leaves the Core running.
  auto mismatch = stop_core({session_b_}, context_);
  ASSERT_TRUE(mismatch.has_value());
  EXPECT_EQ(mismatch->status, 409);
  EXPECT_EQ(mismatch->result.reason, "sessionMismatch");
  EXPECT_EQ(recorded_core_exited(), false);
  EXPECT_FALSE(process_gone(started.pid));

  auto stopped = stop_core({session_a_}, context_);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->status, 200);
  EXPECT_TRUE(stopped->result.stopped);
  EXPECT_TRUE(wait_until([&] { return process_gone(started.pid); }));

  // Stopping again after the record was cleared reports notRunning instead of failing.
  auto again = stop_core({session_a_}, context_);
  ASSERT_TRUE(again.has_value());
  EXPECT_FALSE(again->result.stopped);
  EXPECT_EQ(again->result.reason, "notRunning");
}

TEST_F(CoreIntegration, SecondStartReplacesTheFirstCore) {
  const CoreStarted first = start(address_for("00"), session_a_);
  const CoreStarted second = start(address_for("00"), session_b_);
  EXPECT_NE(first.pid, second.pid);
  EXPECT_EQ(second.session_id, session_b_);
  EXPECT_TRUE(wait_until([&] { return process_gone(first.pid); }));
  EXPECT_FALSE(process_gone(second.pid));

  // The record now holds session B, so the old session's stop is refused.
  auto old = stop_core({session_a_}, context_);
  ASSERT_TRUE(old.has_value());
  EXPECT_EQ(old->result.reason, "sessionMismatch");
}

TEST_F(CoreIntegration, ChangedCoreIsRefusedAndTheOldCoreIsGone) {
  const CoreStarted first = start(address_for("00"), session_a_);
  // A running executable can be renamed but not rewritten in place.
  fs::rename(core_path_, dir_ / "previous-core");
  fs::copy_file(dir_ / "previous-core", core_path_);
  // Appending one zero byte changes the digest the context expects.
  std::ofstream(core_path_, std::ios::binary | std::ios::app) << '\0';

  auto started = start_core({address_for("00"), session_b_}, context_);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().status, 409);
  EXPECT_EQ(started.error().code, "coreVerificationFailed");
  EXPECT_EQ(started.error().message, "Core executable SHA256 mismatch");
  // The refused start has already released the old Core, so nothing is recorded and the first Core
  // is ended.
  EXPECT_FALSE(slot_.core.has_value());
  EXPECT_TRUE(wait_until([&] { return process_gone(first.pid); }));
}

TEST_F(CoreIntegration, CoreThatEndedByItselfIsReleasedWithoutWaiting) {
  start(address_for("06"), session_a_);
  ASSERT_TRUE(wait_until([&] { return recorded_core_exited() == true; }));
  // Reset after polling, because recorded_core_exited itself calls wait_for_exit and counts each
  // poll that found the Core running.
  api_.waits_without_exit = 0;
  auto stopped = stop_core({session_a_}, context_);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_TRUE(stopped->result.stopped);
  // Zero means the stop never waited on a running process, since the exit was already seen.
  EXPECT_EQ(api_.waits_without_exit, 0);
}

TEST_F(CoreIntegration, EndingTheRecordEndsTheProcessesTheCoreStarted) {
  // "04" keeps running; "07" has ended by itself and left its child behind.
  for (const std::string script : {"04", "07"}) {
    SCOPED_TRACE(script);
    const std::string address = address_for(script);
    const std::string token = token_of(address);
    start(address, session_a_);
    ASSERT_TRUE(wait_until([&] { return reported(token, "grandchild").has_value(); })) << snapshot_text();
    // The Core reports its own child's process ID as a log line.
    const auto grandchild = static_cast<std::uint32_t>(std::stoul(*reported(token, "grandchild")));
    EXPECT_FALSE(process_gone(grandchild));
    if (script == "07") {
      // For "07" the stop is made only after the Core itself has exited, so the child must be
      // ended through the record alone.
      ASSERT_TRUE(wait_until([&] { return recorded_core_exited() == true; }));
    }

    ASSERT_TRUE(stop_core({session_a_}, context_).has_value());
    EXPECT_TRUE(wait_until([&] { return process_gone(grandchild); }));
  }
}

TEST_F(CoreIntegration, CoreEndsWithTheHelperProcess) {
#if GTEST_HAS_DEATH_TEST
  // A fresh process stands in for the helper; it starts a Core in this
  // test's directory and dies without letting go of anything.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const fs::path pid_file = dir_ / "core.pid";
  set_environment(TEST_DIR_VARIABLE, dir_.string());
  EXPECT_EXIT(
      {
        const std::string address = address_for("00");
        auto started = start_core({address, session_a_}, context_);
        // Past its one write, the Core cannot die of a closed pipe.
        if (!started || !wait_until([&] { return log_contains_text(token_of(address) + " idle"); })) {
          // std::_Exit skips destructors and atexit handlers, so the child ends with the Core
          // still recorded and its handles unreleased; exit code 1 makes the death test fail.
          std::_Exit(1);
        }
        std::ofstream(pid_file) << started->pid << std::flush;
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  // Cleared so tests that run later make directories of their own.
  set_environment(TEST_DIR_VARIABLE, "");
  std::uint32_t pid = 0;
  std::ifstream(pid_file) >> pid;
  ASSERT_NE(pid, 0u);
  // The Core has to end once the process that started it is gone.
  EXPECT_TRUE(wait_until([&] { return process_gone(pid); }));
#else
  GTEST_SKIP() << "no death tests in this build of GoogleTest";
#endif
}

TEST_F(CoreIntegration, CoreGetsItsAddressDirectoryAndOnlyItsStandardStreams) {
#ifndef _WIN32
  // The helper ignores SIGPIPE, and the spawner blocks every signal; neither
  // may reach the Core. Nor may a descriptor that lacks close-on-exec.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  // Ignoring SIGPIPE here, restored after the start, checks that ignored signals are not passed on
  // to the Core.
  sigaction(SIGPIPE, &ignore, &previous);
  // F_DUPFD leaves close-on-exec unset, so this copy of standard error would be inherited unless
  // the launch closes it.
  const int stray = fcntl(STDERR_FILENO, F_DUPFD, 10);
  ASSERT_GE(stray, 10);
#endif
  const std::string address = address_for("05");
  const std::string token = token_of(address);
  start(address, session_a_);
  ASSERT_TRUE(wait_until([&] { return log_contains_text(token + " end"); }))
      << snapshot_text();
#ifndef _WIN32
  close(stray);
  sigaction(SIGPIPE, &previous, nullptr);
#endif

  EXPECT_EQ(reported(token, "argc"), "2");
  EXPECT_EQ(reported(token, "arg0"), core_path_.string());
  EXPECT_EQ(reported(token, "arg1"), address);
  const auto cwd = reported(token, "cwd");
  ASSERT_TRUE(cwd.has_value());
  std::error_code error;
  // Compared as files, not as strings, since the reported directory may be spelled differently
  // from dir_.
  EXPECT_TRUE(fs::equivalent(*cwd, dir_, error)) << *cwd;
#ifndef _WIN32
  // Descriptors 0 and 1 are expected in the Core only if this process has them open; descriptor 2
  // is always expected.
  std::string expected_fds;
  for (int fd = 0; fd <= 1; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) expected_fds += std::to_string(fd) + ",";
  }
  EXPECT_EQ(reported(token, "fds"), expected_fds + "2");
  // Reported as hexadecimal masks: no signal ignored and none blocked in the Core.
  EXPECT_EQ(reported(token, "sigign"), "0000000000000000");
  EXPECT_EQ(reported(token, "sigblk"), "0000000000000000");
#endif
}

#ifndef _WIN32
// The helper raises its own limit for its connections; a Core that inherited
// it would run with a limit no shell would have given it.
TEST_F(CoreIntegration, CoreStartsWithTheDescriptorLimitTheHelperHadBeforeRaisingIt) {
  rlimit original{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &original), 0);
  if (original.rlim_max < 128) GTEST_SKIP() << "hard limit too low to lower the soft one below it";
  // The soft limit goes below the hard one so raising has something to change: a hard limit of
  // 4096 gives 512, one of 300 gives 299.
  const rlim_t lowered = std::min<rlim_t>(original.rlim_max - 1, 512);
  rlimit files{lowered, original.rlim_max};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);

  raise_descriptor_limit();
  rlimit raised{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, original.rlim_max);

  const std::string address = address_for("05");
  const std::string token = token_of(address);
  start(address, session_a_);
  ASSERT_TRUE(wait_until([&] { return log_contains_text(token + " end"); })) << snapshot_text();
  // The Core must see the lowered limit from before raise_descriptor_limit, not the raised one.
  EXPECT_EQ(reported(token, "nofile"), std::to_string(lowered));
  // Restores the limits this process started with for later tests.
  setrlimit(RLIMIT_NOFILE, &original);
}
#endif

TEST_F(CoreIntegration, FileThatCannotRunIsALaunchFailureWithItsOsCode) {
  std::ofstream(core_path_, std::ios::binary | std::ios::trunc) << "not a program\n";
  // Re-hashing the text file lets verification pass, so the failure comes from the launch itself.
  set_expected_digest();
  auto started = start_core({address_for("00"), session_a_}, context_);
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().status, 500);
  EXPECT_EQ(started.error().code, "processLaunchFailed");
  ASSERT_TRUE(started.error().os_error.has_value());
  EXPECT_EQ(started.error().message, os_error_text(static_cast<std::uint32_t>(*started.error().os_error)));
  // The launch failure is logged with the same OS text as the reply's message.
  EXPECT_EQ(log_lines().back(), started.error().message);
  EXPECT_FALSE(slot_.core.has_value());
}

TEST_F(CoreIntegration, CoreThatCannotBeConfinedOrCapturedIsEnded) {
  for (const bool confinement : {true, false}) {
    SCOPED_TRACE(confinement ? "confinement fails" : "output reader fails");
    // Each pass sets one fault and clears the other.
    api_.confine_error = confinement ? std::optional<std::uint32_t>(5) : std::nullopt;
    api_.reader_error = confinement ? std::nullopt : std::optional<Error>(Error::from_os(11));
    const std::string address = address_for("00");
    api_.last_pid = 0;
    auto started = start_core({address, session_a_}, context_);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().code, "internalError");
    EXPECT_FALSE(slot_.core.has_value());
    // A nonzero ID proves a process was actually created before the failure.
    ASSERT_NE(api_.last_pid, 0u);
    // Terminated and waited for before the reply.
    EXPECT_TRUE(process_gone(api_.last_pid));
#ifdef _WIN32
    // Created suspended, it never ran a line of its own.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(log_contains_text(token_of(address) + " idle"));
#endif
  }
}

// An exception may leave a start at any step between creation and record; the
// Core it launched goes with it, whether or not it was confined yet.
TEST_F(CoreIntegration, StartThatThrowsLeavesNoCoreBehind) {
  const struct {
    const char* name;
    ThrowAt step;
  } cases[] = {
      {"creation", ThrowAt::Creation},
      {"process ID", ThrowAt::ProcessId},
      {"output reader", ThrowAt::OutputReader},
      {"before confinement", ThrowAt::BeforeConfinement},
      {"after confinement", ThrowAt::AfterConfinement},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each step throws std::bad_alloc out of start_core, and the Core launched by then must still
    // end.
    api_.throw_at = c.step;
    api_.last_pid = 0;
    EXPECT_THROW(start_core({address_for("00"), session_a_}, context_), std::bad_alloc);
    EXPECT_FALSE(slot_.core.has_value());
    ASSERT_NE(api_.last_pid, 0u);
    EXPECT_TRUE(wait_until([&] { return process_gone(api_.last_pid); }));
  }
  // The lock was let go of on the way out.
  api_.throw_at.reset();
  const std::string address = address_for("00");
  start(address, session_a_);
  EXPECT_TRUE(wait_until([&] { return log_contains_text(token_of(address) + " idle"); }));
}

TEST_F(CoreIntegration, PingNamesTheHelperOrTheMissingCore) {
  auto reply = ping_core(digest_, context_);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->kind, PingReply::Kind::HelperPath);
  EXPECT_EQ(reply->text, (dir_ / HELPER_NAME).string());

  // Answered while a start or stop holds the Core lock.
  {
    // This thread holds the Core lock while another thread pings; the ping must finish within 5 s.
    std::unique_lock lock(slot_.mutex);
    auto pinged = std::async(std::launch::async, [&] { return ping_core(digest_, context_); });
    const bool answered = pinged.wait_for(5s) == std::future_status::ready;
    // Unlocked before the checks, so a ping stuck on the lock can finish and get() does not hang.
    lock.unlock();
    EXPECT_TRUE(answered);
    EXPECT_TRUE(pinged.get().has_value());
  }

  fs::remove(core_path_);
  auto missing = ping_core(digest_, context_);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->kind, PingReply::Kind::CheckFailure);
  // ENOENT and ERROR_FILE_NOT_FOUND are both 2.
  EXPECT_EQ(missing->text, os_error_text(2));
  // The failed check is also logged with the same OS text.
  EXPECT_EQ(log_lines().back(), "Helper ping failed: " + os_error_text(2));
}

}  // namespace
}  // namespace tessarn::hub
