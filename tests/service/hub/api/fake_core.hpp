// A stand-in for the Core operations: records what reaches it and answers
// with whatever the test set.
#pragma once

#include <stdexcept>
#include <string>

#include "service/hub/api/routes.hpp"

namespace tessarn::hub::testing {

// Each operation saves its argument in the matching optional and returns the preset result. ping,
// start and stop go through enter(), which may throw before the argument is saved, so a failing
// call leaves its params unset. logs only counts its call and never throws.
class FakeCore final : public CoreOperations {
 public:
  std::expected<PingReply, ApiError> ping_result = PingReply::helper_path("C:\\Helper\\TessarnHelper.exe");
  std::expected<CoreStarted, ApiError> start_result = CoreStarted{"0123456789abcdef0123456789abcdef", 4242};
  std::expected<StopOutcome, ApiError> stop_result = StopOutcome{{"0123456789abcdef0123456789abcdef", true, {}}, 200};
  std::string logs_text = "first line\n\nlast line";
  // Every operation throws std::runtime_error with this text when set.
  std::optional<std::string> failure;

  // Counts every operation call, including logs and calls that throw. Tests compare it with 0 to
  // show a request never reached the core.
  int calls = 0;
  std::optional<std::string> ping_digest;
  std::optional<StartParams> start_params;
  std::optional<StopParams> stop_params;

  std::expected<PingReply, ApiError> ping(std::string core_sha256) override {
    enter();
    ping_digest = std::move(core_sha256);
    return ping_result;
  }
  std::expected<CoreStarted, ApiError> start(StartParams params) override {
    enter();
    start_params = std::move(params);
    return start_result;
  }
  std::expected<StopOutcome, ApiError> stop(StopParams params) override {
    enter();
    stop_params = std::move(params);
    return stop_result;
  }
  std::string logs() override {
    ++calls;
    return logs_text;
  }

 private:
  // The count rises before the throw, so failing calls are counted too.
  void enter() {
    ++calls;
    if (failure) throw std::runtime_error(*failure);
  }
};

}  // namespace tessarn::hub::testing
