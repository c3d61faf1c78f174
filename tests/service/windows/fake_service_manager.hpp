// A scripted Service Control Manager with a fake clock, for the install and
// uninstall logic's tests.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <cstdio>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/windows/service_manager.hpp"

namespace tessarn::service::fakes {

// The answer to one call: an OS error code, or success with a value (a state
// for queries and stop controls).
struct Answer {
  std::uint32_t code = 0;
  std::uint32_t value = 0;
};
inline Answer ok() { return {}; }
inline Answer os_failure(std::uint32_t code) { return {.code = code}; }
inline Answer state(ServiceState state) { return {.value = static_cast<std::uint32_t>(state)}; }
inline Answer raw_state(std::uint32_t value) { return {.value = value}; }

// Answers calls in order; the last answer repeats for every later call.
class Script {
 public:
  Script(std::initializer_list<Answer> answers) : answers_(answers) {}
  // `count` copies of `answer` at the end.
  Script& then(Answer answer, int count = 1) {
    answers_.insert(answers_.end(), count, answer);
    return *this;
  }
  Answer next() {
    const Answer answer = answers_.front();
    if (answers_.size() > 1) answers_.pop_front();
    return answer;
  }

 private:
  std::deque<Answer> answers_;
};

class FakeServiceManager : public ServiceManagerApi {
 public:
  using Clock = std::chrono::steady_clock;

  // Scripted behaviour. By default a manager opens, nothing is installed,
  // and a new service starts and runs at once.
  Script open_manager_answers{ok()};
  Script open_service_answers{os_failure(scm::CODE_SERVICE_DOES_NOT_EXIST)};
  Script query_answers{state(ServiceState::Running)};
  Script stop_answers{state(ServiceState::StopPending)};
  Script delete_answers{ok()};
  Script create_answers{ok()};
  Script failure_actions_answers{ok()};
  Script start_answers{ok()};
  Result<std::u16string> path = u"C:\\Tessarn\\TessarnHelper.exe";
  // How far each sleep moves the clock; a negative step makes it go back.
  std::chrono::milliseconds sleep_step{100};

  // Fault injection. The calls that can fail (all but closes, sleeps and the
  // clock) are numbered from 1 in the order they are made; the one numbered
  // `failing_call` answers with `fault` in place of its scripted answer.
  std::optional<std::size_t> failing_call;
  Answer fault = os_failure(5);
  // Every call that could have failed, in order, and whether the fault was met.
  std::vector<std::string> fault_points;
  bool fault_met = false;

  // What happened, one line per call: "open_service 0x10024", "query", "sleep 100ms", "close service", ...
  std::vector<std::string> calls;
  std::vector<std::u16string> opened_names;
  struct Registration {
    std::u16string name;
    std::u16string display_name;
    std::uint32_t access, service_type, start_type, error_control;
    std::u16string command_line;
  };
  std::optional<Registration> registration;
  std::optional<FailureActions> failure_actions;
  // Every fault of handle use: a close of an unknown handle, a manager closed
  // while a service handle of it is open, a call on a closed handle.
  std::vector<std::string> handle_faults;

  Clock::time_point start_time = Clock::time_point{} + std::chrono::hours(1);
  Clock::time_point clock = start_time;
  // Clock offsets (ms) of every query and every open_service.
  std::vector<long long> query_times;
  std::vector<long long> open_times;

  ~FakeServiceManager() override = default;

  int count(std::string_view prefix) const {
    int n = 0;
    for (const auto& call : calls) n += call.starts_with(prefix) ? 1 : 0;
    return n;
  }
  std::size_t open_handle_count() const { return open_.size(); }
  std::size_t handles_given() const { return handles_given_; }
  std::size_t handles_closed() const { return handles_closed_; }

  Result<ManagerHandle> open_manager(std::uint32_t access) override {
    calls.push_back("open_manager " + hex(access));
    if (const Answer answer = answer_of("open_manager", open_manager_answers); answer.code != 0) {
      return fail(Error::winapi(answer.code));
    }
    return ManagerHandle({this, allocate(ScmHandleKind::Manager)});
  }

  Result<ServiceHandle> open_service(const ManagerHandle& manager, const ServiceText& name,
                                     std::uint32_t access) override {
    calls.push_back("open_service " + hex(access));
    check_open(manager.get().value, ScmHandleKind::Manager);
    opened_names.emplace_back(name.view());
    open_times.push_back(elapsed_ms());
    if (const Answer answer = answer_of("open_service", open_service_answers); answer.code != 0) {
      return fail(Error::winapi(answer.code));
    }
    return ServiceHandle({this, allocate(ScmHandleKind::Service)});
  }

  Result<ServiceHandle> create_service(const ManagerHandle& manager, const ServiceRegistration& r) override {
    calls.push_back("create_service");
    check_open(manager.get().value, ScmHandleKind::Manager);
    registration = Registration{std::u16string(r.name.view()), std::u16string(r.display_name.view()), r.access,
                                r.service_type, r.start_type, r.error_control, std::u16string(r.command_line.view())};
    if (const Answer answer = answer_of("create_service", create_answers); answer.code != 0) {
      return fail(Error::winapi(answer.code));
    }
    return ServiceHandle({this, allocate(ScmHandleKind::Service)});
  }

  Result<void> set_failure_actions(const ServiceHandle& service, const FailureActions& actions) override {
    calls.push_back("set_failure_actions");
    check_open(service.get().value, ScmHandleKind::Service);
    failure_actions = actions;
    return void_answer(answer_of("set_failure_actions", failure_actions_answers));
  }

  Result<void> start_service(const ServiceHandle& service) override {
    calls.push_back("start_service");
    check_open(service.get().value, ScmHandleKind::Service);
    return void_answer(answer_of("start_service", start_answers));
  }

  Result<std::uint32_t> query_state(const ServiceHandle& service) override {
    calls.push_back("query");
    check_open(service.get().value, ScmHandleKind::Service);
    query_times.push_back(elapsed_ms());
    const Answer answer = answer_of("query", query_answers);
    if (answer.code != 0) return fail(Error::winapi(answer.code));
    return answer.value;
  }

  Result<std::uint32_t> send_stop(const ServiceHandle& service) override {
    calls.push_back("send_stop");
    check_open(service.get().value, ScmHandleKind::Service);
    const Answer answer = answer_of("send_stop", stop_answers);
    if (answer.code != 0) return fail(Error::winapi(answer.code));
    return answer.value;
  }

  Result<void> delete_service(const ServiceHandle& service) override {
    calls.push_back("delete");
    check_open(service.get().value, ScmHandleKind::Service);
    return void_answer(answer_of("delete", delete_answers));
  }

  void close_handle(ScmHandleKind kind, void* handle) override {
    calls.push_back(kind == ScmHandleKind::Manager ? "close manager" : "close service");
    const auto found = open_.find(handle);
    if (found == open_.end() || found->second != kind) {
      handle_faults.push_back("close of a handle that is not open: " + calls.back());
      return;
    }
    open_.erase(found);
    ++handles_closed_;
    if (kind == ScmHandleKind::Manager) {
      for (const auto& [other, other_kind] : open_) {
        if (other_kind == ScmHandleKind::Service) handle_faults.push_back("manager closed before a service handle");
      }
    }
  }

  Result<std::u16string> executable_path() override {
    calls.push_back("executable_path");
    // The path's failure is the OS error itself.
    if (is_failing("executable_path")) return fail(Error::from_os(fault.code));
    return path;
  }

  Clock::time_point now() override { return clock; }

  void sleep_for(std::chrono::milliseconds duration) override {
    calls.push_back("sleep " + std::to_string(duration.count()) + "ms");
    clock += sleep_step;
  }

 private:
  static std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "%#x", value);
    return text;
  }

  void* allocate(ScmHandleKind kind) {
    void* handle = reinterpret_cast<void*>(next_handle_++);
    open_.emplace(handle, kind);
    ++handles_given_;
    return handle;
  }

  bool is_failing(std::string call) {
    fault_points.push_back(std::move(call));
    const bool failing = failing_call == fault_points.size();
    fault_met = fault_met || failing;
    return failing;
  }

  // The scripted answer is used up either way, so that the calls after a
  // failure get the answers they would have had.
  Answer answer_of(std::string call, Script& script) {
    const Answer scripted = script.next();
    return is_failing(std::move(call)) ? fault : scripted;
  }

  void check_open(void* handle, ScmHandleKind kind) {
    const auto found = open_.find(handle);
    if (found == open_.end() || found->second != kind) {
      handle_faults.push_back("call on a handle that is not open: " + calls.back());
    }
  }

  long long elapsed_ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock - start_time).count();
  }

  static Result<void> void_answer(Answer answer) {
    if (answer.code != 0) return fail(Error::winapi(answer.code));
    return {};
  }

  std::uintptr_t next_handle_ = 0x100;
  std::size_t handles_given_ = 0;
  std::size_t handles_closed_ = 0;
  std::map<void*, ScmHandleKind> open_;
};

}  // namespace tessarn::service::fakes
