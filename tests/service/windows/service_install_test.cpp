// The install and uninstall commands against a scripted Service Control
// Manager and a fake clock: the calls they make, in order, the waits, and the
// failure reports they end with.
#include "service/windows/service_install.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "command.hpp"
#include "fake_service_manager.hpp"

namespace tessarn::service {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::Each;
using ::testing::IsEmpty;
using fakes::FakeServiceManager;
using fakes::ok;
using fakes::os_failure;
using fakes::raw_state;
using fakes::state;
using fakes::Script;
using namespace std::chrono_literals;

// Matches the fake's default `fault` code. run_with_each_call_failing depends on that match,
// because it expects every injected OS failure to be reported with this code.
constexpr std::uint32_t ACCESS_DENIED = 5;

// The fake records each access mask with printf's "%#x". These strings therefore have to use that
// exact spelling: lower-case hex with a 0x prefix.
const std::string OPEN_FOR_REMOVAL = "open_service 0x10024";  // DELETE | SERVICE_STOP | SERVICE_QUERY_STATUS
const std::string OPEN_FOR_CHECK = "open_service 0x4";        // SERVICE_QUERY_STATUS

// The report of an error whose cause is one failed call with `code`.
std::string winapi_report(const std::string& context, std::uint32_t code) {
  // Builds the two-level cause chain that a failed manager call produces. The outer cause is the
  // winapi layer and the inner one is the OS text for `code`. For example, context "delete helper
  // service" with code 5 gives "Error: delete helper service", then cause 0 for the winapi layer
  // and cause 1 from os_error_text(5).
  return "Error: " + context + "\n\nCaused by:\n    0: IO error in winapi call\n    1: " + os_error_text(code) + "\n";
}

// The chain a state value outside the named range produces, whether it came from a query or from a
// stop. For example, value 8 ends with "invalid unsigned integer for the target type: 8".
std::string invalid_state_report(const std::string& context, std::uint32_t value) {
  return "Error: " + context +
         "\n\nCaused by:\n    0: invalid service status value\n    1: invalid unsigned integer for the target type: " +
         std::to_string(value) + "\n";
}

// A success maps to the empty string, which is why the cases below write "" for a command that is
// expected to succeed.
std::string report_of(const Result<void>& result) { return result ? "" : failure_report(result.error()); }

// Flattens the parts into one vector, keeping their order. FaultPoint lists call it with T given
// explicitly.
template <class T>
std::vector<T> concat_all(std::initializer_list<std::vector<T>> parts) {
  std::vector<T> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}
// A non-template wrapper, because a nested braced list such as {{"open_manager 0x1"}, c.calls,
// close} cannot deduce T for concat_all.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) { return concat_all(parts); }

// Every handle the command opened is closed, services before their manager.
void expect_handles_closed(const FakeServiceManager& manager) {
  // An empty list means no close of an unknown handle, no call on a closed handle and no manager
  // closed ahead of one of its services.
  EXPECT_THAT(manager.handle_faults, IsEmpty());
  // Zero open handles means every handle the fake gave out was closed, on success and on failure
  // alike.
  EXPECT_EQ(manager.open_handle_count(), 0u);
}

// The deletion wait of a service that is gone at the second look.
const std::vector<std::string> DELETION_WAIT = {OPEN_FOR_CHECK, "close service", "sleep 100ms", OPEN_FOR_CHECK};

// ----- uninstall and the removal it shares with install

struct RemovalCase {
  // Printed by PrintTo and used by the instantiation as the test's name, so every case needs a
  // distinct name that is a valid identifier.
  std::string name;
  // Changes the fake's default scripts before the run. An empty lambda keeps the defaults: the
  // manager opens, no service exists, and queries answer Running.
  std::function<void(FakeServiceManager&)> script;
  std::vector<std::string> calls;  // between opening and closing the manager
  std::string report;              // empty: success
  // False when opening the manager itself fails; then no "close manager" is expected.
  bool manager_opens = true;
};
// Lets gtest show a failing parameter by its name rather than as the struct's raw bytes.
void PrintTo(const RemovalCase& c, std::ostream* out) { *out << c.name; }

class RemovalTest : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(RemovalTest, UninstallMakesTheseCallsAndEndsSo) {
  const RemovalCase& c = GetParam();
  FakeServiceManager manager;
  // The script has to run before uninstall_service, because each Script is consumed in call order
  // from its first answer.
  c.script(manager);

  const Result<void> result = uninstall_service(manager);

  EXPECT_EQ(report_of(result), c.report);
  std::vector<std::string> close;
  if (c.manager_opens) close.push_back("close manager");
  // Uninstall always opens the manager with mask 0x1, and a manager that opened is closed as the
  // very last call.
  EXPECT_THAT(manager.calls, ElementsAreArray(concat({{"open_manager 0x1"}, c.calls, close})));
  // Every open_service must name the helper service. Each passes trivially when nothing was
  // opened, as in ManagerAccessRefused.
  EXPECT_THAT(manager.opened_names, Each(std::u16string(HELPER_SERVICE_NAME)));
  expect_handles_closed(manager);
}

// The name generator turns each case's name into the test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, RemovalTest,
    ::testing::Values(
        RemovalCase{"NothingInstalled", [](FakeServiceManager&) {}, {OPEN_FOR_REMOVAL}, ""},
        RemovalCase{"Running",
                    [](FakeServiceManager& m) {
                      // Three opens: the removal open, a first deletion check that still finds the
                      // service, and 1060, the answer these cases use for a service that is gone.
                      // The check that succeeds is why DELETION_WAIT holds a "close service"
                      // before its sleep.
                      m.open_service_answers = {ok(), ok(), os_failure(1060)};
                      // After send_stop, a sleep, then the second query sees Stopped, so delete
                      // follows at once. Later queries would repeat Stopped, since a Script's last
                      // answer repeats.
                      m.query_answers = {state(ServiceState::Running), state(ServiceState::Stopped)};
                    },
                    concat({{OPEN_FOR_REMOVAL, "query", "send_stop", "sleep 100ms", "query", "delete", "close service"},
                            DELETION_WAIT}),
                    ""},
        RemovalCase{"StoppedIsDeletedAtOnce",
                    [](FakeServiceManager& m) {
                      // The first deletion check already answers gone, so the wait ends without a
                      // sleep.
                      m.open_service_answers = {ok(), os_failure(1060)};
                      m.query_answers = {state(ServiceState::Stopped)};
                    },
                    {OPEN_FOR_REMOVAL, "query", "delete", "close service", OPEN_FOR_CHECK},
                    ""},
        RemovalCase{"StopPendingIsWaitedForWithoutAControl",
                    [](FakeServiceManager& m) {
                      // A StopPending service gets no stop control. It is polled with a 100 ms
                      // sleep before each further query until Stopped.
                      m.open_service_answers = {ok(), os_failure(1060)};
                      m.query_answers = {state(ServiceState::StopPending), state(ServiceState::StopPending),
                                         state(ServiceState::Stopped)};
                    },
                    {OPEN_FOR_REMOVAL, "query", "sleep 100ms", "query", "sleep 100ms", "query", "delete",
                     "close service", OPEN_FOR_CHECK},
                    ""},
        RemovalCase{"StartPendingGetsTheStopAgainAfter1061",
                    [](FakeServiceManager& m) {
                      // Each stop answered 1061 is followed by a sleep, a query and a fresh stop.
                      // The third stop meets Running and is accepted, and the fourth query sees
                      // Stopped.
                      m.open_service_answers = {ok(), os_failure(1060)};
                      m.query_answers = {state(ServiceState::StartPending), state(ServiceState::StartPending),
                                         state(ServiceState::Running), state(ServiceState::Stopped)};
                      m.stop_answers = {os_failure(1061), os_failure(1061), state(ServiceState::StopPending)};
                    },
                    {OPEN_FOR_REMOVAL, "query", "send_stop", "sleep 100ms", "query", "send_stop", "sleep 100ms",
                     "query", "send_stop", "sleep 100ms", "query", "delete", "close service", OPEN_FOR_CHECK},
                    ""},
        RemovalCase{"PausedGetsTheStop",
                    [](FakeServiceManager& m) {
                      // Paused counts as needing a stop, unlike StopPending.
                      m.open_service_answers = {ok(), os_failure(1060)};
                      m.query_answers = {state(ServiceState::Paused), state(ServiceState::Stopped)};
                    },
                    {OPEN_FOR_REMOVAL, "query", "send_stop", "sleep 100ms", "query", "delete", "close service",
                     OPEN_FOR_CHECK},
                    ""},
        RemovalCase{"NotActiveAtTheStopMeansDeleteAtOnce",
                    [](FakeServiceManager& m) {
                      // The default query answers Running, so a stop is sent. Its 1062 answer
                      // leads straight to delete with no sleep or further query.
                      m.open_service_answers = {ok(), os_failure(1060)};
                      m.stop_answers = {os_failure(1062)};
                    },
                    {OPEN_FOR_REMOVAL, "query", "send_stop", "delete", "close service", OPEN_FOR_CHECK},
                    ""},
        RemovalCase{"MarkedForDeletionAtTheFirstOpenIsOnlyWaitedFor",
                    [](FakeServiceManager& m) {
                      // A failed open returns no handle, so no "close service" follows either
                      // check. The removal skips query, stop and delete and goes straight to
                      // waiting.
                      m.open_service_answers = {os_failure(1072), os_failure(1072), os_failure(1060)};
                    },
                    {OPEN_FOR_REMOVAL, OPEN_FOR_CHECK, "sleep 100ms", OPEN_FOR_CHECK},
                    ""},
        RemovalCase{"MarkedForDeletionAtTheDeleteCountsAsDeleted",
                    [](FakeServiceManager& m) {
                      // A delete answered 1072 is not reported and the deletion check still runs.
                      m.open_service_answers = {ok(), os_failure(1060)};
                      m.query_answers = {state(ServiceState::Stopped)};
                      m.delete_answers = {os_failure(1072)};
                    },
                    {OPEN_FOR_REMOVAL, "query", "delete", "close service", OPEN_FOR_CHECK},
                    ""},
        RemovalCase{"GoneAtTheDeleteCountsAsDeleted",
                    [](FakeServiceManager& m) {
                      // A delete answered 1060 is treated like 1072: success, then the check.
                      m.open_service_answers = {ok(), os_failure(1060)};
                      m.query_answers = {state(ServiceState::Stopped)};
                      m.delete_answers = {os_failure(1060)};
                    },
                    {OPEN_FOR_REMOVAL, "query", "delete", "close service", OPEN_FOR_CHECK},
                    ""},
        RemovalCase{"ManagerAccessRefused",
                    [](FakeServiceManager& m) { m.open_manager_answers = {os_failure(ACCESS_DENIED)}; },
                    {},
                    winapi_report("open Windows service manager", ACCESS_DENIED),
                    false},
        RemovalCase{"OpenRefused",
                    [](FakeServiceManager& m) { m.open_service_answers = {os_failure(ACCESS_DENIED)}; },
                    {OPEN_FOR_REMOVAL},
                    winapi_report("open existing helper service", ACCESS_DENIED)},
        RemovalCase{"QueryFails",
                    [](FakeServiceManager& m) {
                      // The query fails right after the removal open. Only that handle is closed,
                      // and no stop, delete or check follows.
                      m.open_service_answers = {ok()};
                      m.query_answers = {os_failure(ACCESS_DENIED)};
                    },
                    {OPEN_FOR_REMOVAL, "query", "close service"},
                    winapi_report("query helper service before stopping", ACCESS_DENIED)},
        RemovalCase{"QueryAnswersAnInvalidState",
                    [](FakeServiceManager& m) {
                      // 8 is one past the highest named state (7). The fake still reports it as a
                      // successful call, so the refusal comes from the state conversion, not from
                      // the OS.
                      m.open_service_answers = {ok()};
                      m.query_answers = {raw_state(8)};
                    },
                    {OPEN_FOR_REMOVAL, "query", "close service"},
                    invalid_state_report("query helper service before stopping", 8)},
        RemovalCase{"QueryAnswersStateZero",
                    [](FakeServiceManager& m) {
                      // 0 tests the lower end of the valid range.
                      m.open_service_answers = {ok()};
                      m.query_answers = {raw_state(0)};
                    },
                    {OPEN_FOR_REMOVAL, "query", "close service"},
                    invalid_state_report("query helper service before stopping", 0)},
        RemovalCase{"StopRefused",
                    [](FakeServiceManager& m) {
                      // The default query answers Running, which is what makes the command send
                      // the stop that then fails.
                      m.open_service_answers = {ok()};
                      m.stop_answers = {os_failure(ACCESS_DENIED)};
                    },
                    {OPEN_FOR_REMOVAL, "query", "send_stop", "close service"},
                    winapi_report("stop helper service", ACCESS_DENIED)},
        RemovalCase{"StopReturnsAnInvalidState",
                    [](FakeServiceManager& m) {
                      // A stop control's returned state is range-checked like a query's, even at
                      // the largest 32-bit value.
                      m.open_service_answers = {ok()};
                      m.stop_answers = {raw_state(4294967295u)};
                    },
                    {OPEN_FOR_REMOVAL, "query", "send_stop", "close service"},
                    invalid_state_report("stop helper service", 4294967295u)},
        RemovalCase{"DeleteRefused",
                    [](FakeServiceManager& m) {
                      // A refused delete ends the command before any deletion check.
                      m.open_service_answers = {ok()};
                      m.query_answers = {state(ServiceState::Stopped)};
                      m.delete_answers = {os_failure(ACCESS_DENIED)};
                    },
                    {OPEN_FOR_REMOVAL, "query", "delete", "close service"},
                    winapi_report("delete helper service", ACCESS_DENIED)},
        RemovalCase{"DeletionCheckRefused",
                    [](FakeServiceManager& m) {
                      // The second open is the first deletion check. Its failure is reported under
                      // the check's own context, and no close follows because no handle was
                      // returned.
                      m.open_service_answers = {ok(), os_failure(ACCESS_DENIED)};
                      m.query_answers = {state(ServiceState::Stopped)};
                    },
                    {OPEN_FOR_REMOVAL, "query", "delete", "close service", OPEN_FOR_CHECK},
                    winapi_report("check helper service deletion", ACCESS_DENIED)}),
    [](const auto& info) { return info.param.name; });

// A service that never stops: 10 s of polls, one every 100 ms from the first
// query, and the message names the state of the last query.
TEST(StopWait, TimesOutAfterTenSecondsNamingTheLastState) {
  // One run's script and expectations. stops_sent counts the send_stop calls made before the
  // timeout.
  struct Case {
    Script queries;
    Script stops;
    std::string state_name;
    int stops_sent;
  };
  // First case: StopPending throughout, so no stop is ever sent. Second: StartPending with every
  // stop answered 1061, so each of the 101 polls sends one. Third: one stop, accepted at the
  // Running query.
  const Case cases[] = {
      {{state(ServiceState::StopPending)}, {ok()}, "StopPending", 0},
      {{state(ServiceState::StartPending)}, {os_failure(1061)}, "StartPending", 101},
      {{state(ServiceState::Running), state(ServiceState::StopPending)}, {state(ServiceState::StopPending)},
       "StopPending", 1},
  };
  for (const Case& c : cases) {
    // Labels any failure with the case's state, since all three share one loop body.
    SCOPED_TRACE(c.state_name);
    FakeServiceManager manager;
    // Every open succeeds, because the single answer repeats. The deletion check is never reached,
    // since the stop wait times out first.
    manager.open_service_answers = {ok()};
    manager.query_answers = c.queries;
    manager.stop_answers = c.stops;

    const Result<void> result = uninstall_service(manager);

    EXPECT_EQ(report_of(result), "Error: timed out waiting for helper service to stop from " + c.state_name + "\n");
    // ASSERT rather than EXPECT, because front() and back() below would be undefined on an empty
    // vector.
    ASSERT_EQ(manager.query_times.size(), 101u);
    // Offset 0 shows no sleep comes before the first query. 10000 shows a query made exactly at
    // the 10 s mark still happens before giving up.
    EXPECT_EQ(manager.query_times.front(), 0);
    EXPECT_EQ(manager.query_times.back(), 10000);
    EXPECT_EQ(manager.count("sleep 100ms"), 100);
    EXPECT_EQ(manager.count("send_stop"), c.stops_sent);
    // A timed-out stop never goes on to delete.
    EXPECT_EQ(manager.count("delete"), 0);
    expect_handles_closed(manager);
  }
}

TEST(StopWait, AClockThatGoesBackCountsAsNoTimePassed) {
  FakeServiceManager manager;
  // Each sleep moves the fake clock 100 ms backwards, so the time measured from the first query
  // only shrinks.
  manager.sleep_step = -100ms;
  manager.open_service_answers = {ok(), os_failure(1060)};
  // Script{} starts empty and then() appends 150 StopPending answers and one Stopped. On a forward
  // clock those polls would take 15 s, past the 10 s limit.
  manager.query_answers = Script{}.then(state(ServiceState::StopPending), 150).then(state(ServiceState::Stopped));

  EXPECT_EQ(report_of(uninstall_service(manager)), "");
  // 151 queries means the wait ran through all 150 StopPending answers without timing out, then
  // deleted on Stopped.
  EXPECT_EQ(manager.count("query"), 151);
  EXPECT_EQ(manager.count("delete"), 1);
}

TEST(DeletionWait, GivesUpWhenTheServiceIsStillThereAfterTenSeconds) {
  FakeServiceManager manager;
  // 1072 at every open: the removal finds the service marked for deletion, and every check finds
  // it still there.
  manager.open_service_answers = {os_failure(1072)};

  const Result<void> result = uninstall_service(manager);

  EXPECT_EQ(report_of(result), "Error: timed out waiting for helper service deletion\n");
  // The first open of the removal, then 101 checks from 0 s to 10 s.
  ASSERT_EQ(manager.open_times.size(), 102u);
  // Entry 0 is the removal open. Entry 1, the first check, is also at 0 ms, since no sleep
  // precedes it.
  EXPECT_EQ(manager.open_times[1], 0);
  EXPECT_EQ(manager.open_times.back(), 10000);
  EXPECT_EQ(manager.count("sleep 100ms"), 100);
  // With no handle from the removal open, none of the stop or delete calls is made.
  EXPECT_EQ(manager.count("query") + manager.count("send_stop") + manager.count("delete"), 0);
  expect_handles_closed(manager);
}

// Opens run 51 ok (the removal plus 50 checks), then 49 answers of 1072, then 1060. That makes 100
// checks with 99 sleeps, so the last is at 99 × 100 = 9900 ms.
TEST(DeletionWait, EndsWhenTheServiceGoesWithinTenSeconds) {
  FakeServiceManager manager;
  // Still registered (opens) for a while, then marked for deletion, then gone at 9.9 s.
  manager.open_service_answers =
      Script{ok()}.then(ok(), 50).then(os_failure(1072), 49).then(os_failure(1060));
  // Stopped at the first query skips the stop, so the wait starts right after delete.
  manager.query_answers = {state(ServiceState::Stopped)};

  EXPECT_EQ(report_of(uninstall_service(manager)), "");
  EXPECT_EQ(manager.open_times.back(), 9900);
  // Every handle the wait opened was closed before its next sleep.
  EXPECT_EQ(manager.count("close service"), 1 + 50);
  expect_handles_closed(manager);
}

// ----- install

struct InstallRun {
  // Built and run inside the constructor, so each test reads the finished fake and result straight
  // after construction.
  FakeServiceManager manager;
  Result<void> result;
  explicit InstallRun(const std::function<void(FakeServiceManager&)>& script) {
    script(manager);
    // The script runs before install_service, the same ordering rule as in RemovalTest.
    result = install_service(manager);
  }
};

// The fixed tail after a successful removal: resolve the path, register, set recovery, then start.
const std::vector<std::string> CREATE_AND_START = {"executable_path", "create_service", "set_failure_actions",
                                                   "start_service"};

// The default removal open answers gone without giving a handle. Install then goes straight to
// CREATE_AND_START, and the default Running query ends the wait with no sleep.
TEST(Install, NothingInstalledRegistersStartsAndSucceedsAtTheFirstRunningQuery) {
  InstallRun run([](FakeServiceManager&) {});

  EXPECT_EQ(report_of(run.result), "");
  EXPECT_THAT(run.manager.calls, ElementsAreArray(concat({{"open_manager 0x3", OPEN_FOR_REMOVAL}, CREATE_AND_START,
                                                          {"query", "close service", "close manager"}})));
  ASSERT_TRUE(run.manager.registration);
  // The fake copies the registration before answering, so these fields hold the values exactly as
  // create_service received them.
  const auto& r = *run.manager.registration;
  EXPECT_EQ(r.name, u"TessarnHelperService");
  EXPECT_EQ(r.display_name, u"TessarnHelperService");
  EXPECT_EQ(r.access, 0x16u);
  EXPECT_EQ(r.service_type, 0x10u);
  EXPECT_EQ(r.start_type, 2u);
  EXPECT_EQ(r.error_control, 1u);
  EXPECT_EQ(r.command_line, u"C:\\Tessarn\\TessarnHelper.exe");
  ASSERT_TRUE(run.manager.failure_actions);
  // The recovery settings as durations. Their conversion into the manager's own units is checked
  // by the FailureActionsRecord tests further down.
  EXPECT_EQ(run.manager.failure_actions->reset_period, 86400s);
  EXPECT_THAT(run.manager.failure_actions->actions,
              ElementsAre(RecoveryAction{1, 5000ms}, RecoveryAction{1, 5000ms}, RecoveryAction{1, 5000ms}));
  expect_handles_closed(run.manager);
}

// One query script serves both phases, consumed in call order. Running, StopPending and Stopped go
// to the removal; StartPending and Running go to the wait after start.
TEST(Install, ARunningServiceIsStoppedDeletedAndGoneBeforeTheNewOneIsCreated) {
  InstallRun run([](FakeServiceManager& m) {
    m.open_service_answers = {ok(), ok(), os_failure(1060)};
    m.query_answers = {state(ServiceState::Running), state(ServiceState::StopPending), state(ServiceState::Stopped),
                       state(ServiceState::StartPending), state(ServiceState::Running)};
  });

  EXPECT_EQ(report_of(run.result), "");
  EXPECT_THAT(run.manager.calls,
              ElementsAreArray(concat({{"open_manager 0x3", OPEN_FOR_REMOVAL, "query", "send_stop", "sleep 100ms",
                                        "query", "sleep 100ms", "query", "delete", "close service"},
                                       DELETION_WAIT, CREATE_AND_START,
                                       {"query", "sleep 100ms", "query", "close service", "close manager"}})));
  expect_handles_closed(run.manager);
}

TEST(Install, PathWithABlankIsQuotedInTheRegistration) {
  // The space in the path is what triggers quoting. The fake returns this path from
  // executable_path.
  InstallRun run([](FakeServiceManager& m) { m.path = u"C:\\Program Files\\Tessarn\\TessarnHelper.exe"; });

  EXPECT_EQ(report_of(run.result), "");
  ASSERT_TRUE(run.manager.registration);
  EXPECT_EQ(run.manager.registration->command_line, u"\"C:\\Program Files\\Tessarn\\TessarnHelper.exe\"");
}

TEST(Install, AlreadyRunningAtTheStartGoesOnToTheWait) {
  InstallRun run([](FakeServiceManager& m) {
    // A 1056 answer from start_service is not a failure; the command goes on to poll the state.
    m.start_answers = {os_failure(1056)};
    m.query_answers = {state(ServiceState::StartPending), state(ServiceState::Running)};
  });

  EXPECT_EQ(report_of(run.result), "");
  EXPECT_EQ(run.manager.count("query"), 2);
  expect_handles_closed(run.manager);
}

// The single StartPending answer repeats for every query, so the running wait times out.
TEST(Install, StillStartPendingAfterTenSecondsNamesStartPendingAndKeepsTheRegistration) {
  InstallRun run([](FakeServiceManager& m) { m.query_answers = {state(ServiceState::StartPending)}; });

  EXPECT_EQ(report_of(run.result), "Error: timed out waiting for helper service to run from StartPending\n");
  ASSERT_EQ(run.manager.query_times.size(), 101u);
  EXPECT_EQ(run.manager.query_times.front(), 0);
  EXPECT_EQ(run.manager.query_times.back(), 10000);
  // A timed-out start leaves the new registration in place: no delete is called.
  EXPECT_EQ(run.manager.count("delete"), 0);
  // Once the service handle is closed, closing the manager is the very last call.
  EXPECT_EQ(run.manager.calls.back(), "close manager");
  expect_handles_closed(run.manager);
}

TEST(Install, TheRunningWaitNamesOtherPendingStatesToo) {
  // Each state is neither Running nor Stopped, so the wait polls until the 10 s timeout and names
  // the last state seen.
  for (const auto& [state_value, name] : {std::pair{ServiceState::ContinuePending, "ContinuePending"},
                                          std::pair{ServiceState::PausePending, "PausePending"},
                                          std::pair{ServiceState::Paused, "Paused"},
                                          std::pair{ServiceState::StopPending, "StopPending"}}) {
    // The lambda captures the loop's binding by reference. That is valid here because InstallRun
    // runs it before the iteration ends.
    InstallRun run([&](FakeServiceManager& m) { m.query_answers = {state(state_value)}; });
    EXPECT_EQ(report_of(run.result),
              std::string("Error: timed out waiting for helper service to run from ") + name + "\n");
  }
}

TEST(Install, FailsOnceTheServiceIsSeenStoppedBeforeRunning) {
  InstallRun run([](FakeServiceManager& m) {
    // The third answer, Running, is never used: the wait fails at the first Stopped without
    // another query.
    m.query_answers = {state(ServiceState::StartPending), state(ServiceState::Stopped), state(ServiceState::Running)};
  });

  EXPECT_EQ(report_of(run.result), "Error: helper service stopped during startup\n");
  EXPECT_EQ(run.manager.count("query"), 2);
  expect_handles_closed(run.manager);
}

struct InstallFailureCase {
  std::string name;
  std::function<void(FakeServiceManager&)> script;
  std::string report;
  // Matched from the end of the call list, because calls such as "query" and OPEN_FOR_CHECK can
  // appear more than once.
  std::string last_call;  // the last call before the handles are closed
  bool manager_opens = true;
};
void PrintTo(const InstallFailureCase& c, std::ostream* out) { *out << c.name; }

class InstallFailureTest : public ::testing::TestWithParam<InstallFailureCase> {};

TEST_P(InstallFailureTest, StopsAtTheFailedStepWithItsReport) {
  const InstallFailureCase& c = GetParam();
  InstallRun run(c.script);

  EXPECT_EQ(report_of(run.result), c.report);
  // Nothing after the failed step but the handles, service first.
  const auto& calls = run.manager.calls;
  // Searches with reverse iterators to find the last occurrence of last_call.
  const auto last = std::find(calls.rbegin(), calls.rend(), c.last_call);
  ASSERT_NE(last, calls.rend()) << c.last_call;
  // Copies the calls after last_call in reverse. For [..., "query", "close service", "close
  // manager"] this gives ["close manager", "close service"].
  std::vector<std::string> rest(calls.rbegin(), last);
  // rest.back() is the call right after the failed step. At most one service close may come first,
  // then only the manager close.
  if (!rest.empty() && rest.back() == "close service") rest.pop_back();
  if (c.manager_opens) {
    EXPECT_THAT(rest, ElementsAre("close manager"));
  } else {
    EXPECT_THAT(rest, IsEmpty());
  }
  expect_handles_closed(run.manager);
}

// ExecutablePathUnknown's report has no winapi layer, since the fake returns Error::from_os. In
// ExecutablePathHoldsANul, create_service is never called, so the nul is refused before the
// manager sees the registration; its explicit length of 10 keeps the embedded nul in the string.
// OldServiceNeverGoes ends at a deletion check.
INSTANTIATE_TEST_SUITE_P(
    Cases, InstallFailureTest,
    ::testing::Values(
        InstallFailureCase{"ManagerAccessRefused",
                           [](FakeServiceManager& m) { m.open_manager_answers = {os_failure(ACCESS_DENIED)}; },
                           winapi_report("open Windows service manager", ACCESS_DENIED), "open_manager 0x3", false},
        InstallFailureCase{"RemovalFailsWithItsOwnReport",
                           [](FakeServiceManager& m) { m.open_service_answers = {os_failure(ACCESS_DENIED)}; },
                           winapi_report("open existing helper service", ACCESS_DENIED), OPEN_FOR_REMOVAL},
        InstallFailureCase{"OldServiceNeverGoes",
                           [](FakeServiceManager& m) { m.open_service_answers = {os_failure(1072)}; },
                           "Error: timed out waiting for helper service deletion\n", OPEN_FOR_CHECK},
        InstallFailureCase{"ExecutablePathUnknown",
                           [](FakeServiceManager& m) { m.path = fail(Error::from_os(3)); },
                           "Error: resolve helper executable path\n\nCaused by:\n    " + os_error_text(3) + "\n",
                           "executable_path"},
        InstallFailureCase{"ExecutablePathHoldsANul",
                           [](FakeServiceManager& m) { m.path = std::u16string(u"C:\\a\0b.exe", 10); },
                           "Error: create helper service\n\nCaused by:\n    executable path contains a nul byte\n",
                           "executable_path"},
        InstallFailureCase{"CreateRefused",
                           [](FakeServiceManager& m) { m.create_answers = {os_failure(ACCESS_DENIED)}; },
                           winapi_report("create helper service", ACCESS_DENIED), "create_service"},
        InstallFailureCase{"RecoveryRefused",
                           [](FakeServiceManager& m) { m.failure_actions_answers = {os_failure(ACCESS_DENIED)}; },
                           winapi_report("configure helper service recovery", ACCESS_DENIED), "set_failure_actions"},
        InstallFailureCase{"StartRefused",
                           [](FakeServiceManager& m) { m.start_answers = {os_failure(1058)}; },
                           winapi_report("start helper service", 1058), "start_service"},
        InstallFailureCase{"QueryAfterStartFails",
                           [](FakeServiceManager& m) { m.query_answers = {os_failure(ACCESS_DENIED)}; },
                           winapi_report("query helper service after starting", ACCESS_DENIED), "query"},
        InstallFailureCase{"QueryAfterStartAnswersAnInvalidState",
                           [](FakeServiceManager& m) { m.query_answers = {raw_state(0)}; },
                           invalid_state_report("query helper service after starting", 0), "query"}),
    [](const auto& info) { return info.param.name; });

// ----- every call failing in turn

// A point of a command's course where a manager call can fail, and the
// context that its failure is reported under.
struct FaultPoint {
  // Compared with the fake's fault_points entries, which use the same call names.
  std::string call;
  // The text that must open the command's error report when this call fails.
  std::string context;
};

struct FaultCourse {
  std::string name;
  std::function<void(FakeServiceManager&)> script;
  // Takes install_service or uninstall_service directly, since both accept the fake and return
  // Result<void>.
  std::function<Result<void>(FakeServiceManager&)> run;
  // Must list every fault-able call in order: the run with nothing failing checks fault_points
  // against this list exactly.
  std::vector<FaultPoint> points;  // the whole course when nothing fails
};

// Runs the command once with each call of its course failing, then once more
// with nothing failing. Calls that return a state fail a second way too: with
// a state outside 1 to 7.
void run_with_each_call_failing(const FaultCourse& course) {
  // One past the highest named state. Answered as a success value, so only the state conversion
  // can refuse it.
  constexpr std::uint32_t INVALID_STATE = 8;
  std::vector<std::string> course_calls;
  // Just the call names, for comparing against fault_points.
  for (const auto& point : course.points) course_calls.push_back(point.call);

  // One extra round, at size + 1, where nothing fails.
  for (std::size_t failing = 1; failing <= course.points.size() + 1; ++failing) {
    const bool beyond = failing > course.points.size();
    // Only query and send_stop return a state, so only they get the second, invalid-state round.
    const bool returns_state =
        !beyond && (course_calls[failing - 1] == "query" || course_calls[failing - 1] == "send_stop");
    for (const bool invalid_state : {false, true}) {
      if (invalid_state && !returns_state) continue;
      SCOPED_TRACE(course.name + ", call " + std::to_string(failing) +
                   (invalid_state ? " answering state 8" : " failing"));
      // A fresh fake each round, so no script position or handle carries over from an earlier
      // round.
      FakeServiceManager manager;
      course.script(manager);
      manager.failing_call = failing;
      // raw_state gives code 0 with value 8, so the numbered call succeeds at the OS level but
      // returns an out-of-range state.
      if (invalid_state) manager.fault = raw_state(INVALID_STATE);

      const Result<void> result = course.run(manager);

      if (beyond) {
        EXPECT_FALSE(manager.fault_met);
        // Confirms the course list is exactly the order of calls when nothing fails.
        EXPECT_EQ(manager.fault_points, course_calls);
        EXPECT_EQ(report_of(result), "");
      } else {
        ASSERT_TRUE(manager.fault_met);
        // ASSERT before taking a prefix of `failing` entries below.
        ASSERT_GE(manager.fault_points.size(), failing);
        EXPECT_EQ(std::vector(manager.fault_points.begin(), manager.fault_points.begin() + failing),
                  std::vector(course_calls.begin(), course_calls.begin() + failing));
        const FaultPoint& point = course.points[failing - 1];
        const std::string report =
            invalid_state ? invalid_state_report(point.context, INVALID_STATE)
            : point.call == "executable_path"
                ? "Error: " + point.context + "\n\nCaused by:\n    " + os_error_text(ACCESS_DENIED) + "\n"
                : winapi_report(point.context, ACCESS_DENIED);
        EXPECT_EQ(report_of(result), report);
        // The failure ends the command: only the closes of its handles follow.
        std::vector<std::string> after;
        // Counts the fault-able calls seen so far. Closes and sleeps are skipped because the fake
        // never numbers them.
        std::size_t made = 0;
        for (const auto& call : manager.calls) {
          // Everything after the failing call is collected, sleeps included, so a sleep after the
          // failure also fails the check.
          if (made == failing) {
            after.push_back(call);
          } else if (!call.starts_with("close ") && !call.starts_with("sleep ")) {
            ++made;
          }
        }
        EXPECT_THAT(after, Each(::testing::StartsWith("close "))) << point.call;
      }
      expect_handles_closed(manager);
      // Every handle given out was closed, including when a failure came in the middle of the
      // course.
      EXPECT_EQ(manager.handles_closed(), manager.handles_given());
    }
  }
}

TEST(Faults, EachManagerCallFailingEndsTheCommandWithItsContextAndClosesEveryHandle) {
  // A scripted run that leaves every call in its course with a successful answer, so any single
  // call can be made the failing one.
  const auto running_service = [](FakeServiceManager& m) {
    // Found Running, stopped, deleted, still there at the first look and gone
    // at the second; the new one runs at the first query.
    m.open_service_answers = {ok(), ok(), os_failure(1060)};
    m.query_answers = {state(ServiceState::Running), state(ServiceState::Stopped), state(ServiceState::Running)};
  };
  // Both queries in the stop wait share one context. The two deletion checks do too, so the
  // expected report depends only on the call's position.
  const std::vector<FaultPoint> removal_of_running = {
      {"open_service", "open existing helper service"},
      {"query", "query helper service before stopping"},
      {"send_stop", "stop helper service"},
      {"query", "query helper service before stopping"},
      {"delete", "delete helper service"},
      {"open_service", "check helper service deletion"},
      {"open_service", "check helper service deletion"},
  };
  // Opening the manager is the first fault point of every course.
  const FaultPoint open_manager{"open_manager", "open Windows service manager"};
  const std::vector<FaultCourse> courses = {
      {"install over a running service", running_service, install_service,
       concat_all<FaultPoint>({{open_manager},
                               removal_of_running,
                               {{"executable_path", "resolve helper executable path"},
                                {"create_service", "create helper service"},
                                {"set_failure_actions", "configure helper service recovery"},
                                {"start_service", "start helper service"},
                                {"query", "query helper service after starting"}}})},
      {"uninstall of a running service", running_service, uninstall_service,
       concat_all<FaultPoint>({{open_manager}, removal_of_running})},
      {"uninstall of a service marked for deletion",
       [](FakeServiceManager& m) { m.open_service_answers = {os_failure(1072), ok(), os_failure(1060)}; },
       uninstall_service,
       {open_manager,
        {"open_service", "open existing helper service"},
        {"open_service", "check helper service deletion"},
        {"open_service", "check helper service deletion"}}},
  };
  // Each course goes through every failing position, plus its invalid-state rounds and one round
  // with nothing failing.
  for (const FaultCourse& course : courses) run_with_each_call_failing(course);
}

// ----- the registration's command line

TEST(QuoteServicePath, QuotesOnlyWhenABlankOrQuoteNeedsIt) {
  // Quotes are added for a space, tab, newline, vertical tab, a quote or an empty path. \r, \f and
  // non-ASCII text alone do not trigger them.
  const std::pair<std::u16string, std::u16string> cases[] = {
      {u"C:\\Tessarn\\TessarnHelper.exe", u"C:\\Tessarn\\TessarnHelper.exe"},
      {u"C:\\Program Files\\Tessarn\\TessarnHelper.exe", u"\"C:\\Program Files\\Tessarn\\TessarnHelper.exe\""},
      {u"", u"\"\""},
      {u"C:\\a\tb.exe", u"\"C:\\a\tb.exe\""},
      {u"C:\\a\nb.exe", u"\"C:\\a\nb.exe\""},
      {u"C:\\a\vb.exe", u"\"C:\\a\vb.exe\""},
      // Other control characters need no quotes.
      {u"C:\\a\rb\fc.exe", u"C:\\a\rb\fc.exe"},
      // Backslashes before a quote: n become 2n+1; at the end: n become 2n.
      {u"a\"b", u"\"a\\\"b\""},
      {u"a\\\"b", u"\"a\\\\\\\"b\""},
      {u"a\\\\\"b", u"\"a\\\\\\\\\\\"b\""},
      {u"C:\\a b\\", u"\"C:\\a b\\\\\""},
      {u"C:\\a b\\\\", u"\"C:\\a b\\\\\\\\\""},
      // Backslashes anywhere else stay as they are, and so does non-ASCII text.
      {u"C:\\Prögrams ünd\\\\x\\y.exe", u"\"C:\\Prögrams ünd\\\\x\\y.exe\""},
      {u"\\\\server\\share\\helper.exe", u"\\\\server\\share\\helper.exe"},
  };
  // Each path is checked both for its exact quoted form and for its round trip.
  for (const auto& [path, expected] : cases) {
    const std::u16string quoted = quote_service_path(path);
    EXPECT_EQ(quoted, expected) << utf16_to_utf8(path);
    // As an argument after the program name, it splits back into the path.
    const auto split = split_command_line(u"prog " + quoted);
    ASSERT_EQ(split.size(), 2u) << utf16_to_utf8(path);
    EXPECT_EQ(split[1], path);
  }
}

// ----- the manager layer's own values

TEST(ServiceState, NamesAndValidRange) {
  // The seven named states and their values. A value outside 1 to 7 has no name.
  const std::pair<std::uint32_t, const char*> names[] = {{1, "Stopped"},         {2, "StartPending"},
                                                         {3, "StopPending"},     {4, "Running"},
                                                         {5, "ContinuePending"}, {6, "PausePending"},
                                                         {7, "Paused"}};
  for (const auto& [value, name] : names) {
    const auto state_value = service_state_from(value);
    ASSERT_TRUE(state_value) << value;
    EXPECT_EQ(service_state_name(*state_value), name);
  }
  // 0 and 8 sit just outside the range. 0x80000004 has Running's low bits with a high bit set, so
  // the value is not masked before the check.
  for (const std::uint32_t value : {0u, 8u, 0x80000004u}) {
    const auto refused = service_state_from(value);
    ASSERT_FALSE(refused) << value;
    // Without a context the report has one cause level, unlike invalid_state_report.
    EXPECT_EQ(failure_report(refused.error()),
              "Error: invalid service status value\n\nCaused by:\n    invalid unsigned integer for the target type: " +
                  std::to_string(value) + "\n");
  }
}

TEST(ServiceText, RefusesANulNamingTheField) {
  // A name with no nul is accepted.
  EXPECT_TRUE(ServiceText::from(u"TessarnHelperService", "service name"));
  for (const char* field : {"service name", "display name", "executable path"}) {
    // The explicit length of 14 keeps the embedded nul; constructing from the pointer alone would
    // stop at it.
    const auto refused = ServiceText::from(std::u16string(u"Tessarn\0Helper", 14), field);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), std::string(field) + " contains a nul byte");
    // The refusal is a single error with no cause chain.
    EXPECT_EQ(refused.error().cause(), nullptr);
  }
}

// What the manager is given for recovery, field by field in its own units:
// restart after 5000 milliseconds, three times, failures counted over 86400
// seconds. The fake only sees the durations, so a slip in units, type or count
// on the way to these fields would pass every other test.
TEST(FailureActionsRecord, HelperRecoveryFieldsAreInTheManagersUnits) {
  // Checks the record built from the helper's own recovery settings, not from values written in
  // this test.
  const FailureActionsRecord record = failure_actions_record(helper_failure_actions());
  struct Field {
    std::string name;
    // Optional, so an entry missing from a record with fewer than three actions shows up as a
    // mismatch instead of an out-of-range index.
    std::optional<std::uint32_t> value;
    std::uint32_t expected;
  };
  std::vector<Field> fields = {
      {"dwResetPeriod", record.reset_period_seconds, 86400},
      {"cActions", static_cast<std::uint32_t>(record.actions.size()), 3},
  };
  for (std::size_t i = 0; i < 3; ++i) {
    // Reads only entries that exist.
    const bool present = i < record.actions.size();
    const std::string entry = "lpsaActions[" + std::to_string(i) + "].";
    fields.push_back({entry + "Type", present ? std::optional(record.actions[i].type) : std::nullopt,
                      1 /* SC_ACTION_RESTART */});
    fields.push_back({entry + "Delay", present ? std::optional(record.actions[i].delay_milliseconds) : std::nullopt,
                      5000});
  }
  for (const Field& field : fields) {
    SCOPED_TRACE(field.name);
    // The trace names the failing field, using the manager's own field names.
    EXPECT_EQ(field.value, field.expected);
  }
}

}  // namespace

// Defined outside the anonymous namespace so gtest can use it to print a FailureActionsRecord that
// fails EXPECT_EQ, showing reset and actions rather than raw bytes.
void PrintTo(const FailureActionsRecord& record, std::ostream* out) {
  *out << "{reset " << record.reset_period_seconds << " s, actions";
  for (const FailureActionEntry& action : record.actions) {
    *out << " {" << action.type << ", " << action.delay_milliseconds << " ms}";
  }
  *out << "}";
}

namespace {

TEST(FailureActionsRecord, DurationsBecomeTheFieldsUnitsWithoutWrapping) {
  // The largest value a 32-bit field can hold, which durations too long for their field are
  // clamped to.
  constexpr std::uint32_t LARGEST = 0xFFFFFFFF;
  struct Case {
    const char* name;
    FailureActions actions;
    FailureActionsRecord record;
  };
  // 90 s stays 90, 250 ms stays 250 and 1 min becomes 60000 ms. 2^33 s and 2^40 ms both exceed 32
  // bits and become the largest value instead of wrapping. Negative durations become 0.
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"seconds and milliseconds",
       {90s, {RecoveryAction{0, 250ms}, RecoveryAction{1, 1min}}},
       {90, {{0, 250}, {1, 60000}}}},
      {"too long for the field",
       {std::chrono::seconds(1LL << 33), {RecoveryAction{1, std::chrono::milliseconds(1LL << 40)}}},
       {LARGEST, {{1, LARGEST}}}},
      {"negative", {-1s, {RecoveryAction{1, -5ms}}}, {0, {{1, 0}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure_actions_record(c.actions), c.record);
  }
}

TEST(ServiceCallCode, OnlyAFailedCallCarriesACode) {
  // Only a bare Error::winapi yields its code.
  EXPECT_EQ(service_call_code(Error::winapi(1060)), 1060u);
  // Once a context wraps it, the outer error carries no code.
  EXPECT_EQ(service_call_code(Error::winapi(1060).context("open existing helper service")), std::nullopt);
  EXPECT_EQ(service_call_code(Error("service name contains a nul byte")), std::nullopt);
  EXPECT_EQ(service_call_code(service_state_from(9).error()), std::nullopt);
  // An OS error made with from_os has no code either, even when its number is the same.
  EXPECT_EQ(service_call_code(Error::from_os(1060)), std::nullopt);
  // Told by what made the error, not by its text.
  EXPECT_EQ(service_call_code(Error("IO error in winapi call", Error::from_os(1060))), std::nullopt);
}

}  // namespace
}  // namespace tessarn::service
