// The Core operations against a scripted OS layer and a fake clock.
#include "service/hub/core/core.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <future>
#include <string>
#include <variant>
#include <vector>

#include "fake_process_api.hpp"
#include "log_watcher.hpp"
#include "service/hub/core/helper_log.hpp"
#include "service/hub/core/sha256.hpp"

namespace tessarn::hub {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using fakes::FakeProcessApi;
using fakes::LogWatcher;
using namespace std::chrono_literals;

// A valid Core session ID (32 lower-case hex characters); most tests start it while SESSION_B is
// the one already recorded, so replacing or mismatching sessions can be told apart.
const std::string SESSION_A = "0123456789abcdef0123456789abcdef";
const std::string SESSION_B = "fedcba9876543210fedcba9876543210";
// A valid Core address, built from the required prefix and a 32-character lower-case hex token, as
// the address-rule test below checks.
const std::string ADDRESS = std::string(CORE_ADDRESS_PREFIX) + "00112233445566778899aabbccddeeff";
// The Core file's default content; Env's digest is computed from it, so verification passes unless
// a test changes one without the other.
const std::string CORE_CONTENT = "core build 1";

// Gives the same hex digest that verify_core_executable and ping_core compare against, so a test
// can build a matching (or, from other content, a mismatching) expected_sha256.
std::string digest_of(std::string_view content) { return *sha256_hex(std::as_bytes(std::span(content))); }

// One test's world: the scripted OS layer, an empty Core slot, and a CoreContext over them.
// Members initialise in declaration order, so context must stay last because it is built from api,
// slot and digest.
struct Env {
  FakeProcessApi api;
  ManagedCoreSlot slot;
  std::string digest = digest_of(CORE_CONTENT);
  // start_core, stop_core, ping_core and release_core_on_shutdown reach the OS layer, the slot and
  // the expected digest only through this context.
  CoreContext context{api, slot, digest};

  // Gives the file the content whose digest was just stored, so a start verifies by default.
  Env() { api.file_content = CORE_CONTENT; }
  // Changes the file and the expected digest together, including the copy in the context, so a
  // test can vary the file's size and still pass verification.
  void set_content(std::string content) {
    api.file_content = std::move(content);
    digest = digest_of(api.file_content);
    context.expected_sha256 = digest;
  }
  // Puts a Core record with empty handles in the slot, as an earlier start would; the fake's
  // terminate and wait_for_exit do not look at the handles.
  void record(const std::string& session) { slot.core.emplace(ProcessHandle{}, ThreadHandle{}, session, JobHandle{}); }
};

// Runs `operation` on another thread while this one holds the slot's lock; it
// must finish without waiting for the lock.
template <class Operation>
void expect_done_without_lock(ManagedCoreSlot& slot, Operation operation) {
  // Holding the slot's mutex makes any attempt by the operation to lock it block until the unlock
  // below.
  std::unique_lock lock(slot.mutex);
  // std::launch::async forces a separate thread, so the operation cannot run lazily on this one,
  // which holds the lock.
  auto done = std::async(std::launch::async, operation);
  // An operation that blocks on the lock cannot finish within the 5 seconds, so finished stays
  // false.
  const bool finished = done.wait_for(5s) == std::future_status::ready;
  // Unlocking before the full wait lets a blocked operation finish; otherwise this thread and the
  // operation would deadlock.
  lock.unlock();
  // The operation captures the test's Env by reference, so it must have finished before this
  // function returns and the Env can go away.
  done.wait();
  EXPECT_TRUE(finished) << "the operation waited for the Core lock";
}

// Length is checked exactly (31 and 33 fail), only 0-9 and a-f are accepted, and an embedded NUL
// or trailing space counts as a bad character.
TEST(CoreRules, SessionIdIs32LowerCaseHexCharacters) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {SESSION_A, true},
      {std::string(32, 'f'), true},
      {std::string(31, 'a'), false},
      {std::string(33, 'a'), false},
      {"0123456789ABCDEF0123456789abcdef", false},
      {"0123456789abcdeg0123456789abcdef", false},
      {"0123456789abcdef0123456789abcde ", false},
      {std::string(31, 'a') + '\0', false},
      {"", false},
  };
  // The text is printed on failure so the failing case can be identified.
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_session_id(c.text), c.valid) << '"' << c.text << '"';
  }
}

TEST(CoreRules, CoreAddressIsPipePrefixAnd32LowerCaseHexCharacters) {
  const std::string prefix(CORE_ADDRESS_PREFIX);
  // Pins the prefix text exactly, since the address cases below build on it.
  ASSERT_EQ(prefix, R"(\\.\pipe\TessarnCore_)");
  // 21 characters: the pipe namespace part plus the TessarnCore_ name; the cases below rely on
  // this length.
  ASSERT_EQ(prefix.size(), 21u);
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {ADDRESS, true},
      {prefix + SESSION_B, true},  // the token need not be the session ID
      {prefix + std::string(31, 'a'), false},
      {prefix + std::string(33, 'a'), false},
      {prefix + std::string(31, 'a') + 'g', false},
      {prefix + std::string(31, 'a') + 'A', false},
      {R"(\\.\PIPE\TessarnCore_)" + std::string(32, 'a'), false},
      {R"(\\.\pipe\tessarncore_)" + std::string(32, 'a'), false},
      {R"(//./pipe/TessarnCore_)" + std::string(32, 'a'), false},
      {prefix, false},
      {prefix.substr(0, 20), false},
      {"", false},
  };
  // Matching is case-sensitive in both prefix and token, forward slashes are not accepted, and the
  // prefix alone or a truncated one fails.
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_core_address(c.text), c.valid) << '"' << c.text << '"';
  }
}

// With no Core recorded there is nothing to end, so release_core reports success and the scripted
// layer logs no call.
TEST(ReleaseCore, EmptySlotSucceedsWithoutTouchingTheOs) {
  Env env;
  EXPECT_TRUE(release_core(env.slot.core, env.api).has_value());
  EXPECT_THAT(env.api.calls, IsEmpty());
}

// The timeouts of the exit waits, in order.
std::vector<std::chrono::milliseconds> wait_timeouts(const FakeProcessApi& api) {
  // Collects only the timeouts so the tests can compare the sequence of waits as one list.
  std::vector<std::chrono::milliseconds> timeouts;
  for (const auto& wait : api.exit_waits) timeouts.push_back(wait.timeout);
  return timeouts;
}

// exits_after_tests defaults to 0, so the first wait reports the exit and the fake clock, moved
// only by a wait that sees no exit, stays put.
TEST(ReleaseCore, CoreThatHasEndedIsReleasedByTheFirstWaitAtOnce) {
  Env env;
  env.record(SESSION_A);
  ASSERT_TRUE(release_core(env.slot.core, env.api).has_value());
  EXPECT_FALSE(env.slot.core.has_value());
  EXPECT_THAT(env.api.calls, ElementsAre("terminate", "wait_for_exit"));
  // The wait follows the request without a pause and ends with the exit.
  ASSERT_EQ(env.api.exit_waits.size(), 1u);
  // The offset is measured from start_time; it is zero because terminate_takes defaults to zero.
  EXPECT_EQ(env.api.exit_waits[0].at, std::chrono::steady_clock::duration::zero());
  EXPECT_EQ(env.api.clock, env.api.start_time);
}

// With 3 failed tests, three waits each use their 20 ms (3 × 20 = 60 ms) and the fourth sees the
// exit: four waits in all.
TEST(ReleaseCore, WaitsOnTheProcess20MillisecondsAtATimeUntilItExits) {
  Env env;
  env.record(SESSION_A);
  env.api.exits_after_tests = 3;
  ASSERT_TRUE(release_core(env.slot.core, env.api).has_value());
  EXPECT_FALSE(env.slot.core.has_value());
  EXPECT_THAT(wait_timeouts(env.api), ElementsAre(20ms, 20ms, 20ms, 20ms));
  EXPECT_EQ(env.api.clock - env.api.start_time, 60ms);
}

// The Core never exits. Since terminate moves the clock by 300 ms, waits run from 300 ms to the
// 1500 ms limit: 75 waits of 20 ms.
TEST(ReleaseCore, GivesUpOneAndAHalfSecondsAfterTheTerminationRequestAndKeepsTheRecord) {
  Env env;
  env.record(SESSION_A);
  env.api.exits_after_tests = std::nullopt;
  // The deadline counts from the moment the request has been made.
  env.api.terminate_takes = 300ms;
  auto released = release_core(env.slot.core, env.api);
  ASSERT_FALSE(released.has_value());
  EXPECT_EQ(released.error().message(), "Core did not exit after termination");
  ASSERT_TRUE(env.slot.core.has_value());
  EXPECT_EQ(env.slot.core->session_id, SESSION_A);

  // Waits of 20 ms, one right after the other from the request to the deadline.
  ASSERT_FALSE(env.api.exit_waits.empty());
  // The first wait begins at 300 ms, once the termination request has taken its time on the clock.
  auto covered = std::chrono::steady_clock::duration(300ms);
  for (const auto& wait : env.api.exit_waits) {
    EXPECT_EQ(wait.at, covered);
    EXPECT_EQ(wait.timeout, 20ms);
    covered += wait.timeout;
  }
  // 1800 ms = 300 ms for the request plus the 1500 ms limit, so the last wait ends exactly on the
  // deadline.
  EXPECT_EQ(covered, 1800ms);
  // Retries repeat only the wait; the termination request is made once.
  EXPECT_EQ(env.api.count("terminate"), 1);
}

TEST(ReleaseCore, NoWaitRunsPastTheDeadline) {
  Env env;
  env.record(SESSION_A);
  env.api.exits_after_tests = std::nullopt;
  // Each wait takes 1 ms more than its timeout, so that 20 ms waits no longer
  // fall on the deadline: 71 of them leave 9 ms, and the last wait takes just that.
  env.api.wait_overhead = 1ms;
  // 71 waits of 21 ms reach 1491 ms, leaving 9 ms. The 72nd wait is shortened to exactly that, and
  // with its own 1 ms overhead it passes the deadline, so no further wait is made.
  ASSERT_FALSE(release_core(env.slot.core, env.api).has_value());
  std::vector<std::chrono::milliseconds> expected(71, 20ms);
  expected.push_back(9ms);
  EXPECT_THAT(wait_timeouts(env.api), ElementsAreArray(expected));
}

// An error from the exit test stops the loop at once: one wait, its OS error becomes the result,
// and the record stays for a later attempt.
TEST(ReleaseCore, FailedExitTestIsTheErrorAndKeepsTheRecord) {
  Env env;
  env.record(SESSION_A);
  env.api.exit_test_error = Error::from_os(6);
  auto released = release_core(env.slot.core, env.api);
  ASSERT_FALSE(released.has_value());
  // An error made from an OS code has that code's system text as its message.
  EXPECT_EQ(released.error().message(), os_error_text(6));
  EXPECT_TRUE(env.slot.core.has_value());
  EXPECT_EQ(env.api.exit_waits.size(), 1u);
}

// SESSION_B is recorded first, so the start must end it before launching. 10000 bytes are read as
// 4096 + 4096 + 1808, then a read returning 0 ends the file; the fake records buffer sizes, hence
// four 4096 entries.
TEST(StartCore, LaunchesTheVerifiedCoreAfterEndingTheRecordedOne) {
  Env env;
  env.record(SESSION_B);
  // Several reads, the last one short.
  env.set_content(std::string(10000, 'c'));
  LogWatcher log;

  // The request is the Core address followed by the session ID.
  auto started = start_core({ADDRESS, SESSION_A}, env.context);
  ASSERT_TRUE(started.has_value()) << started.error().message;
  EXPECT_EQ(started->session_id, SESSION_A);
  // 4242 is the PID that FakeProcessApi::process_id always returns.
  EXPECT_EQ(started->pid, 4242u);
  ASSERT_TRUE(env.slot.core.has_value());
  EXPECT_EQ(env.slot.core->session_id, SESSION_A);

  // Order: release the old Core, find the helper's own path, open and hash the Core file, create
  // the process, then take its PID, start its output reader and confine it. read_file calls are
  // logged only in file_read_sizes.
  EXPECT_THAT(env.api.calls,
              ElementsAre("terminate", "wait_for_exit", "current_executable_path", "open_for_reading",
                          "create_core_process", "process_id", "start_output_reader", "confine_core"));
  EXPECT_THAT(env.api.file_read_sizes, ElementsAre(4096u, 4096u, 4096u, 4096u));
  const std::filesystem::path directory = "helper-dir";
  // The Core is launched from the helper's directory, under CORE_EXECUTABLE_NAME, with that same
  // directory as its working directory.
  EXPECT_EQ(env.api.launched_core, directory / CORE_EXECUTABLE_NAME);
  EXPECT_EQ(env.api.launched_directory, directory);
  EXPECT_EQ(env.api.launched_address, ADDRESS);
  // A successful start writes no log line.
  EXPECT_THAT(log.lines(), IsEmpty());
}

TEST(StartCore, MalformedRequestIsRefusedWithoutWaitingForTheLock) {
  Env env;
  const std::string bad_session = "0123456789ABCDEF0123456789abcdef";
  expect_done_without_lock(env.slot, [&] {
    // With both fields bad, the address is reported, so it is checked before the session ID.
    auto both_bad = start_core({"pipe", bad_session}, env.context);
    ASSERT_FALSE(both_bad.has_value());
    EXPECT_EQ(both_bad.error().status, 400);
    EXPECT_EQ(both_bad.error().code, "invalidRequest");
    EXPECT_EQ(both_bad.error().message, "invalid Core address");

    auto bad_id = start_core({ADDRESS, bad_session}, env.context);
    ASSERT_FALSE(bad_id.has_value());
    EXPECT_EQ(bad_id.error().status, 400);
    EXPECT_EQ(bad_id.error().message, "invalid Core session ID");
  });
  // Both refusals come before any OS call.
  EXPECT_THAT(env.api.calls, IsEmpty());
}

// Release failure is 500 coreStopFailed, keeps SESSION_B and launches nothing. Verification
// failures are 409 without a log line. Launch failures are 500 and keep the OS code in os_error
// even under added context. Reader or confinement failure ends the newly created Core.
TEST(StartCore, EachFailureHasItsReplyLogLineAndSlot) {
  struct Case {
    const char* name;
    std::function<void(Env&)> arrange;
    std::uint16_t status;
    std::string code;
    std::string message;
    // The expected details.osError: set only when the launch error carries an OS code.
    std::optional<std::int32_t> os_error;
    // The log lines expected while the operation runs, in order.
    std::vector<std::string> log;
    std::optional<std::string> slot_after;  // session recorded afterwards
    bool core_ended;                        // the launched Core was terminated and waited for
  };
  // Expected messages use the same os_error_text formatting as the errors under test.
  const std::string not_found = os_error_text(2);
  const std::string denied = os_error_text(13);
  const std::string confine_text = os_error_text(5);
  const std::string thread_text = os_error_text(11);
  const std::vector<Case> cases = {
      {"release fails",
       [](Env& env) { env.api.exits_after_tests = std::nullopt; },
       500, "coreStopFailed", "Core did not exit after termination", std::nullopt,
       {"Helper could not release the managed Core: Core did not exit after termination"}, SESSION_B, false},
      {"helper path without parent",
       [](Env& env) { env.api.executable_path = std::filesystem::path("TessarnHelper"); },
       409, "coreVerificationFailed", "helper executable has no parent directory", std::nullopt, {}, std::nullopt,
       false},
      {"own path unavailable",
       [](Env& env) { env.api.executable_path = fail(Error::from_os(2)); },
       409, "coreVerificationFailed", not_found, std::nullopt, {}, std::nullopt, false},
      {"Core file missing",
       [](Env& env) { env.api.open_error = Error::from_os(2); },
       409, "coreVerificationFailed", not_found, std::nullopt, {}, std::nullopt, false},
      {"Core file unreadable",
       [](Env& env) { env.api.read_file_error = Error::from_os(13); },
       409, "coreVerificationFailed", denied, std::nullopt, {}, std::nullopt, false},
      {"verification fails with a cause",
       [](Env& env) { env.api.open_error = Error("open the Core file", Error::from_os(2)); },
       409, "coreVerificationFailed", "open the Core file: " + not_found, std::nullopt, {}, std::nullopt, false},
      {"digest differs",
       [](Env& env) { env.api.file_content = "core build 2"; },
       409, "coreVerificationFailed", "Core executable SHA256 mismatch", std::nullopt, {}, std::nullopt, false},
      {"launch fails with an OS error",
       [](Env& env) { env.api.create_error = Error::from_os(13); },
       500, "processLaunchFailed", denied, 13, {denied}, std::nullopt, false},
      {"launch fails without an OS code",
       [](Env& env) { env.api.create_error = Error("no process"); },
       500, "processLaunchFailed", "no process", std::nullopt, {"no process"}, std::nullopt, false},
      // The process layer's context on top must not cost the reply its details.osError.
      {"launch fails with context over its OS error",
       [](Env& env) { env.api.create_error = Error::from_os(13).context("create the pipe"); },
       500, "processLaunchFailed", "create the pipe: " + denied, 13, {"create the pipe: " + denied},
       std::nullopt, false},
      {"launch fails with contexts over a cause without a code",
       [](Env& env) { env.api.create_error = Error("no process").context("create the Core process"); },
       500, "processLaunchFailed", "create the Core process: no process", std::nullopt,
       {"create the Core process: no process"}, std::nullopt, false},
      {"output reader cannot start",
       [](Env& env) { env.api.reader_error = Error::from_os(11).context("start the Core output reader"); },
       500, "internalError", "Core start task failed: start the Core output reader: " + thread_text, std::nullopt,
       {}, std::nullopt, true},
      {"confinement fails",
       [](Env& env) { env.api.confine_error = 5; },
       500, "internalError", "Core confinement failed: " + confine_text, std::nullopt,
       {"Helper could not confine the Core: " + confine_text}, std::nullopt, true},
  };

  // Each case gets a fresh Env with SESSION_B recorded, so every start begins by releasing it.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    env.record(SESSION_B);
    c.arrange(env);
    LogWatcher log;

    auto started = start_core({ADDRESS, SESSION_A}, env.context);
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().status, c.status);
    EXPECT_EQ(started.error().code, c.code);
    EXPECT_EQ(started.error().message, c.message);
    EXPECT_EQ(started.error().os_error, c.os_error);
    EXPECT_EQ(log.lines(), c.log);
    // A failed release keeps the old record and creates no process.
    if (c.slot_after) {
      ASSERT_TRUE(env.slot.core.has_value());
      EXPECT_EQ(env.slot.core->session_id, *c.slot_after);
      EXPECT_EQ(env.api.count("create_core_process"), 0);
    } else {
      // In every other case the old Core was released and no new one was recorded.
      EXPECT_FALSE(env.slot.core.has_value());
    }
    // The first terminate ends the recorded Core; a second one, followed by an
    // exit wait, the new Core that could not be confined.
    EXPECT_EQ(env.api.count("terminate"), c.core_ended ? 2 : 1);
    // The new Core is terminated and waited for, so the last call is its exit wait.
    if (c.core_ended) {
      EXPECT_EQ(env.api.calls.back(), "wait_for_exit");
      // A reader failure happens before confinement, so confine_core is called only in the
      // confinement case.
      EXPECT_EQ(env.api.count("confine_core"), c.name == std::string("confinement fails") ? 1 : 0);
    }
  }
}

// Nothing recorded is a 200 reply with reason notRunning; a different recorded session is a 409
// reply, still a value not an error, and keeps the record; a matching session is terminated and
// cleared.
TEST(StopCore, OutcomesByRecordAndSession) {
  struct Case {
    const char* name;
    std::optional<std::string> recorded;
    std::string requested;
    bool stopped;
    std::optional<std::string> reason;
    std::uint16_t status;
    bool recorded_after;
  };
  const Case cases[] = {
      {"nothing recorded", std::nullopt, SESSION_A, false, "notRunning", 200, false},
      {"another session", SESSION_B, SESSION_A, false, "sessionMismatch", 409, true},
      {"matching session", SESSION_A, SESSION_A, true, std::nullopt, 200, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    if (c.recorded) env.record(*c.recorded);
    LogWatcher log;
    auto stopped = stop_core({c.requested}, env.context);
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->status, c.status);
    // The reply echoes the requested ID, even when another session is recorded.
    EXPECT_EQ(stopped->result.session_id, c.requested);
    EXPECT_EQ(stopped->result.stopped, c.stopped);
    EXPECT_EQ(stopped->result.reason, c.reason);
    EXPECT_EQ(env.slot.core.has_value(), c.recorded_after);
    EXPECT_EQ(env.api.count("terminate"), c.stopped ? 1 : 0);
    EXPECT_THAT(log.lines(), IsEmpty());
  }
}

// The Core never exits, so the stop fails after the full wait and leaves the record so it can be
// stopped later.
TEST(StopCore, FailedReleaseIsCoreStopFailedWithALogLineAndKeepsTheRecord) {
  Env env;
  env.record(SESSION_A);
  env.api.exits_after_tests = std::nullopt;
  LogWatcher log;
  auto stopped = stop_core({SESSION_A}, env.context);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().status, 500);
  EXPECT_EQ(stopped.error().code, "coreStopFailed");
  EXPECT_EQ(stopped.error().message, "Core did not exit after termination");
  EXPECT_THAT(log.lines(), ElementsAre("Helper could not stop the managed Core: Core did not exit after termination"));
  ASSERT_TRUE(env.slot.core.has_value());

  // A later stop tries again.
  env.api.exits_after_tests = 0;
  auto again = stop_core({SESSION_A}, env.context);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->result.stopped);
  EXPECT_FALSE(env.slot.core.has_value());
}

TEST(StopCore, MalformedSessionIdIsRefusedWithoutWaitingForTheLock) {
  Env env;
  env.record(SESSION_A);
  expect_done_without_lock(env.slot, [&] {
    // A short ID and one with an upper-case F; both are refused before the lock and the recorded
    // Core is untouched.
    for (const std::string& id : {std::string(31, 'a'), std::string("0123456789abcdeF0123456789abcdef")}) {
      auto stopped = stop_core({id}, env.context);
      ASSERT_FALSE(stopped.has_value());
      EXPECT_EQ(stopped.error().status, 400);
      EXPECT_EQ(stopped.error().code, "invalidRequest");
      EXPECT_EQ(stopped.error().message, "invalid Core session ID");
    }
  });
  EXPECT_TRUE(env.slot.core.has_value());
}

TEST(ReleaseOnShutdown, OnlyAFailureWritesALogLineAndIsReturned) {
  {
    Env env;
    LogWatcher log;
    // No Core recorded: success, and nothing logged.
    EXPECT_TRUE(release_core_on_shutdown(env.context).has_value());
    EXPECT_THAT(log.lines(), IsEmpty());
  }
  {
    Env env;
    env.record(SESSION_A);
    LogWatcher log;
    // A Core that exits is released and cleared without a log line.
    EXPECT_TRUE(release_core_on_shutdown(env.context).has_value());
    EXPECT_FALSE(env.slot.core.has_value());
    EXPECT_THAT(log.lines(), IsEmpty());
  }
  {
    Env env;
    env.record(SESSION_A);
    env.api.exit_test_error = Error::from_os(6);
    LogWatcher log;
    // A failed exit test on shutdown logs one line and returns the error, keeping the record.
    const Result<void> released = release_core_on_shutdown(env.context);
    EXPECT_TRUE(env.slot.core.has_value());
    EXPECT_THAT(log.lines(), ElementsAre("Helper could not stop the managed Core on shutdown: " + os_error_text(6)));
    ASSERT_FALSE(released.has_value());
    // The returned error's message is its context; display_text also carries the OS cause at its
    // end.
    EXPECT_EQ(released.error().message(), "stop the managed Core on shutdown");
    EXPECT_THAT(released.error().display_text(), testing::EndsWith(os_error_text(6)));
  }
}

// 8292 bytes read as 4096, 4096, 100, then 0 at end: four reads, all with the same 4096-byte
// buffer. The result's directory is the parent of the verified path.
TEST(VerifyCoreExecutable, StreamsTheFileThroughOne4096ByteBuffer) {
  FakeProcessApi api;
  api.file_content = std::string(8192 + 100, 'x');
  auto verified = verify_core_executable(std::filesystem::path("dir") / "core", api, digest_of(api.file_content));
  ASSERT_TRUE(verified.has_value()) << verified.error().message();
  EXPECT_EQ(verified->directory, std::filesystem::path("dir"));
  EXPECT_THAT(api.file_read_sizes, ElementsAre(4096u, 4096u, 4096u, 4096u));
}

TEST(VerifyCoreExecutable, DigestMustMatchExactly) {
  const std::string content = "the core";
  const std::string digest = digest_of(content);
  std::string upper = digest;
  // An upper-cased copy of the digest: the comparison must not ignore case.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The digest of empty input is written out here, so the empty-file case checks the computed hash
  // against a fixed value as well.
  const std::string empty_digest = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  const struct {
    const char* name;
    std::string content;
    std::string expected;
    bool accepted;
  } cases[] = {
      {"same file", content, digest, true},
      {"one byte changed", "the cord", digest, false},
      {"upper-case setting", content, upper, false},
      {"setting one character short", content, digest.substr(0, 63), false},
      {"empty file, digest of empty input", "", empty_digest, true},
      {"empty file, other digest", "", digest, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProcessApi api;
    api.file_content = c.content;
    auto verified = verify_core_executable(std::filesystem::path("dir") / "core", api, c.expected);
    EXPECT_EQ(verified.has_value(), c.accepted);
    // The mismatch message is checked only where a rejection was expected and happened.
    if (!c.accepted && !verified) {
      EXPECT_EQ(verified.error().message(), "Core executable SHA256 mismatch");
    }
  }
}

// A bare file name has no parent directory, so it is refused before the file is opened.
TEST(VerifyCoreExecutable, PathWithoutParentIsRefusedBeforeOpening) {
  FakeProcessApi api;
  auto verified = verify_core_executable("TessarnCore", api, digest_of(""));
  ASSERT_FALSE(verified.has_value());
  EXPECT_EQ(verified.error().message(), "Core executable has no parent directory");
  EXPECT_THAT(api.calls, IsEmpty());
}

// The Core path is the helper's directory joined with CORE_EXECUTABLE_NAME.
TEST(CoreExecutablePath, IsTheCoreNameBesideTheHelper) {
  FakeProcessApi api;
  api.executable_path = std::filesystem::path("install") / "TessarnHelper";
  auto path = core_executable_path(api);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, std::filesystem::path("install") / CORE_EXECUTABLE_NAME);
}

// Upper case, one character short, one extra character, all zeros and empty all fail the exact
// comparison with 409 and one log line each.
TEST(PingCore, DigestMustBeExactlyTheBuiltInOne) {
  Env env;
  std::string upper = env.digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& given : {upper, env.digest.substr(0, 63), env.digest + "0", std::string(64, '0'),
                                   std::string()}) {
    SCOPED_TRACE(given);
    LogWatcher log;
    auto reply = ping_core(given, env.context);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().status, 409);
    EXPECT_EQ(reply.error().code, "coreSha256Mismatch");
    EXPECT_EQ(reply.error().message, "Core SHA256 mismatch");
    EXPECT_THAT(log.lines(), ElementsAre("Helper ping rejected a Core SHA256 mismatch"));
  }
  // The digest is compared before any OS call.
  EXPECT_THAT(env.api.calls, IsEmpty());
}

// The file content does not match the digest, yet the ping succeeds: ping opens the Core file once
// but reads and hashes nothing, and never takes the slot lock.
TEST(PingCore, AnswersTheHelperPathWithoutHashingOrTakingTheLock) {
  Env env;
  env.api.file_content = "not the accepted build";
  LogWatcher log;
  expect_done_without_lock(env.slot, [&] {
    auto reply = ping_core(env.digest, env.context);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->kind, PingReply::Kind::HelperPath);
    // The reply text is the helper's own executable path.
    EXPECT_EQ(reply->text, (std::filesystem::path("helper-dir") / "TessarnHelper").string());
  });
  EXPECT_THAT(env.api.file_read_sizes, IsEmpty());
  EXPECT_EQ(env.api.count("open_for_reading"), 1);
  EXPECT_THAT(log.lines(), IsEmpty());
}

// A failure to find or open the Core file is not an error result: the ping returns a CheckFailure
// reply with the error's text and logs it after "Helper ping failed: ".
TEST(PingCore, CheckFailuresAreTextRepliesWithALogLine) {
  const std::string not_found = os_error_text(2);
  const struct {
    const char* name;
    std::function<void(FakeProcessApi&)> arrange;
    std::string text;
  } cases[] = {
      {"Core file missing", [](FakeProcessApi& api) { api.open_error = Error::from_os(2); }, not_found},
      {"helper path without parent",
       [](FakeProcessApi& api) { api.executable_path = std::filesystem::path("TessarnHelper"); },
       "helper executable has no parent directory"},
      {"own path unavailable", [](FakeProcessApi& api) { api.executable_path = fail(Error::from_os(2)); },
       not_found},
      {"failure with a cause",
       [](FakeProcessApi& api) { api.open_error = Error("open the Core file", Error::from_os(2)); },
       "open the Core file: " + not_found},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env;
    c.arrange(env.api);
    LogWatcher log;
    auto reply = ping_core(env.digest, env.context);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->kind, PingReply::Kind::CheckFailure);
    EXPECT_EQ(reply->text, c.text);
    EXPECT_THAT(log.lines(), ElementsAre("Helper ping failed: " + c.text));
  }
}

}  // namespace
}  // namespace tessarn::hub
