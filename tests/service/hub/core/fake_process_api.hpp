// A scripted ProcessApi with a fake clock, for the Core operations' unit tests.
// The handles it gives out are real ones that its ledger watches, and any one
// of its OS calls can be made to fail.
#pragma once

#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "handle_ledger.hpp"
#include "service/hub/core/core.hpp"
#include "service/hub/core/process.hpp"

namespace tessarn::hub::fakes {

class FakeProcessApi : public ProcessApi {
 public:
  using Clock = std::chrono::steady_clock;

  // Scripted behaviour.
  Result<std::filesystem::path> executable_path =
      std::filesystem::path("helper-dir") / "TessarnHelper";
  std::optional<Error> open_error;
  std::string file_content;
  std::optional<Error> read_file_error;  // returned by the first read
  std::optional<Error> create_error;
  std::optional<Error> reader_error;
  std::optional<std::uint32_t> confine_error;
  // wait_for_exit answers false this many times, then true; nullopt: never exits.
  std::optional<int> exits_after_tests = 0;
  std::optional<Error> exit_test_error;
  // How long the termination request itself takes on the fake clock.
  Clock::duration terminate_takes{};
  // How much longer than its timeout a wait that sees no exit takes.
  Clock::duration wait_overhead{};
  // read_pipe hands these out in order, then end of data.
  std::deque<std::variant<std::string, Error>> pipe_chunks;

  // Fault injection. The OS calls that can fail are numbered from 1 in the
  // order they are made; the one numbered `failing_call` fails with
  // `fault_code`, and with `keep_failing` every later one too. A refused
  // termination is the failure of `terminate`.
  std::optional<std::size_t> failing_call;
  bool keep_failing = false;
  std::uint32_t fault_code = 5;
  // Every call that could have failed, in order, and the numbers of those that did.
  std::vector<std::string> fault_points;
  std::vector<std::size_t> faults_met;

  // Every handle given out, and whether it is still open.
  HandleLedger handles;

  // What happened.
  std::vector<std::string> calls;
  std::vector<std::size_t> file_read_sizes;
  std::vector<std::size_t> pipe_read_sizes;
  // Every exit wait: when it began (clock offset) and its timeout.
  struct ExitWait {
    Clock::duration at;
    std::chrono::milliseconds timeout;
  };
  std::vector<ExitWait> exit_waits;
  int reads_after_end = 0;
  int processes_created = 0;
  std::string launched_address;
  std::filesystem::path launched_core;
  std::filesystem::path launched_directory;

  Clock::time_point start_time = Clock::time_point{} + std::chrono::hours(1);
  Clock::time_point clock = start_time;

  // A recorded Core made of handles from the ledger.
  ManagedCore recorded_core(std::string session_id) {
    CreatedProcess created = handles.process();
    return ManagedCore(std::move(created.process), std::move(created.primary_thread), std::move(session_id),
                       handles.job());
  }

  Result<std::filesystem::path> current_executable_path() override {
    calls.push_back("current_executable_path");
    if (faulted("current_executable_path")) return fail(Error::from_os(fault_code));
    return executable_path;
  }

  Result<FileHandle> open_for_reading(const std::filesystem::path&) override {
    calls.push_back("open_for_reading");
    if (faulted("open_for_reading")) return fail(Error::from_os(fault_code));
    if (open_error) return fail(*open_error);
    file_offset_ = 0;
    return handles.file();
  }

  Result<std::size_t> read_file(FileHandle&, std::span<std::byte> buffer) override {
    file_read_sizes.push_back(buffer.size());
    if (faulted("read_file")) return fail(Error::from_os(fault_code));
    if (read_file_error) return fail(*read_file_error);
    const std::size_t count = std::min(buffer.size(), file_content.size() - file_offset_);
    std::memcpy(buffer.data(), file_content.data() + file_offset_, count);
    file_offset_ += count;
    return count;
  }

  Result<CreatedProcess> create_core_process(const FileHandle&, const std::filesystem::path& core,
                                             const std::filesystem::path& directory,
                                             std::string_view address) override {
    calls.push_back("create_core_process");
    launched_core = core;
    launched_directory = directory;
    launched_address = std::string(address);
    if (faulted("create_core_process")) return fail(Error::from_os(fault_code));
    if (create_error) return fail(*create_error);
    ++processes_created;
    return handles.process();
  }

  std::uint32_t process_id(const ProcessHandle&) override {
    calls.push_back("process_id");
    return 4242;
  }

  Result<void> start_output_reader(PipeHandle) override {
    calls.push_back("start_output_reader");
    // The reader, failed to start or done at once, has let go of the pipe on return.
    if (faulted("start_output_reader")) return fail(Error::from_os(fault_code).context("start the Core output reader"));
    if (reader_error) return fail(*reader_error);
    return {};
  }

  std::expected<JobHandle, std::uint32_t> confine_core(ProcessHandle&, ThreadHandle&) override {
    calls.push_back("confine_core");
    if (faulted("confine_core")) return std::unexpected(fault_code);
    if (confine_error) return std::unexpected(*confine_error);
    return handles.job();
  }

  // Refused or not, the request changes nothing here: the exit waits decide.
  void terminate(ProcessHandle&) override {
    calls.push_back("terminate");
    ignore_result(faulted("terminate"), "a refused termination is not looked at");
    clock += terminate_takes;
  }

  // A process that exits answers at once; one that does not uses up the timeout.
  Result<bool> wait_for_exit(ProcessHandle&, std::chrono::milliseconds timeout) override {
    calls.push_back("wait_for_exit");
    exit_waits.push_back({clock - start_time, timeout});
    if (faulted("wait_for_exit")) return fail(Error::from_os(fault_code));
    if (exit_test_error) return fail(*exit_test_error);
    if (exits_after_tests && *exits_after_tests == 0) return true;
    if (exits_after_tests) --*exits_after_tests;
    clock += timeout + wait_overhead;
    return false;
  }

  Result<std::size_t> read_pipe(PipeHandle&, std::span<std::byte> buffer) override {
    pipe_read_sizes.push_back(buffer.size());
    if (faulted("read_pipe")) return fail(Error::from_os(fault_code));
    if (pipe_chunks.empty()) {
      ++reads_after_end;
      return 0;
    }
    auto next = std::move(pipe_chunks.front());
    pipe_chunks.pop_front();
    if (auto* error = std::get_if<Error>(&next)) return fail(*error);
    auto& bytes = std::get<std::string>(next);
    // A chunk larger than the buffer comes in several reads.
    const std::size_t count = std::min(buffer.size(), bytes.size());
    std::memcpy(buffer.data(), bytes.data(), count);
    if (count < bytes.size()) pipe_chunks.push_front(bytes.substr(count));
    return count;
  }

  Clock::time_point now() override { return clock; }

  int count(std::string_view call) const {
    int n = 0;
    for (const auto& c : calls) n += c == call ? 1 : 0;
    return n;
  }

 private:
  bool faulted(std::string call) {
    fault_points.push_back(std::move(call));
    const std::size_t number = fault_points.size();
    const bool fails = failing_call && (number == *failing_call || (keep_failing && number > *failing_call));
    if (fails) faults_met.push_back(number);
    return fails;
  }

  std::size_t file_offset_ = 0;
};

}  // namespace tessarn::hub::fakes
