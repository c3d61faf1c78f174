// Every OS call of the Core operations failing in turn: each run fails one
// more call than the last, alone or with every call after it, until a run
// meets no failure. Each failure ends in its documented reply, log line and
// slot, and leaves open no handle but the recorded Core's.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fake_process_api.hpp"
#include "service/hub/core/core.hpp"
#include "service/hub/core/helper_log.hpp"
#include "service/hub/core/sha256.hpp"

namespace tessarn::hub {
namespace {

using fakes::FakeProcessApi;

const std::string SESSION_A = "0123456789abcdef0123456789abcdef";
const std::string SESSION_B = "fedcba9876543210fedcba9876543210";
const std::string ADDRESS = std::string(CORE_ADDRESS_PREFIX) + "00112233445566778899aabbccddeeff";
// Shorter than one read, so that hashing takes a read with data and one at the end.
const std::string CORE_CONTENT = "core build 1";

// The handles a recorded Core holds open.
#ifdef _WIN32
const std::vector<std::string> RECORD_HANDLES = {"process", "thread", "job"};
#else
const std::vector<std::string> RECORD_HANDLES = {"process", "job"};
#endif

struct Env {
  FakeProcessApi api;
  ManagedCoreSlot slot;
  std::string digest = *sha256_hex(std::as_bytes(std::span(CORE_CONTENT)));
  CoreContext context{api, slot, digest};

  Env() { api.file_content = CORE_CONTENT; }
  void record(const std::string& session) { slot.core.emplace(api.recorded_core(session)); }
};

// What one run ends in: the reply as its fields would be sent, the lines it
// added to HelperLog, and the session recorded afterwards.
struct Outcome {
  std::string reply;
  std::vector<std::string> log;
  std::optional<std::string> recorded;
  bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Outcome& outcome) {
  out << "reply \"" << outcome.reply << "\", log {";
  for (const auto& line : outcome.log) out << " \"" << line << '"';
  return out << " }, recorded " << outcome.recorded.value_or("nothing");
}

std::string reply_of(const ApiError& error) {
  std::string text = std::to_string(error.status) + " " + error.code + ": " + error.message;
  if (error.os_error) text += " (osError " + std::to_string(*error.os_error) + ")";
  return text;
}

template <class T>
std::string reply_of(const std::expected<T, ApiError>& result, const std::function<std::string(const T&)>& ok) {
  return result ? ok(*result) : reply_of(result.error());
}

// The lines pushed to the process-wide HelperLog after the mark.
std::vector<std::string> lines_after(const std::string& mark) {
  const std::string text = snapshot_text();
  const auto at = text.rfind(mark);
  if (at == std::string::npos) return {"(mark lost)"};
  std::vector<std::string> lines;
  for (std::size_t begin = at + mark.size(); begin < text.size();) {
    const std::size_t end = std::min(text.find('\n', begin + 1), text.size());
    lines.push_back(text.substr(begin + 1, end - begin - 1));
    begin = end;
  }
  return lines;
}

// One point of an operation's course where an OS call can fail.
struct FaultPoint {
  std::string call;
  // What a failure here ends in; none: the failure is not looked at and the
  // run ends as if nothing had failed.
  std::optional<Outcome> failed;
};

struct Course {
  std::string name;
  std::function<void(Env&)> arrange;
  std::function<std::string(Env&)> run;  // the reply
  std::vector<FaultPoint> points;        // the whole course when nothing fails
  Outcome completed;
};

// The outcome of a run in which the call at `index` fails, alone or with every later one.
Outcome expected_outcome(const Course& course, std::size_t index, bool keep_failing) {
  if (!keep_failing) return course.points[index].failed.value_or(course.completed);
  for (std::size_t i = index; i < course.points.size(); ++i) {
    if (course.points[i].failed) return *course.points[i].failed;
  }
  return course.completed;
}

std::vector<std::string> calls_of(const Course& course) {
  std::vector<std::string> calls;
  for (const auto& point : course.points) calls.push_back(point.call);
  return calls;
}

void run_with_faults(const Course& course) {
  const std::vector<std::string> course_calls = calls_of(course);
  for (const bool keep_failing : {false, true}) {
    for (std::size_t failing = 1;; ++failing) {
      SCOPED_TRACE(course.name + (keep_failing ? ", from call " : ", call ") + std::to_string(failing) + " failing");
      Env env;
      course.arrange(env);
      env.api.failing_call = failing;
      env.api.keep_failing = keep_failing;
      static int marks = 0;
      const std::string mark = "-- fault run " + std::to_string(++marks) + " --";
      push_line(mark);

      const std::string reply = course.run(env);

      const Outcome outcome{reply, lines_after(mark),
                            env.slot.core ? std::optional(env.slot.core->session_id) : std::nullopt};
      const std::size_t index = failing - 1;
      if (env.api.faults_met.empty()) {
        // The first run that meets no failure made every call of the course, and no more.
        EXPECT_EQ(failing, course.points.size() + 1);
        EXPECT_EQ(env.api.fault_points, course_calls);
        EXPECT_EQ(outcome, course.completed);
      } else {
        ASSERT_LT(index, course.points.size()) << "a call beyond the course failed: " << env.api.fault_points.back();
        // The course up to the failed call is the documented one.
        ASSERT_GE(env.api.fault_points.size(), failing);
        EXPECT_EQ(std::vector(env.api.fault_points.begin(), env.api.fault_points.begin() + failing),
                  std::vector(course_calls.begin(), course_calls.begin() + failing));
        EXPECT_EQ(outcome, expected_outcome(course, index, keep_failing));
      }

      // A Core that was launched and is not recorded has been ended.
      if (env.api.processes_created > 0 && outcome.recorded != SESSION_A) {
        const auto created = std::find(env.api.calls.rbegin(), env.api.calls.rend(), "create_core_process");
        EXPECT_NE(std::find(env.api.calls.rbegin(), created, "terminate"), created) << "the new Core was left running";
      }
      // Open: the recorded Core's handles and nothing else, and nothing once it is dropped.
      EXPECT_EQ(env.api.handles.open(), outcome.recorded ? RECORD_HANDLES : std::vector<std::string>{});
      env.slot.core.reset();
      EXPECT_THAT(env.api.handles.open(), ::testing::IsEmpty());

      if (env.api.faults_met.empty() || ::testing::Test::HasFatalFailure() || failing > course.points.size() + 1) {
        break;
      }
    }
  }
}

TEST(CoreFaults, EveryFailingCallEndsInItsDocumentedOutcomeAndLeavesNoHandleOpen) {
  const std::string failure = os_error_text(5);
  const std::string helper_path = (std::filesystem::path("helper-dir") / "TessarnHelper").string();
  const auto start = [](Env& env) {
    return reply_of<CoreStarted>(start_core({ADDRESS, SESSION_A}, env.context), [](const CoreStarted& started) {
      return "200 started " + started.session_id + " " + std::to_string(started.pid);
    });
  };
  const auto stop = [](Env& env) {
    return reply_of<StopOutcome>(stop_core({SESSION_A}, env.context), [](const StopOutcome& stopped) {
      return std::to_string(stopped.status) + (stopped.result.stopped ? " stopped" : " not stopped");
    });
  };
  const auto ping = [](Env& env) {
    return reply_of<PingReply>(ping_core(env.digest, env.context), [](const PingReply& reply) {
      return (reply.kind == PingReply::Kind::HelperPath ? "200 " : "409 ") + reply.text;
    });
  };
  const Outcome release_failed{
      "500 coreStopFailed: " + failure, {"Helper could not release the managed Core: " + failure}, SESSION_B};
  const Outcome verification_failed{"409 coreVerificationFailed: " + failure, {}, std::nullopt};
  const Outcome launch_failed{"500 processLaunchFailed: " + failure + " (osError 5)", {failure}, std::nullopt};
  const Outcome reader_failed{
      "500 internalError: Core start task failed: start the Core output reader: " + failure, {}, std::nullopt};
  const Outcome confinement_failed{"500 internalError: Core confinement failed: " + failure,
                                   {"Helper could not confine the Core: " + failure}, std::nullopt};
  const Outcome stop_failed{
      "500 coreStopFailed: " + failure, {"Helper could not stop the managed Core: " + failure}, SESSION_A};
  const Outcome shutdown_release_failed{
      "", {"Helper could not stop the managed Core on shutdown: " + failure}, SESSION_A};
  const Outcome ping_failed{"409 " + failure, {"Helper ping failed: " + failure}, std::nullopt};

  const Course courses[] = {
      {"start over another session's Core",
       [](Env& env) { env.record(SESSION_B); },
       start,
       {
           {"terminate", std::nullopt},
           {"wait_for_exit", release_failed},
           {"current_executable_path", verification_failed},
           {"open_for_reading", verification_failed},
           {"read_file", verification_failed},
           {"read_file", verification_failed},
           {"create_core_process", launch_failed},
           {"start_output_reader", reader_failed},
           {"confine_core", confinement_failed},
       },
       {"200 started " + SESSION_A + " 4242", {}, SESSION_A}},
      {"stop of the recorded session, which exits at the second test",
       [](Env& env) {
         env.record(SESSION_A);
         env.api.exits_after_tests = 1;
       },
       stop,
       {
           {"terminate", std::nullopt},
           {"wait_for_exit", stop_failed},
           {"wait_for_exit", stop_failed},
       },
       {"200 stopped", {}, std::nullopt}},
      {"release at shutdown",
       [](Env& env) { env.record(SESSION_A); },
       [](Env& env) {
         ignore_result(release_core_on_shutdown(env.context), "the log line is what this case reads");
         return std::string();
       },
       {
           {"terminate", std::nullopt},
           {"wait_for_exit", shutdown_release_failed},
       },
       {"", {}, std::nullopt}},
      {"ping",
       [](Env&) {},
       ping,
       {
           {"current_executable_path", ping_failed},
           {"open_for_reading", ping_failed},
           {"current_executable_path", ping_failed},
       },
       {"200 " + helper_path, {}, std::nullopt}},
      {"Core output reader",
       [](Env& env) { env.api.pipe_chunks = {"a\n", "b"}; },
       [](Env& env) {
         read_core_output(env.api.handles.pipe(), env.api);
         return std::string();
       },
       {
           {"read_pipe", Outcome{"", {}, std::nullopt}},
           // A failed read drops the unfinished line.
           {"read_pipe", Outcome{"", {"a"}, std::nullopt}},
           {"read_pipe", Outcome{"", {"a"}, std::nullopt}},
       },
       {"", {"a", "b"}, std::nullopt}},
  };
  for (const Course& course : courses) run_with_faults(course);
}

}  // namespace
}  // namespace tessarn::hub
