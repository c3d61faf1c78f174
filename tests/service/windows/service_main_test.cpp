// The service main's course against a fake status sink, with the real server
// on loopback: the exact reports the Service Control Manager would see, and
// the control handler's answers.
#include "service/windows/service_main.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "service/hub/api/routes.hpp"

namespace tessarn::service {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

// The error code the fake returns for a failing report; the expected failure texts in the
// parameterized cases are built from os_error_text of this same value, so the two stay in step.
constexpr std::uint32_t INVALID_HANDLE = 6;

// Success maps to an empty string and a failure to its full rendered report, so one EXPECT_EQ
// compares a whole result and an empty expectation means success.
std::string report_of(const Result<void>& result) { return result ? "" : failure_report(result.error()); }

// Turns a status report back into the short name the fake records, by whole-value comparison
// against the five fixed reports; any report differing in any field falls through to the last
// line, which keeps its state for diagnosis, e.g. stopped_report(2) prints "unexpected report,
// state 1".
std::string name_of(const ServiceStatusReport& report) {
  if (report == STARTING_REPORT) return "Starting";
  if (report == RUNNING_REPORT) return "Running";
  if (report == STOPPING_REPORT) return "Stopping";
  if (report == stopped_report(0)) return "Stopped 0";
  if (report == stopped_report(1)) return "Stopped 1";
  return "unexpected report, state " + std::to_string(report.current_state);
}

// Records what the manager would see, in order, and calls the registered
// handler the way the manager does.
class FakeServiceHost : public ServiceHostApi {
 public:
  // When set, registration is recorded and then fails with a winapi error of this code, storing no
  // context; control() dereferences the stored context, so it needs a prior successful
  // registration.
  std::optional<std::uint32_t> register_failure;
  // The report with this name fails with INVALID_HANDLE.
  std::string failing_report;
  // Runs after each report is recorded, on the reporting thread.
  std::function<void(const std::string&)> on_report;

  // Keeps the context so control() can later hand it to handle_service_control, as the manager
  // would.
  Result<void> register_control_handler(std::unique_ptr<ServiceControlContext> context) override {
    record("register");
    if (register_failure) return fail(Error::winapi(*register_failure));
    context_ = std::move(context);
    return {};
  }

  // The report is recorded before on_report runs, so a stop sent from the callback lands after it
  // in the log; the failure is returned only after the callback, so a failing Running report still
  // delivers the stop.
  Result<void> report_status(const ServiceStatusReport& report) override {
    const std::string name = name_of(report);
    const bool failing = name == failing_report;
    record(failing ? name + " (failed)" : name);
    if (on_report) on_report(name);
    if (failing) return fail(Error::winapi(INVALID_HANDLE));
    return {};
  }

  // The kind goes into the ordered event log while the text is kept apart, so tests check sequence
  // and content separately.
  void write_event(EventKind kind, const std::string& text) noexcept override {
    record(kind == EventKind::Error ? "error event" : "warning event");
    std::lock_guard lock(mutex_);
    event_texts_.push_back(text);
  }

  // A control as the manager would send it to the registered handler.
  std::uint32_t control(std::uint32_t code) { return handle_service_control(code, *context_); }

  // Reports come from the service main's thread while the test thread reads, so every access to
  // the logs takes the mutex.
  void record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Returns a copy taken under the lock, so callers never see the vector change under them.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::string> event_texts() {
    std::lock_guard lock(mutex_);
    return event_texts_;
  }

 private:
  std::unique_ptr<ServiceControlContext> context_;
  std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<std::string> event_texts_;
};

// Answers every route at once; the service main's tests need a server, not a Core.
class IdleCore : public hub::CoreOperations {
 public:
  // Canned replies with no process behind them; only the server's routing and lifetime matter
  // here.
  std::expected<hub::PingReply, hub::ApiError> ping(std::string) override {
    return hub::PingReply::helper_path("helper");
  }
  std::expected<hub::CoreStarted, hub::ApiError> start(hub::StartParams params) override {
    // Echoes the requested session id back.
    return hub::CoreStarted{params.session_id, 1};
  }
  std::expected<hub::StopOutcome, hub::ApiError> stop(hub::StopParams params) override {
    return hub::StopOutcome{hub::StopResult{params.session_id, false, std::nullopt}};
  }
  std::string logs() override { return "idle\n"; }
};

// The real server on 127.0.0.1:`port` (0: a free one) with an idle Core; its
// final Core release is recorded among the reports.
struct ServerOnLoopback {
  // Port 0 lets the system choose a free port; the chosen one is delivered through bound.
  explicit ServerOnLoopback(FakeServiceHost& host, std::uint16_t port = 0) : host(host), port(port) {}

  FakeServiceHost& host;
  std::uint16_t port;
  IdleCore core;
  // Set once by on_bound; a promise can be satisfied only once, so each object serves a single
  // server run.
  std::promise<std::uint16_t> bound;
  // When set, release_core records itself and then fails with this error, letting a test see how
  // the service main treats a Core it could not release.
  std::optional<Error> release_failure;

  // The runner captures this, so the ServerOnLoopback must outlive the run it is given to.
  ServerRunner runner() {
    return [this](hub::StopSignal::Waiter stop, hub::ServerHooks hooks) {
      hub::ServerOptions options;
      options.port = port;
      options.core = &core;
      options.worker_threads = 2;
      options.blocking_threads = 1;
      options.on_bound = [this](std::uint16_t p) { bound.set_value(p); };
      options.release_core = [this]() -> Result<void> {
        host.record("release core");
        if (release_failure) return fail(*release_failure);
        return {};
      };
      return hub::run_helper_server(std::move(stop), std::move(hooks), std::move(options));
    };
  }
};

// One GET over HTTP/1.1; the status line of the reply.
std::string status_line_of_get(std::uint16_t port, const std::string& path) {
  // Connects, sends a request with Connection: close so the server closes after replying, and
  // reads until that close; the read's error is ignored because reaching end of stream ends the
  // read with an error code.
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  asio::write(socket, asio::buffer("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
  std::string reply;
  boost::system::error_code ec;
  asio::read(socket, asio::dynamic_buffer(reply), ec);
  // Everything before the first CRLF, e.g. "HTTP/1.1 200 OK"; with no CRLF, find yields npos and
  // the whole reply is returned.
  return reply.substr(0, reply.find("\r\n"));
}

// The pending states carry check-point 1 and wait hint 10000 while Running and Stopped carry
// zeros; only Running accepts a control, and stopped_report places its argument in the exit-code
// field.
TEST(ServiceReports, CarryTheirFixedValues) {
  // type, state, controls, exit code, service-specific code, check-point, wait hint
  EXPECT_EQ(STARTING_REPORT, (ServiceStatusReport{0x10, 2, 0, 0, 0, 1, 10000}));
  EXPECT_EQ(RUNNING_REPORT, (ServiceStatusReport{0x10, 4, 1, 0, 0, 0, 0}));
  EXPECT_EQ(STOPPING_REPORT, (ServiceStatusReport{0x10, 3, 0, 0, 0, 1, 10000}));
  EXPECT_EQ(stopped_report(0), (ServiceStatusReport{0x10, 1, 0, 0, 0, 0, 0}));
  EXPECT_EQ(stopped_report(1), (ServiceStatusReport{0x10, 1, 0, 1, 0, 0, 0}));
}

// The service main runs on another thread; the test waits for Running through the callback, checks
// the server answers on loopback, then stops it through the registered handler.
TEST(ServiceMain, NormalStopReportsEachStepOnceInOrder) {
  FakeServiceHost host;
  std::promise<void> running;
  host.on_report = [&](const std::string& name) {
    if (name == "Running") running.set_value();
  };
  ServerOnLoopback server(host);
  auto bound = server.bound.get_future();
  // The lambda captures by reference; the future from std::async waits in its destructor, so host
  // and server outlive the run.
  auto finished = std::async(std::launch::async, [&] { return run_helper_service(host, server.runner()); });

  ASSERT_EQ(running.get_future().wait_for(10s), std::future_status::ready);
  // bound.get() blocks until the server has bound, so the request never races the listen.
  EXPECT_EQ(status_line_of_get(bound.get(), "/logs"), "HTTP/1.1 200 OK");
  EXPECT_EQ(host.control(scm::CONTROL_STOP), scm::CODE_NO_ERROR);
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);

  EXPECT_EQ(report_of(finished.get()), "");
  // Stopping is reported before the Core is released, and Stopped with exit code 0 comes last,
  // after the release.
  EXPECT_THAT(host.events(), ElementsAre("register", "Starting", "Running", "Stopping", "release core", "Stopped 0"));
}

// The stop is set while the Running report is still being sent; the run must still end, so the
// signal has to hold a stop set before anyone waits on it.
TEST(ServiceMain, AStopBeforeTheServerWaitsStillCounts) {
  FakeServiceHost host;
  // The stop arrives while the Running report is still being sent.
  host.on_report = [&](const std::string& name) {
    if (name == "Running") {
      EXPECT_EQ(host.control(scm::CONTROL_STOP), scm::CODE_NO_ERROR);
    }
  };
  ServerOnLoopback server(host);
  auto finished = std::async(std::launch::async, [&] { return run_helper_service(host, server.runner()); });
  ASSERT_EQ(finished.wait_for(10s), std::future_status::ready);

  EXPECT_EQ(report_of(finished.get()), "");
  EXPECT_THAT(host.events(), ElementsAre("register", "Starting", "Running", "Stopping", "release core", "Stopped 0"));
}

// An acceptor holds a loopback port so the server's bind fails; the run is called directly because
// it ends without waiting for any stop.
TEST(ServiceMain, TakenPortEndsStoppedWithExitCodeOneAndNeverRunning) {
  asio::io_context io;
  tcp::acceptor holder(io);
  holder.open(tcp::v4());
  holder.bind({asio::ip::address_v4::loopback(), 0});
  holder.listen();
  FakeServiceHost host;
  ServerOnLoopback server(host, holder.local_endpoint().port());

  const Result<void> result = run_helper_service(host, server.runner());

  // Neither Running, Stopping nor a Core release appears: a bind failure goes straight to an error
  // event and Stopped with exit code 1.
  EXPECT_THAT(host.events(), ElementsAre("register", "Starting", "error event", "Stopped 1"));
  ASSERT_FALSE(result);
  // The returned error wraps the bind failure in "run helper service", while the event log gets
  // the report of the inner cause alone.
  EXPECT_EQ(result.error().message(), "run helper service");
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_TRUE(result.error().cause()->message().starts_with("bind helper server: ")) << report_of(result);
  // The entry reads as the Linux foreground mode's report of the same failure.
  EXPECT_THAT(host.event_texts(), ElementsAre(failure_report(*result.error().cause())));
}

// A failed Core release after a clean run becomes a warning event between the release and Stopped
// 0, and the run still returns success.
TEST(ServiceMain, ACoreThatCouldNotBeStoppedAtTheEndIsAWarningOfACleanRun) {
  FakeServiceHost host;
  host.on_report = [&](const std::string& name) {
    // The handler's answer is not checked here; only the ordering of reports matters.
    if (name == "Running") host.control(scm::CONTROL_STOP);
  };
  ServerOnLoopback server(host);
  server.release_failure = Error::winapi(5).context("stop the managed Core on shutdown");

  EXPECT_EQ(report_of(run_helper_service(host, server.runner())), "");
  EXPECT_THAT(host.events(),
              ElementsAre("register", "Starting", "Running", "Stopping", "release core", "warning event", "Stopped 0"));
  EXPECT_THAT(host.event_texts(), ElementsAre(failure_report(*server.release_failure)));
}

// A failed report, or a server that fails without the network: what is
// still reported, and the error the service main ends with.
struct ReportFailureCase {
  std::string name;
  std::optional<std::uint32_t> register_failure;
  std::string failing_report;
  // The expected log, in order, including "(failed)" marks and event kinds.
  std::vector<std::string> events;
  // The rendered result, empty when the run succeeds.
  std::string report;
  // The event log entry, when there is one.
  std::string event;
  // Whether the runner is invoked at all; failures before Running never reach it.
  bool server_runs = true;
};
// Lets gtest print the case by its name instead of its raw bytes.
void PrintTo(const ReportFailureCase& c, std::ostream* out) { *out << c.name; }

class ServiceMainFailureTest : public ::testing::TestWithParam<ReportFailureCase> {};

TEST_P(ServiceMainFailureTest, ReportsAndEndsSo) {
  const ReportFailureCase& c = GetParam();
  FakeServiceHost host;
  host.register_failure = c.register_failure;
  host.failing_report = c.failing_report;
  // A stop as soon as the service runs.
  host.on_report = [&](const std::string& name) {
    if (name.starts_with("Running")) host.control(scm::CONTROL_STOP);
  };
  ServerOnLoopback server(host);
  bool server_ran = false;
  // Wraps the real runner only to note that it was invoked.
  const ServerRunner runner = [&](hub::StopSignal::Waiter stop, hub::ServerHooks hooks) {
    server_ran = true;
    return server.runner()(std::move(stop), std::move(hooks));
  };

  const Result<void> result = run_helper_service(host, runner);

  EXPECT_EQ(report_of(result), c.report);
  EXPECT_EQ(host.events(), c.events);
  // An empty event means no event log entry is expected.
  EXPECT_EQ(host.event_texts(), c.event.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.event});
  EXPECT_EQ(server_ran, c.server_runs);
}

// Registration and Starting failures end with no Stopped report and an event text equal to the
// returned report; a Running failure wraps the error in "run helper service" while the event holds
// the inner one; a Stopping failure is ignored; a failing Stopped report turns a clean run into an
// error.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceMainFailureTest,
    ::testing::Values(
        ReportFailureCase{"HandlerRegistrationFails", 1063, "", {"register", "error event"},
                          "Error: register helper service control handler\n\nCaused by:\n"
                          "    0: IO error in winapi call\n    1: " +
                              os_error_text(1063) + "\n",
                          "Error: register helper service control handler\n\nCaused by:\n"
                          "    0: IO error in winapi call\n    1: " +
                              os_error_text(1063) + "\n",
                          false},
        ReportFailureCase{"StartingReportFails", std::nullopt, "Starting",
                          {"register", "Starting (failed)", "error event"},
                          "Error: report helper service startup\n\nCaused by:\n"
                          "    0: IO error in winapi call\n    1: " +
                              os_error_text(INVALID_HANDLE) + "\n",
                          "Error: report helper service startup\n\nCaused by:\n"
                          "    0: IO error in winapi call\n    1: " +
                              os_error_text(INVALID_HANDLE) + "\n",
                          false},
        ReportFailureCase{"RunningReportFails", std::nullopt, "Running",
                          {"register", "Starting", "Running (failed)", "error event", "Stopped 1"},
                          "Error: run helper service\n\nCaused by:\n    0: report helper service running\n"
                          "    1: IO error in winapi call\n    2: " +
                              os_error_text(INVALID_HANDLE) + "\n",
                          "Error: report helper service running\n\nCaused by:\n"
                          "    0: IO error in winapi call\n    1: " +
                              os_error_text(INVALID_HANDLE) + "\n"},
        ReportFailureCase{"StoppingReportFailureIsIgnored", std::nullopt, "Stopping",
                          {"register", "Starting", "Running", "Stopping (failed)", "release core", "Stopped 0"}, "",
                          ""},
        ReportFailureCase{"StoppedReportFailsAfterACleanRun", std::nullopt, "Stopped 0",
                          {"register", "Starting", "Running", "Stopping", "release core", "Stopped 0 (failed)",
                           "error event"},
                          "Error: report helper service stopped\n\nCaused by:\n"
                          "    0: IO error in winapi call\n    1: " +
                              os_error_text(INVALID_HANDLE) + "\n",
                          "Error: report helper service stopped\n\nCaused by:\n"
                          "    0: IO error in winapi call\n    1: " +
                              os_error_text(INVALID_HANDLE) + "\n"}),
    [](const auto& info) { return info.param.name; });

// Both a returned error and a thrown exception from the runner end in an error event and Stopped
// with exit code 1; a thrown exception's message becomes the single unnumbered cause line.
TEST(ServiceMain, AServerThatFailsWithoutListeningEndsStoppedWithExitCodeOne) {
  struct Case {
    std::string name;
    ServerRunner runner;
    std::string report;
  };
  const Case cases[] = {
      {"runtime",
       [](hub::StopSignal::Waiter, hub::ServerHooks) -> Result<void> {
         return fail(Error("create helper runtime", Error("Resource temporarily unavailable")));
       },
       "Error: run helper service\n\nCaused by:\n    0: create helper runtime\n"
       "    1: Resource temporarily unavailable\n"},
      {"exception",
       [](hub::StopSignal::Waiter, hub::ServerHooks) -> Result<void> { throw std::runtime_error("out of threads"); },
       "Error: run helper service\n\nCaused by:\n    out of threads\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServiceHost host;
    // The Stopped report's own failure is then not what the error tells.
    host.failing_report = "Stopped 1";
    EXPECT_EQ(report_of(run_helper_service(host, c.runner)), c.report);
    EXPECT_THAT(host.events(), ElementsAre("register", "Starting", "error event", "Stopped 1 (failed)"));
  }
}

// Each code gets a fresh signal, so the wake count belongs to that code alone; only code 1 sets
// it, 1 and 4 answer 0, and every other value, including 0 and the maximum, answers 120.
TEST(ControlHandler, AnswersStopAndInterrogateOnlyAndOnlyStopSetsTheSignal) {
  struct Case {
    std::uint32_t control;
    std::uint32_t answer;
    bool stops;
  };
  const Case cases[] = {
      {1, 0, true},     // stop
      {4, 0, false},    // interrogate
      {2, 120, false},  // pause
      {3, 120, false},  // continue
      {5, 120, false},  // shutdown
      {6, 120, false},  // parameter change
      {7, 120, false},  {8, 120, false},  {9, 120, false}, {10, 120, false},  // network binding
      {11, 120, false}, {12, 120, false}, {13, 120, false},                   // device, hardware profile, power
      {14, 120, false}, {15, 120, false}, {16, 120, false},                   // session change, pre-shutdown, time
      {32, 120, false}, {64, 120, false},                                     // trigger, user-mode reboot
      {128, 120, false}, {200, 120, false}, {255, 120, false},               // user-defined
      {0, 120, false},  {0xFFFFFFFF, 120, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    auto [setter, waiter] = hub::StopSignal::create();
    int wakes = 0;
    // Counting wakes right after the call assumes the callback has run by the time
    // handle_service_control returns.
    waiter.on_set([&] { ++wakes; });
    const ServiceControlContext context{setter};

    EXPECT_EQ(handle_service_control(c.control, context), c.answer);
    EXPECT_EQ(wakes, c.stops ? 1 : 0);
  }
}

// A repeated stop answers no error without waking the waiter again, and interrogate after a stop
// still answers no error.
TEST(ControlHandler, ASecondStopAnswersNoErrorAndChangesNothing) {
  auto [setter, waiter] = hub::StopSignal::create();
  int wakes = 0;
  waiter.on_set([&] { ++wakes; });
  const ServiceControlContext context{setter};

  EXPECT_EQ(handle_service_control(scm::CONTROL_STOP, context), scm::CODE_NO_ERROR);
  EXPECT_EQ(handle_service_control(scm::CONTROL_STOP, context), scm::CODE_NO_ERROR);
  EXPECT_EQ(handle_service_control(scm::CONTROL_INTERROGATE, context), scm::CODE_NO_ERROR);
  EXPECT_EQ(wakes, 1);
}

}  // namespace
}  // namespace tessarn::service
