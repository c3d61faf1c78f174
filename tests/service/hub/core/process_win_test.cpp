// The Win32 process layer against the real OS: file sharing of the verified
// Core, what the Core inherits, its suspended start, the kill-on-close job and
// the stderr pipe. The stand-in Core is probe_core.cpp.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/text.hpp"
#include "service/hub/core/helper_log.hpp"
#include "service/hub/core/process.hpp"

namespace tessarn::hub {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto WAIT_LIMIT = 10s;
const std::string ADDRESS = R"(\\.\pipe\TessarnCore_0123456789abcdef0123456789abcdef)";

std::string utf8(const fs::path& path) { return from_wide(path.native()); }

fs::path own_directory() {
  auto self = system_process_api().current_executable_path();
  return self ? self->parent_path() : fs::path();
}

fs::path probe_core_path() { return own_directory() / L"core_win_probe_core.exe"; }

// Waits until the pipe holds data or has broken, so that a fault fails the
// test instead of hanging it. False when neither happened in time.
bool wait_readable(HANDLE pipe) {
  const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
  for (;;) {
    DWORD available = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) || available != 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    Sleep(10);
  }
}

// True when every write end of the pipe is closed, seen from its read end.
bool writers_gone(HANDLE read_end) {
  DWORD available = 0;
  return !PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr) && GetLastError() == ERROR_BROKEN_PIPE;
}

std::optional<std::string> read_line(PipeHandle& pipe) {
  std::string line;
  for (;;) {
    if (!wait_readable(pipe.handle.get())) return std::nullopt;
    std::byte byte{};
    auto read = system_process_api().read_pipe(pipe, std::span(&byte, 1));
    if (!read || *read == 0) return std::nullopt;
    if (static_cast<char>(byte) == '\n') return line;
    line.push_back(static_cast<char>(byte));
  }
}

// Reads until end of data; nullopt on a read error or when the data never ends.
std::optional<std::string> read_to_end(PipeHandle& pipe) {
  std::string text;
  std::array<std::byte, 64> buffer{};
  for (;;) {
    if (!wait_readable(pipe.handle.get())) return std::nullopt;
    auto read = system_process_api().read_pipe(pipe, buffer);
    if (!read) return std::nullopt;
    if (*read == 0) return text;
    text.append(reinterpret_cast<const char*>(buffer.data()), *read);
  }
}

// The exit test's answer, or nullopt when the test failed.
std::optional<bool> exited(ProcessHandle& process) {
  auto result = system_process_api().wait_for_exit(process, 0ms);
  return result ? std::optional<bool>(*result) : std::nullopt;
}

bool exits_in_time(HANDLE process) {
  return WaitForSingleObject(process, static_cast<DWORD>(std::chrono::milliseconds(WAIT_LIMIT).count())) ==
         WAIT_OBJECT_0;
}

std::pair<UniqueKernelHandle, UniqueKernelHandle> make_pipe(bool inheritable_write_end) {
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  EXPECT_TRUE(CreatePipe(&read_end, &write_end, nullptr, 0));
  if (inheritable_write_end) SetHandleInformation(write_end, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  return {UniqueKernelHandle(read_end), UniqueKernelHandle(write_end)};
}

UniqueKernelHandle duplicate_with(HANDLE handle, DWORD access) {
  HANDLE copy = nullptr;
  EXPECT_TRUE(DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, access, FALSE, 0));
  return UniqueKernelHandle(copy);
}

// A scratch directory of this test process, removed afterwards.
class ScratchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = fs::temp_directory_path() / ("tessarn_core_win_" + std::to_string(GetCurrentProcessId()));
    fs::create_directories(scratch_);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(scratch_, ignored);
  }
  fs::path write_file(const std::wstring& name, std::string_view content) {
    const fs::path path = scratch_ / name;
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  ProcessApi& api_ = system_process_api();
  fs::path scratch_;
};

using Win32Files = ScratchTest;

TEST(Win32ProcessApi, CurrentExecutablePathIsThisProgram) {
  auto path = system_process_api().current_executable_path();
  ASSERT_TRUE(path) << path.error().message();
  EXPECT_TRUE(path->is_absolute());
  EXPECT_EQ(path->filename(), fs::path(L"core_win_tests.exe"));
  EXPECT_TRUE(fs::is_regular_file(*path));
}

TEST_F(Win32Files, VerifiedFileCanBeReadButNotWrittenRenamedOrDeleted) {
  const fs::path path = write_file(L"core.bin", "0123456789");
  auto file = api_.open_for_reading(path);
  ASSERT_TRUE(file) << file.error().message();

  UniqueFileHandle reader(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_TRUE(reader) << GetLastError();
  constexpr DWORD SHARE_ALL = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  UniqueFileHandle writer(CreateFileW(path.c_str(), GENERIC_WRITE, SHARE_ALL, nullptr, OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(writer);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  EXPECT_FALSE(DeleteFileW(path.c_str()));
  EXPECT_FALSE(MoveFileW(path.c_str(), (scratch_ / L"moved.bin").c_str()));

  // Chunked reads see the whole file, then end of file.
  std::string content;
  std::array<std::byte, 4> buffer{};
  for (;;) {
    auto read = api_.read_file(*file, buffer);
    ASSERT_TRUE(read) << read.error().message();
    if (*read == 0) break;
    EXPECT_LE(*read, buffer.size());
    content.append(reinterpret_cast<const char*>(buffer.data()), *read);
  }
  EXPECT_EQ(content, "0123456789");

  reader.reset();
  file = std::unexpected(Error("closed"));
  EXPECT_TRUE(DeleteFileW(path.c_str())) << GetLastError();
}

TEST_F(Win32Files, OpenFailureIsTheOsError) {
  auto missing = api_.open_for_reading(scratch_ / L"absent.exe");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().os_code(), std::optional<std::uint32_t>(ERROR_FILE_NOT_FOUND));
  EXPECT_TRUE(missing.error().message().ends_with(" (os error 2)")) << missing.error().message();

  // A file another process holds open for writing is refused.
  const fs::path path = write_file(L"busy.exe", "x");
  UniqueFileHandle writer(CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
  ASSERT_TRUE(writer);
  auto busy = api_.open_for_reading(path);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().os_code(), std::optional<std::uint32_t>(ERROR_SHARING_VIOLATION));
}

TEST(Win32ReadPipe, ReadsInBufferSizedPiecesThenEndsAtBrokenPipe) {
  auto [read_end, write_end] = make_pipe(false);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(write_end.get(), "abcdefgh", 8, &written, nullptr));
  // A zero-length write completes a pending read with no bytes on Windows; it
  // must not pass for the end of the data.
  ASSERT_TRUE(WriteFile(write_end.get(), "", 0, &written, nullptr));
  write_end.reset();

  PipeHandle pipe{std::move(read_end)};
  std::array<std::byte, 3> buffer{};
  std::vector<std::size_t> sizes;
  std::string text;
  for (int i = 0; i < 10; ++i) {
    auto read = system_process_api().read_pipe(pipe, buffer);
    ASSERT_TRUE(read) << read.error().message();
    sizes.push_back(*read);
    text.append(reinterpret_cast<const char*>(buffer.data()), *read);
    if (*read == 0) break;
  }
  EXPECT_EQ(text, "abcdefgh");
  EXPECT_EQ(sizes, (std::vector<std::size_t>{3, 3, 2, 0}));
}

TEST(Win32ReadPipe, ZeroLengthWriteIsNotEndOfData) {
  auto [read_end, write_end] = make_pipe(false);
  PipeHandle pipe{std::move(read_end)};
  std::optional<Result<std::size_t>> first;
  std::array<std::byte, 8> buffer{};
  // The read is pending when the empty write arrives.
  std::thread reader([&] { first = system_process_api().read_pipe(pipe, buffer); });
  Sleep(100);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(write_end.get(), "", 0, &written, nullptr));
  Sleep(100);
  ASSERT_TRUE(WriteFile(write_end.get(), "x", 1, &written, nullptr));
  reader.join();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, 1u);
}

TEST(Win32ReadPipe, OtherReadFailuresAreErrors) {
  auto [read_end, write_end] = make_pipe(false);
  PipeHandle wrong_end{std::move(write_end)};
  std::array<std::byte, 8> buffer{};
  auto read = system_process_api().read_pipe(wrong_end, buffer);
  ASSERT_FALSE(read);
  EXPECT_TRUE(read.error().os_code().has_value());
}

// Launches of the stand-in Core. Whatever a test leaves running is ended.
class Win32Launch : public ScratchTest {
 protected:
  void TearDown() override {
    for (HANDLE process : launched_) TerminateProcess(process, 1);
    for (HANDLE process : launched_) WaitForSingleObject(process, 5000);
    launched_.clear();
    owned_.clear();
    ScratchTest::TearDown();
  }

  // Creates the probe Core (suspended) with `argument`, as start does: from
  // the verified file, held open meanwhile.
  CreatedProcess launch(const std::string& argument, std::optional<fs::path> directory = std::nullopt) {
    auto verified = api_.open_for_reading(probe_core_path());
    EXPECT_TRUE(verified) << verified.error().message();
    auto created = api_.create_core_process(*verified, probe_core_path(), directory.value_or(own_directory()),
                                            argument);
    EXPECT_TRUE(created) << created.error().message();
    if (!created) return {};
    track(created->process.handle.get());
    return std::move(*created);
  }

  void track(HANDLE process) {
    owned_.push_back(duplicate_with(process, PROCESS_ALL_ACCESS));
    launched_.push_back(owned_.back().get());
  }

  std::vector<UniqueKernelHandle> owned_;
  std::vector<HANDLE> launched_;
};

TEST_F(Win32Launch, CoreRunsFromTheVerifiedFileWithQuotedPathAddressAndDirectory) {
  CreatedProcess core = launch(ADDRESS, scratch_);
  auto job = api_.confine_core(core.process, core.primary_thread);
  ASSERT_TRUE(job) << job.error();
  std::string expected_command_line = "\"";
  expected_command_line.append(utf8(probe_core_path())).append("\" ").append(ADDRESS);
  EXPECT_EQ(read_line(core.stderr_read), expected_command_line);
  auto directory = read_line(core.stderr_read);
  ASSERT_TRUE(directory);
  EXPECT_TRUE(fs::equivalent(fs::path(to_wide(*directory)), scratch_)) << *directory;
  EXPECT_EQ(read_to_end(core.stderr_read), "");
}

TEST_F(Win32Launch, CreationFailureCarriesTheOsCode) {
  const fs::path not_a_program = write_file(L"TessarnCore.exe", "this is not a program");
  const struct {
    const char* what;
    fs::path program;
    fs::path directory;
    DWORD code;
  } cases[] = {
      {"missing program", scratch_ / L"absent.exe", scratch_, ERROR_FILE_NOT_FOUND},
      {"not a program", not_a_program, scratch_, ERROR_BAD_EXE_FORMAT},
      {"missing directory", probe_core_path(), scratch_ / L"absent", ERROR_DIRECTORY},
  };
  auto verified = api_.open_for_reading(probe_core_path());
  ASSERT_TRUE(verified);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto created = api_.create_core_process(*verified, c.program, c.directory, ADDRESS);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().os_code(), std::optional<std::uint32_t>(c.code)) << created.error().message();
    EXPECT_TRUE(created.error().message().ends_with(" (os error " + std::to_string(c.code) + ")"));
  }
}

TEST_F(Win32Launch, CoreStaysSuspendedUntilConfined) {
  CreatedProcess core = launch("started");
  HANDLE thread = core.primary_thread.handle.get();
  EXPECT_EQ(SuspendThread(thread), 1u);  // created suspended, once
  EXPECT_EQ(ResumeThread(thread), 2u);
  Sleep(200);
  DWORD available = 0;
  ASSERT_TRUE(PeekNamedPipe(core.stderr_read.handle.get(), nullptr, 0, nullptr, &available, nullptr));
  EXPECT_EQ(available, 0u) << "the Core ran before its confinement";
  EXPECT_EQ(exited(core.process), std::optional<bool>(false));

  auto job = api_.confine_core(core.process, core.primary_thread);
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(read_line(core.stderr_read), "started");
  EXPECT_EQ(SuspendThread(thread), 0u);
  ResumeThread(thread);
}

TEST_F(Win32Launch, ClosingTheJobEndsTheCoreAndItsDescendants) {
  CreatedProcess core = launch("spawn");
  auto job = api_.confine_core(core.process, core.primary_thread);
  ASSERT_TRUE(job) << job.error();
  auto pid = read_line(core.stderr_read);
  ASSERT_TRUE(pid);
  UniqueKernelHandle grandchild(OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, std::stoul(*pid)));
  ASSERT_TRUE(grandchild) << GetLastError();
  track(grandchild.get());
  EXPECT_EQ(WaitForSingleObject(grandchild.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));

  *job = JobHandle{};
  EXPECT_TRUE(exits_in_time(core.process.handle.get()));
  EXPECT_TRUE(exits_in_time(grandchild.get()));
  // Both held the pipe's write end; its end shows that neither survives.
  EXPECT_EQ(read_to_end(core.stderr_read), "");
}

// Until it is in its job, nothing but its owner would ever end the Core:
// dropping it ends it. Once confined, the job alone decides.
TEST_F(Win32Launch, UnconfinedCoreEndsWithItsOwner) {
  {
    CreatedProcess core = launch("started");
    UniqueKernelHandle watch =
        duplicate_with(core.process.handle.get(), SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION);
    core = CreatedProcess{};
    // Waited for, as a release does: gone by the time the owner is.
    EXPECT_EQ(WaitForSingleObject(watch.get(), 0), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 0;
    ASSERT_TRUE(GetExitCodeProcess(watch.get(), &code));
    EXPECT_EQ(code, 1u);
  }
  {
    CreatedProcess core = launch("started");
    auto job = api_.confine_core(core.process, core.primary_thread);
    ASSERT_TRUE(job) << job.error();
    EXPECT_EQ(read_line(core.stderr_read), "started");
    UniqueKernelHandle watch = duplicate_with(core.process.handle.get(), SYNCHRONIZE);
    core.process = ProcessHandle{};
    core.primary_thread = ThreadHandle{};
    EXPECT_EQ(WaitForSingleObject(watch.get(), 200), static_cast<DWORD>(WAIT_TIMEOUT));
    *job = JobHandle{};
    EXPECT_TRUE(exits_in_time(watch.get()));
  }
}

TEST_F(Win32Launch, TerminationEndsTheCoreWithExitCodeOne) {
  CreatedProcess core = launch("started");
  auto job = api_.confine_core(core.process, core.primary_thread);
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(read_line(core.stderr_read), "started");
  EXPECT_EQ(exited(core.process), std::optional<bool>(false));
  api_.terminate(core.process);
  ASSERT_TRUE(exits_in_time(core.process.handle.get()));
  EXPECT_EQ(exited(core.process), std::optional<bool>(true));
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeProcess(core.process.handle.get(), &code));
  EXPECT_EQ(code, 1u);
  // A second request to an ended process changes nothing.
  api_.terminate(core.process);
  EXPECT_EQ(exited(core.process), std::optional<bool>(true));
}

// The exit wait waits on the process itself: it ends with the exit, or with
// its timeout while the process runs.
TEST_F(Win32Launch, ExitWaitEndsWithTheExitOrItsTimeout) {
  CreatedProcess core = launch("started");
  auto job = api_.confine_core(core.process, core.primary_thread);
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(read_line(core.stderr_read), "started");
  for (const auto timeout : {0ms, 50ms}) {
    auto running = api_.wait_for_exit(core.process, timeout);
    ASSERT_TRUE(running) << running.error().message();
    EXPECT_FALSE(*running);
  }
  // Ended from elsewhere while the wait is under way.
  UniqueKernelHandle other = duplicate_with(core.process.handle.get(), PROCESS_TERMINATE);
  std::thread ender([&] {
    Sleep(100);
    TerminateProcess(other.get(), 1);
  });
  auto ended = api_.wait_for_exit(core.process, std::chrono::milliseconds(WAIT_LIMIT));
  ender.join();
  ASSERT_TRUE(ended) << ended.error().message();
  EXPECT_TRUE(*ended);
}

TEST_F(Win32Launch, ExitTestThatCannotWaitIsAnError) {
  CreatedProcess core = launch("sleep");
  ProcessHandle unwaitable{duplicate_with(core.process.handle.get(), PROCESS_QUERY_LIMITED_INFORMATION), {}};
  auto exited = api_.wait_for_exit(unwaitable, 0ms);
  ASSERT_FALSE(exited);
  EXPECT_EQ(exited.error().os_code(), std::optional<std::uint32_t>(ERROR_ACCESS_DENIED));
}

// Whichever confinement step fails, the Core never runs loose: it is ended
// before its first instruction.
TEST_F(Win32Launch, FailedConfinementEndsTheCore) {
  const struct {
    const char* what;
    DWORD process_access;
    DWORD thread_access;
  } cases[] = {
      {"assignment refused", PROCESS_TERMINATE | SYNCHRONIZE, THREAD_ALL_ACCESS},
      {"resume refused", PROCESS_ALL_ACCESS, THREAD_QUERY_LIMITED_INFORMATION},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CreatedProcess core = launch("started");
    // Without a guard of its own: the Core must end through confinement's failure alone.
    ProcessHandle process{duplicate_with(core.process.handle.get(), c.process_access), {}};
    ThreadHandle thread{duplicate_with(core.primary_thread.handle.get(), c.thread_access)};
    auto job = api_.confine_core(process, thread);
    ASSERT_FALSE(job);
    EXPECT_EQ(job.error(), static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(exits_in_time(core.process.handle.get()));
    EXPECT_EQ(read_to_end(core.stderr_read), "") << "the Core ran";
  }
}

TEST_F(Win32Launch, OutputReaderThreadCapturesTheCoresLines) {
  CreatedProcess core = launch("lines");
  ASSERT_TRUE(api_.start_output_reader(std::move(core.stderr_read)));
  auto job = api_.confine_core(core.process, core.primary_thread);
  ASSERT_TRUE(job) << job.error();
  ASSERT_TRUE(exits_in_time(core.process.handle.get()));
  const auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
  while (!snapshot_text().ends_with("a\nb\nc") && std::chrono::steady_clock::now() < deadline) Sleep(10);
  EXPECT_TRUE(snapshot_text().ends_with("a\nb\nc")) << snapshot_text();
}

// The probes are inheritable handles made before the launch: a pipe whose
// write end a leaking Core would keep alive, and a listening socket a leaking
// Core would keep accepting on.
class Win32Inheritance : public Win32Launch {
 protected:
  void SetUp() override {
    Win32Launch::SetUp();
    WSADATA data;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  void TearDown() override {
    WSACleanup();
    Win32Launch::TearDown();
  }

  struct Probes {
    UniqueKernelHandle pipe_read;
    UniqueKernelHandle pipe_write;
    SOCKET listener = INVALID_SOCKET;
    sockaddr_in address{};
  };

  static Probes make_probes() {
    Probes probes;
    std::tie(probes.pipe_read, probes.pipe_write) = make_pipe(true);
    probes.listener = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
    EXPECT_NE(probes.listener, INVALID_SOCKET);
    probes.address.sin_family = AF_INET;
    probes.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof(probes.address);
    EXPECT_EQ(bind(probes.listener, reinterpret_cast<sockaddr*>(&probes.address), size), 0);
    EXPECT_EQ(getsockname(probes.listener, reinterpret_cast<sockaddr*>(&probes.address), &size), 0);
    EXPECT_EQ(listen(probes.listener, 4), 0);
    return probes;
  }

  // Closes the helper's probes and reports which of them still live elsewhere.
  static std::pair<bool, bool> close_and_check(Probes& probes) {
    probes.pipe_write.reset();
    closesocket(probes.listener);
    const bool pipe_alive = !writers_gone(probes.pipe_read.get());
    SOCKET client = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    const bool socket_alive =
        connect(client, reinterpret_cast<const sockaddr*>(&probes.address), sizeof(probes.address)) == 0;
    closesocket(client);
    return {pipe_alive, socket_alive};
  }
};

TEST_F(Win32Inheritance, CoreInheritsNoHandleBeyondItsStandardOnes) {
  // Control: a plain inheriting launch keeps both probes alive, so the probes
  // do see a leak.
  {
    Probes probes = make_probes();
    std::wstring command_line = L"\"" + probe_core_path().native() + L"\" sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(probe_core_path().c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                               nullptr, &startup, &info));
    UniqueKernelHandle process(info.hProcess);
    UniqueKernelHandle thread(info.hThread);
    track(process.get());
    EXPECT_EQ(close_and_check(probes), std::make_pair(true, true));
  }

  Probes probes = make_probes();
  CreatedProcess core = launch("sleep");
  auto job = api_.confine_core(core.process, core.primary_thread);
  ASSERT_TRUE(job) << job.error();
  EXPECT_EQ(close_and_check(probes), std::make_pair(false, false));
}

// The Core's standard output is the helper's, whether or not the helper's own
// handle is inheritable; a helper without one gives the Core none.
TEST_F(Win32Launch, CoreSharesTheHelpersStandardOutput) {
  const struct {
    const char* what;
    bool present;
    bool inheritable;
  } cases[] = {
      {"inheritable", true, true},
      {"not inheritable", true, false},
      {"absent", false, false},
  };
  const HANDLE saved = GetStdHandle(STD_OUTPUT_HANDLE);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [out_read, out_write] = make_pipe(c.inheritable);
    SetStdHandle(STD_OUTPUT_HANDLE, c.present ? out_write.get() : nullptr);
    CreatedProcess core = launch("hello");
    SetStdHandle(STD_OUTPUT_HANDLE, saved);
    auto job = api_.confine_core(core.process, core.primary_thread);
    ASSERT_TRUE(job) << job.error();
    EXPECT_EQ(read_to_end(core.stderr_read), "err\n");
    ASSERT_TRUE(exits_in_time(core.process.handle.get()));
    DWORD code = 99;
    GetExitCodeProcess(core.process.handle.get(), &code);
    EXPECT_EQ(code, 0u);
    // With the helper's own copy closed, the pipe ends: no extra copy lingers.
    out_write.reset();
    PipeHandle out{std::move(out_read)};
    EXPECT_EQ(read_to_end(out), c.present ? "out\n" : "");
  }
}

}  // namespace
}  // namespace tessarn::hub
