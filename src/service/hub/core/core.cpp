#include "service/hub/core/core.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include "base/text.hpp"
#include "service/hub/core/helper_log.hpp"
#include "service/hub/core/output_lines.hpp"
#include "service/hub/core/sha256.hpp"

namespace tessarn::hub {

namespace {

bool is_lower_hex(std::string_view text) {
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Both texts must be exactly 64 bytes and identical: letter case matters, and a
// misconfigured expectation of another length matches nothing.
bool digest_matches(std::string_view given, std::string_view expected) {
  return given.size() == 64 && expected.size() == 64 && given == expected;
}

std::string path_to_utf8(const std::filesystem::path& path) {
#ifdef _WIN32
  return from_wide(path.native());
#else
  // Linux paths are bytes; the reply wants UTF-8.
  return utf8_replace_invalid(path.native());
#endif
}

// Asks the OS to end the process, then waits on the process itself, one poll
// interval at a time, until the exit timeout has passed: the exit is tested at
// least every interval and seen the moment it happens, and the first wait
// follows the request at once. The deadline is read right after the
// termination request, so a slow request does not eat into the wait.
Result<void> terminate_and_wait(ProcessHandle& process, ProcessApi& api) {
  api.terminate(process);
  const auto deadline = api.now() + CORE_EXIT_TIMEOUT;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - api.now());
    auto exited = api.wait_for_exit(process, std::clamp(left, std::chrono::milliseconds(0), CORE_EXIT_POLL_INTERVAL));
    if (!exited) return fail(std::move(exited.error()));
    if (*exited) return {};
    if (api.now() >= deadline) return fail(Error("Core did not exit after termination"));
  }
}

// A launched Core that will not be recorded must not go on running outside
// its confinement: end it, wait for it like a release does, then let go of it.
void abandon_core(CreatedProcess& created, ProcessApi& api) {
  ignore_result(terminate_and_wait(created.process, api),
                "the start already fails; the handles are dropped either way");
  created = CreatedProcess{};
}

}  // namespace

bool is_valid_session_id(std::string_view text) { return text.size() == 32 && is_lower_hex(text); }

bool is_valid_core_address(std::string_view text) {
  if (!text.starts_with(CORE_ADDRESS_PREFIX)) return false;
  if (text.size() != CORE_ADDRESS_PREFIX.size() + 32) return false;
  return is_lower_hex(text.substr(CORE_ADDRESS_PREFIX.size()));
}

ManagedCore::ManagedCore(ProcessHandle process, ThreadHandle primary_thread, std::string session_id, JobHandle job)
    : process(std::move(process)),
      primary_thread(std::move(primary_thread)),
      session_id(std::move(session_id)),
      job(std::move(job)) {}

ManagedCore::~ManagedCore() {
  // Members would go in reverse order; the job must be closed last, since
  // closing it is what ends everything still inside.
  process = ProcessHandle{};
  primary_thread = ThreadHandle{};
  job = JobHandle{};
}

Result<void> release_core(std::optional<ManagedCore>& core, ProcessApi& api) {
  if (!core) return {};
  if (auto waited = terminate_and_wait(core->process, api); !waited) return waited;
  core.reset();
  return {};
}

Result<std::filesystem::path> core_executable_path(ProcessApi& api) {
  auto self = api.current_executable_path();
  if (!self) return fail(std::move(self.error()));
  std::filesystem::path directory = self->parent_path();
  if (directory.empty()) return fail(Error("helper executable has no parent directory"));
  return directory / CORE_EXECUTABLE_NAME;
}

Result<VerifiedCore> verify_core_executable(const std::filesystem::path& core_path, ProcessApi& api,
                                            std::string_view expected_sha256) {
  std::filesystem::path directory = core_path.parent_path();
  if (directory.empty()) return fail(Error("Core executable has no parent directory"));

  auto file = api.open_for_reading(core_path);
  if (!file) return fail(std::move(file.error()));

  auto hash = Sha256::create();
  if (!hash) return fail(std::move(hash.error()));
  std::array<std::byte, CORE_FILE_READ_SIZE> buffer;
  for (;;) {
    auto read = api.read_file(*file, buffer);
    if (!read) return fail(std::move(read.error()));
    if (*read == 0) break;
    if (auto fed = hash->update(std::span(buffer).first(*read)); !fed) return fail(std::move(fed.error()));
  }
  auto digest = hash->finish();
  if (!digest) return fail(std::move(digest.error()));

  if (!digest_matches(to_lower_hex(*digest), expected_sha256)) {
    return fail(Error("Core executable SHA256 mismatch"));
  }
  return VerifiedCore{std::move(*file), std::move(directory)};
}

void read_core_output(PipeHandle pipe, ProcessApi& api) {
  std::array<std::byte, CORE_OUTPUT_READ_SIZE> buffer;
  OutputLines lines;
  bool capturing = true;
  for (;;) {
    auto read = api.read_pipe(pipe, buffer);
    // A failed read drops the unfinished line.
    if (!read) return;
    if (*read == 0) {
      if (capturing) lines.finish();
      return;
    }
    // Once the capture has stopped, the reading still goes on to the end of the
    // data and drops it: a pipe closed early would fail the Core's next write
    // (on POSIX, kill it with SIGPIPE).
    if (capturing) capturing = lines.take(std::string_view(reinterpret_cast<const char*>(buffer.data()), *read));
  }
}

std::expected<CoreStarted, ApiError> start_core(const StartParams& params, CoreContext& context) {
  if (!is_valid_core_address(params.address)) return std::unexpected(ApiError::invalid_core_address());
  if (!is_valid_session_id(params.session_id)) return std::unexpected(ApiError::invalid_session_id());

  ProcessApi& api = context.api;
  std::lock_guard lock(context.slot.mutex);

  if (auto released = release_core(context.slot.core, api); !released) {
    const std::string text = released.error().display_text();
    push_line("Helper could not release the managed Core: " + text);
    return std::unexpected(ApiError::core_stop_failed(text));
  }

  auto core_path = core_executable_path(api);
  if (!core_path) return std::unexpected(ApiError::core_verification_failed(core_path.error().display_text()));
  // Held open, with writers shut out where the OS allows, until this function returns.
  auto verified = verify_core_executable(*core_path, api, context.expected_sha256);
  if (!verified) return std::unexpected(ApiError::core_verification_failed(verified.error().display_text()));

  auto created = api.create_core_process(verified->file, *core_path, verified->directory, params.address);
  if (!created) {
    const std::string text = created.error().display_text();
    push_line(text);
    return std::unexpected(ApiError::process_launch_failed(text, created.error().first_os_code()));
  }
  const std::uint32_t pid = api.process_id(created->process);

  if (auto reader = api.start_output_reader(std::move(created->stderr_read)); !reader) {
    abandon_core(*created, api);
    return std::unexpected(ApiError::start_task_failed(reader.error().display_text()));
  }

  auto job = api.confine_core(created->process, created->primary_thread);
  if (!job) {
    const std::string text = os_error_text(job.error());
    abandon_core(*created, api);
    push_line("Helper could not confine the Core: " + text);
    return std::unexpected(ApiError::confinement_failed(text));
  }

  context.slot.core.emplace(std::move(created->process), std::move(created->primary_thread), params.session_id,
                            std::move(*job));
  return CoreStarted{params.session_id, pid};
}

std::expected<StopOutcome, ApiError> stop_core(const StopParams& params, CoreContext& context) {
  if (!is_valid_session_id(params.session_id)) return std::unexpected(ApiError::invalid_session_id());

  std::lock_guard lock(context.slot.mutex);
  std::optional<ManagedCore>& core = context.slot.core;
  if (!core) return StopOutcome{StopResult{params.session_id, false, "notRunning"}, 200};
  if (core->session_id != params.session_id) {
    return StopOutcome{StopResult{params.session_id, false, "sessionMismatch"}, 409};
  }
  if (auto released = release_core(core, context.api); !released) {
    const std::string text = released.error().display_text();
    push_line("Helper could not stop the managed Core: " + text);
    return std::unexpected(ApiError::core_stop_failed(text));
  }
  return StopOutcome{StopResult{params.session_id, true, std::nullopt}, 200};
}

Result<void> release_core_on_shutdown(CoreContext& context) {
  std::lock_guard lock(context.slot.mutex);
  if (auto released = release_core(context.slot.core, context.api); !released) {
    push_line("Helper could not stop the managed Core on shutdown: " + released.error().display_text());
    return fail(std::move(released.error()).context("stop the managed Core on shutdown"));
  }
  return {};
}

std::expected<PingReply, ApiError> ping_core(std::string_view core_sha256, CoreContext& context) {
  if (!digest_matches(core_sha256, context.expected_sha256)) {
    push_line("Helper ping rejected a Core SHA256 mismatch");
    return std::unexpected(ApiError::core_sha256_mismatch());
  }

  ProcessApi& api = context.api;
  auto checked = [&]() -> Result<std::filesystem::path> {
    auto core_path = core_executable_path(api);
    if (!core_path) return fail(std::move(core_path.error()));
    // Only whether it opens counts; the handle closes at once.
    if (auto file = api.open_for_reading(*core_path); !file) return fail(std::move(file.error()));
    return api.current_executable_path();
  }();
  if (!checked) {
    const std::string text = checked.error().display_text();
    push_line("Helper ping failed: " + text);
    return PingReply::check_failure(text);
  }
  return PingReply::helper_path(path_to_utf8(*checked));
}

CoreContext& system_core_context() {
  static CoreContext context{system_process_api(), MANAGED_CORE, EXPECTED_CORE_SHA256};
  return context;
}

}  // namespace tessarn::hub
