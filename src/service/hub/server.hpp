// The helper's loopback HTTP server: HTTP/1.1 and cleartext HTTP/2, with a
// graceful drain on the stop signal.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "base/error.hpp"

namespace tessarn::hub {

class CoreOperations;

// The one-shot stop request. The setting side may be used from any thread
// and never blocks; the waiting side belongs to run_helper_server.
class StopSignal {
 public:
  struct State;
  class Setter {
   public:
    explicit Setter(std::shared_ptr<State> state) : state_(std::move(state)) {}
    void set() const;

   private:
    std::shared_ptr<State> state_;
  };
  class Waiter {
   public:
    explicit Waiter(std::shared_ptr<State> state) : state_(std::move(state)) {}
    bool is_set() const;
    // Calls `wake` once, on the setter's thread or at once if already set.
    void on_set(std::function<void()> wake) const;

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Setter, Waiter> create();
};

struct ServerHooks {
  std::function<Result<void>()> on_listening;
  std::function<void()> on_stop_requested;
};

Result<void> run_helper_server(StopSignal::Waiter stop, ServerHooks hooks);

}  // namespace tessarn::hub
