// The helper's loopback HTTP server: HTTP/1.1 and cleartext HTTP/2, with a
// graceful drain on the stop signal.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "base/error.hpp"
#include "service/hub/api/local_caller.hpp"

namespace tessarn::hub {

class CoreOperations;

inline constexpr int LISTEN_BACKLOG = 128;

// The one-shot stop request. The setting side may be used from any thread
// and never blocks; the waiting side belongs to run_helper_server.
class StopSignal {
 public:
  struct State;
  class Setter {
   public:
    explicit Setter(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // Never throws: the control handler calls it across the system's boundary.
    void set() const noexcept;

   private:
    std::shared_ptr<State> state_;
  };
  class Waiter {
   public:
    explicit Waiter(std::shared_ptr<State> state) : state_(std::move(state)) {}
    // Calls `wake` once, on the setter's thread or at once if already set.
    // A later on_set replaces a wake that has not run yet.
    void on_set(std::function<void()> wake) const;
    // Drops a wake that has not run; once this returns, it never will.
    void clear_wake() const;
    bool is_set() const;

   private:
    std::shared_ptr<State> state_;
  };

  static std::pair<Setter, Waiter> create();
};

struct ServerHooks {
  std::function<Result<void>()> on_listening;
  std::function<void()> on_stop_requested;
  // The Core could not be ended after the drain. The run still ends cleanly:
  // the Core's confinement ends it with the process.
  std::function<void(const Error&)> on_core_release_failed = {};
};

// What a run may change from the helper's fixed setup; tests and the load
// benchmark use it, the service never does.
struct ServerOptions {
  // Port on 127.0.0.1; 0: any free port, told through on_bound.
  std::uint16_t port = HELPER_LISTEN_PORT;
  // Called with the bound port before on_listening.
  std::function<void(std::uint16_t)> on_bound;
  // The Core operations behind the routes; null: the system's.
  CoreOperations* core = nullptr;
  // Threads serving connections; 0: one per processor the process may run on.
  unsigned worker_threads = 0;
  // Threads running blocking Core operations; 0: the default pool size.
  unsigned blocking_threads = 0;
  // The final step after the drain; empty: release_core_on_shutdown().
  std::function<Result<void>()> release_core;
  // Called on the accept thread each time accept fails for a reason that is
  // not the new connection's own (descriptors or memory ran out), before the
  // server makes room or pauses.
  std::function<void()> on_accept_failed;
};

// Serves 127.0.0.1:47990 on its own runtime until `stop` is set, then drains
// every connection and releases the Core. Runs the accept loop, the stop wait,
// the drain and the release on the calling thread.
Result<void> run_helper_server(StopSignal::Waiter stop, ServerHooks hooks);
Result<void> run_helper_server(StopSignal::Waiter stop, ServerHooks hooks, ServerOptions options);

}  // namespace tessarn::hub
