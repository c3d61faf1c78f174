#include "service/hub/transport/server.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "service/hub/core/core.hpp"
#include "service/hub/api/routes.hpp"
#include "service/hub/transport/connection.hpp"
#include "service/hub/transport/event.hpp"
#include "service/hub/transport/listener.hpp"
#include "service/hub/transport/processors.hpp"
#include "service/hub/transport/registry.hpp"

namespace tessarn::hub {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

struct StopSignal::State {
  std::mutex mutex;
  bool set = false;
  std::function<void()> wake;
};

std::pair<StopSignal::Setter, StopSignal::Waiter> StopSignal::create() {
  auto state = std::make_shared<State>();
  return {Setter(state), Waiter(state)};
}

// The wake runs under the lock so that clear_wake() can promise that none
// runs after it returns; a wake only posts to a runtime, so the setter is
// never held up for long. A wake that fails (no memory for the post) leaves
// the flag set, which the waiter also looks at on its own.
void StopSignal::Setter::set() const noexcept {
  std::lock_guard lock(state_->mutex);
  if (state_->set) return;
  state_->set = true;
  if (auto wake = std::exchange(state_->wake, nullptr)) {
    try {
      wake();
    } catch (...) {
      // The waiter finds the flag at its next look.
    }
  }
}

bool StopSignal::Waiter::is_set() const {
  std::lock_guard lock(state_->mutex);
  return state_->set;
}

void StopSignal::Waiter::on_set(std::function<void()> wake) const {
  std::lock_guard lock(state_->mutex);
  if (state_->set) {
    if (wake) wake();
    return;
  }
  state_->wake = std::move(wake);
}

void StopSignal::Waiter::clear_wake() const {
  std::lock_guard lock(state_->mutex);
  state_->wake = nullptr;
}

namespace {

constexpr auto ACCEPT_ERROR_PAUSE = 1s;
// How often the stop wait looks at the flag itself, should its wake have
// failed to arrive.
constexpr auto STOP_RECHECK = 1s;
// Core operations mostly wait on one lock or on the disk; a few threads
// keep a slow one from holding up the others.
constexpr unsigned MIN_BLOCKING_THREADS = 4;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Worker threads for connections and a pool for blocking work.
class Runtime {
 public:
  Runtime(unsigned workers, unsigned blocking) : io_(static_cast<int>(workers)), blocking_(blocking) {
    // The I/O driver is made on first use and needs descriptors of its own;
    // made now, the first connection cannot meet a process out of them.
    asio::steady_timer driver(io_);
    threads_.reserve(workers);
    try {
      for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { run_worker(); });
    } catch (...) {
      shutdown();
      throw;
    }
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime() { shutdown(); }

  asio::io_context& io() { return io_; }
  asio::thread_pool& blocking() { return blocking_; }

  // Returns once every queued or running blocking operation has ended.
  void finish_blocking_work() { blocking_.join(); }

  void shutdown() {
    guard_.reset();
    io_.stop();
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    threads_.clear();
    blocking_.stop();
    blocking_.join();
  }

 private:
  void run_worker() {
    for (;;) {
      try {
        io_.run();
        return;
      } catch (...) {
        // A handler that throws ends its own work only; the thread goes on.
      }
    }
  }

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
  asio::thread_pool blocking_;
  std::vector<std::thread> threads_;
};

std::string describe(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& error) {
    return error.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The top level of one run, driven by the caller's thread: the accept loop
// and the stop wait, then the drain.
class TopLevel {
 public:
  TopLevel(asio::io_context& top, asio::io_context& workers, bool single_worker, tcp::acceptor& acceptor,
           detail::ServerContext& context, ServerHooks& hooks, const StopSignal::Waiter& stop,
           std::function<void()> on_accept_failed)
      : top_(top),
        workers_(workers),
        single_worker_(single_worker),
        acceptor_(acceptor),
        context_(context),
        hooks_(hooks),
        stop_(stop),
        on_accept_failed_(std::move(on_accept_failed)) {}

  // May run on any thread; the top level learns of it on its own.
  void wake_from_stop() {
    asio::post(top_, [this] {
      stop_requested_ = true;
      stop_timer_.cancel();
    });
  }

  // Runs until the stop, whatever accept does.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      bool out_of_room = false;
      try {
        auto [ec, socket] = co_await detail::accept_connection(acceptor_, connection_executor());
        if (stopping_) co_return;
        if (!ec) {
          error_code ignored;
          socket.set_option(tcp::no_delay(true), ignored);
          detail::serve_connection(std::move(socket), context_);
          continue;
        }
        if (detail::is_connection_error(ec)) continue;
        out_of_room = detail::is_out_of_room(ec);
      } catch (...) {
        // The runtime could not take the connection on: memory ran out.
        out_of_room = true;
      }
      if (stopping_) co_return;
      if (on_accept_failed_) on_accept_failed_();
      // Out of descriptors or memory: connections that hold a descriptor for
      // no request make way for the client waiting in the backlog, or a few
      // hundred idle clients would lock everyone out until they time out.
      if (out_of_room && co_await make_room()) continue;
      if (stopping_) co_return;
      // Nothing to close, or another failure: try again later; the stop
      // cancels the pause.
      pause_timer_.expires_after(ACCEPT_ERROR_PAUSE);
      co_await pause_timer_.async_wait(use_tuple);
      if (stopping_) co_return;
    }
  }

  // A connection's handlers run one at a time. One worker thread runs them
  // so already; a strand would only add a lock and a queue to every step.
  asio::any_io_executor connection_executor() {
    if (single_worker_) return workers_.get_executor();
    return asio::make_strand(workers_);
  }

  // Closes a batch of connections that wait for nothing under way; true
  // once at least one has closed, so that accept may go again at once.
  asio::awaitable<bool> make_room() {
    room_closed_.reset();
    const std::size_t asked = context_.registry.shed(detail::SHED_BATCH, [this](std::size_t closed) {
      asio::post(top_, [this, closed] {
        room_closed_ = closed;
        room_timer_.cancel();
      });
    });
    if (asked == 0) co_return false;
    // The connections close on their own threads, normally at once; the
    // bound keeps a stuck one from holding up the accept loop.
    room_timer_.expires_after(ACCEPT_ERROR_PAUSE);
    while (!room_closed_ && !stopping_) {
      auto [ec] = co_await room_timer_.async_wait(use_tuple);
      if (!ec) break;
    }
    co_return room_closed_.value_or(0) > 0;
  }

  asio::awaitable<void> stop_and_drain() {
    while (!stop_requested_ && !stop_.is_set()) {
      stop_timer_.expires_after(STOP_RECHECK);
      co_await stop_timer_.async_wait(use_tuple);
    }
    stopping_ = true;
    if (hooks_.on_stop_requested) {
      try {
        hooks_.on_stop_requested();
      } catch (...) {
        // Its failures are its own; the drain must happen regardless.
      }
    }
    error_code ignored;
    acceptor_.close(ignored);
    pause_timer_.cancel();
    room_timer_.cancel();
    context_.registry.drain([this] {
      asio::post(top_, [this] {
        drained_ = true;
        drained_event_.notify();
      });
    });
    while (!drained_) co_await drained_event_.async_wait();
  }

  // Spawns the accept loop and the stop wait with its drain. A failure that
  // escapes either (memory, most likely) ends the top level: left alone, the
  // run would wait for ever on a drain that never began, or serve without
  // accepting.
  void spawn() {
    const auto on_end = [this](const char* what) {
      return [this, what](std::exception_ptr failure) {
        if (!failure || failure_) return;
        failure_ = Error(what, Error(describe(failure)));
        top_.stop();
      };
    };
    asio::co_spawn(top_, accept_loop(), on_end("accept helper connections"));
    asio::co_spawn(top_, stop_and_drain(), on_end("drain helper connections"));
  }

  // Set when a top-level task failed.
  std::optional<Error>& failure() { return failure_; }

 private:
  asio::io_context& top_;
  asio::io_context& workers_;
  const bool single_worker_;
  tcp::acceptor& acceptor_;
  detail::ServerContext& context_;
  ServerHooks& hooks_;
  const StopSignal::Waiter& stop_;
  const std::function<void()> on_accept_failed_;
  asio::steady_timer stop_timer_{top_};
  asio::steady_timer pause_timer_{top_};
  asio::steady_timer room_timer_{top_};
  std::optional<std::size_t> room_closed_;
  detail::Event drained_event_{top_.get_executor()};
  std::optional<Error> failure_;
  bool stop_requested_ = false;
  bool stopping_ = false;
  bool drained_ = false;
};

// Drops the stop signal's wake before the top level it points into is gone.
struct WakeClearer {
  const StopSignal::Waiter& stop;
  ~WakeClearer() { stop.clear_wake(); }
};

}  // namespace

Result<void> run_helper_server(StopSignal::Waiter stop, ServerHooks hooks) {
  return run_helper_server(std::move(stop), std::move(hooks), ServerOptions{});
}

Result<void> run_helper_server(StopSignal::Waiter stop, ServerHooks hooks, ServerOptions options) {
  CoreOperations& core = options.core != nullptr ? *options.core : system_core_operations();
  const unsigned workers =
      options.worker_threads != 0 ? options.worker_threads : detail::usable_processor_count();
  const unsigned blocking =
      options.blocking_threads != 0 ? options.blocking_threads : std::max(MIN_BLOCKING_THREADS, workers);

  // Connections refer to the registry and the context until the runtime
  // that runs them is gone: both are made before it and outlive it.
  detail::ConnectionRegistry registry;
  std::optional<Runtime> runtime;
  try {
    runtime.emplace(workers, blocking);
  } catch (const std::exception& failure) {
    return fail(Error("create helper runtime", Error(failure.what())));
  }

  asio::io_context top(1);
  tcp::acceptor acceptor(top);
  if (auto opened = detail::open_listener(acceptor, options.port); !opened) {
    return fail(Error("bind helper server: " + opened.error().message()));
  }
  error_code ignored;
  // The Host check compares against this port; the asked one stands in
  // should the socket not say.
  const tcp::endpoint bound = acceptor.local_endpoint(ignored);
  const std::uint16_t bound_port = ignored ? options.port : bound.port();
  if (options.on_bound) options.on_bound(bound_port);
  if (hooks.on_listening) {
    if (auto listening = hooks.on_listening(); !listening) {
      acceptor.close(ignored);
      return listening;
    }
  }

  detail::ServerContext context{core, runtime->blocking(), registry, bound_port};
  // Whatever way this scope is left, the connections (and the Core
  // operations they wait for) end here, while what they refer to is alive.
  struct EndRuntime {
    std::optional<Runtime>& runtime;
    ~EndRuntime() { runtime.reset(); }
  } end_runtime{runtime};
  TopLevel top_level(top, runtime->io(), workers == 1, acceptor, context, hooks, stop,
                     std::move(options.on_accept_failed));
  stop.on_set([&top_level] { top_level.wake_from_stop(); });
  {
    WakeClearer clear_wake{stop};
    top_level.spawn();
    top.run();
  }

  if (top_level.failure()) {
    // Connections may remain: the runtime ends them, and what is left of
    // the Core operations, before the Core is released.
    acceptor.close(ignored);
    runtime->shutdown();
  } else {
    // Every connection has ended, and with it every reply it waited for;
    // what is still queued for the pool finishes before the Core is
    // released, so nothing can launch a Core after the release.
    runtime->finish_blocking_work();
  }
  const Result<void> released = options.release_core ? options.release_core() : release_core_on_shutdown();
  if (!released && hooks.on_core_release_failed) hooks.on_core_release_failed(released.error());
  runtime->shutdown();
  if (top_level.failure()) return fail(std::move(*top_level.failure()));
  return {};
}

}  // namespace tessarn::hub
