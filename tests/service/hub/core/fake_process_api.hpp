// A scripted ProcessApi with a fake clock, for the Core operations' unit tests.
#pragma once

#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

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
  std::string launched_address;
  std::filesystem::path launched_core;
  std::filesystem::path launched_directory;

  Clock::time_point start_time = Clock::time_point{} + std::chrono::hours(1);
  Clock::time_point clock = start_time;

  Result<std::filesystem::path> current_executable_path() override {
    calls.push_back("current_executable_path");
    return executable_path;
  }

  Result<FileHandle> open_for_reading(const std::filesystem::path&) override {
    calls.push_back("open_for_reading");
    if (open_error) return fail(*open_error);
    file_offset_ = 0;
    return FileHandle{};
  }

  Result<std::size_t> read_file(FileHandle&, std::span<std::byte> buffer) override {
    file_read_sizes.push_back(buffer.size());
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
    if (create_error) return fail(*create_error);
    return CreatedProcess{};
  }

  std::uint32_t process_id(const ProcessHandle&) override {
    calls.push_back("process_id");
    return 4242;
  }

  Result<void> start_output_reader(PipeHandle) override {
    calls.push_back("start_output_reader");
    if (reader_error) return fail(*reader_error);
    return {};
  }

  std::expected<JobHandle, std::uint32_t> confine_core(ProcessHandle&, ThreadHandle&) override {
    calls.push_back("confine_core");
    if (confine_error) return std::unexpected(*confine_error);
    return JobHandle{};
  }

  void terminate(ProcessHandle&) override {
    calls.push_back("terminate");
    clock += terminate_takes;
  }

  // A process that exits answers at once; one that does not uses up the timeout.
  Result<bool> wait_for_exit(ProcessHandle&, std::chrono::milliseconds timeout) override {
    calls.push_back("wait_for_exit");
    exit_waits.push_back({clock - start_time, timeout});
    if (exit_test_error) return fail(*exit_test_error);
    if (exits_after_tests && *exits_after_tests == 0) return true;
    if (exits_after_tests) --*exits_after_tests;
    clock += timeout + wait_overhead;
    return false;
  }

  Result<std::size_t> read_pipe(PipeHandle&, std::span<std::byte> buffer) override {
    pipe_read_sizes.push_back(buffer.size());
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
  std::size_t file_offset_ = 0;
};

}  // namespace tessarn::hub::fakes
