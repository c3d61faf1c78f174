// Core supervision: the one managed Core record and its session rules,
// locating and verifying the Core executable, launching, confining and
// capturing it, stopping it, and answering ping.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "service/hub/core/process.hpp"
#include "service/hub/core/results.hpp"

namespace tessarn::hub {

struct StartParams {
  std::string address;
  std::string session_id;  // "sessionId"
};

struct StopParams {
  std::string session_id;  // "sessionId"
};

struct PingQuery {
  std::string core_sha256;  // "coreSha256"
};

// A StopResult with the status it is sent with (200, or 409 for "sessionMismatch").
struct StopOutcome {
  StopResult result;
  std::uint16_t status = 200;
};

// The SHA-256 digest of the one Core build this helper accepts, fixed at build time.
extern const std::string_view EXPECTED_CORE_SHA256;

#ifdef _WIN32
inline constexpr std::string_view CORE_EXECUTABLE_NAME = "TessarnCore.exe";
#else
inline constexpr std::string_view CORE_EXECUTABLE_NAME = "TessarnCore";
#endif
inline constexpr std::string_view CORE_ADDRESS_PREFIX = R"(\\.\pipe\TessarnCore_)";
inline constexpr std::chrono::milliseconds CORE_EXIT_TIMEOUT{1500};
inline constexpr std::chrono::milliseconds CORE_EXIT_POLL_INTERVAL{20};
inline constexpr std::size_t CORE_FILE_READ_SIZE = 4096;
inline constexpr std::size_t CORE_OUTPUT_READ_SIZE = 8192;

// The supervised Core. Dropping it closes `process`, then `primary_thread`,
// then `job`; closing the kill-on-close job ends every process still in it.
struct ManagedCore {
  ProcessHandle process;
  ThreadHandle primary_thread;
  std::string session_id;
  JobHandle job;

  ManagedCore(ProcessHandle process, ThreadHandle primary_thread, std::string session_id, JobHandle job);
  ManagedCore(ManagedCore&&) noexcept = default;
  ManagedCore& operator=(ManagedCore&&) noexcept = default;
  ~ManagedCore();
};

// The one process-wide slot. Every access holds `mutex` for its whole course.
struct ManagedCoreSlot {
  std::mutex mutex;
  std::optional<ManagedCore> core;
};

inline ManagedCoreSlot MANAGED_CORE;

// Everything the Core operations depend on, so that tests can substitute
// the OS layer, the slot and the accepted digest.
struct CoreContext {
  ProcessApi& api;
  ManagedCoreSlot& slot;
  std::string_view expected_sha256;
};

CoreContext& system_core_context();

bool is_valid_session_id(std::string_view text);
bool is_valid_core_address(std::string_view text);

// Ends the recorded Core; the caller holds the slot's lock. On failure the
// record stays.
Result<void> release_core(std::optional<ManagedCore>& core, ProcessApi& api);

Result<std::filesystem::path> core_executable_path(ProcessApi& api);

struct VerifiedCore {
  FileHandle file;  // kept open until the launch attempt is over
  std::filesystem::path directory;
};
Result<VerifiedCore> verify_core_executable(const std::filesystem::path& core_path, ProcessApi& api,
                                            std::string_view expected_sha256);

// The body of an output reader thread: pushes each whole line of the Core's
// standard error to HelperLog until end of data, a read failure or invalid UTF-8.
void read_core_output(PipeHandle pipe, ProcessApi& api);

std::expected<CoreStarted, ApiError> start_core(const StartParams& params,
                                                CoreContext& context = system_core_context());
std::expected<StopOutcome, ApiError> stop_core(const StopParams& params,
                                               CoreContext& context = system_core_context());
Result<void> release_core_on_shutdown(CoreContext& context = system_core_context());
std::expected<PingReply, ApiError> ping_core(std::string_view core_sha256,
                                             CoreContext& context = system_core_context());

}  // namespace tessarn::hub
