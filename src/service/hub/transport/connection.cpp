#include "service/hub/transport/connection.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <exception>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "service/hub/api/routes.hpp"
#include "service/hub/transport/http1.hpp"
#include "service/hub/transport/http2.hpp"

namespace tessarn::hub::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// From the moment a connection waits for a request until its head is whole;
// this is also how long an idle persistent connection is kept.
constexpr auto REQUEST_HEAD_TIMEOUT = 60s;
// Longest pause while a request body arrives or a reply is being taken.
constexpr auto TRANSFER_TIMEOUT = 60s;
// An HTTP/2 connection with no open stream.
constexpr auto HTTP2_IDLE_TIMEOUT = 180s;
// After the last bytes sent: how long the client's leftovers are read and
// dropped so that the close does not reset the connection under them.
constexpr auto LINGER_TIMEOUT = 2s;
constexpr std::size_t LINGER_LIMIT = 64 * 1024;
// Grace for the PING answer between the shutdown notice and the final GOAWAY.
constexpr auto GOAWAY_GRACE = 1s;
// How often an unarmed watchdog looks again.
constexpr auto WATCHDOG_REST = 60s;
constexpr std::size_t READ_SIZE = 16 * 1024;
constexpr std::size_t HTTP2_OUTPUT_CHUNK = 64 * 1024;

// Operations are awaited as they are, not through use_awaitable, which
// would wrap each one in a coroutine frame of its own.
constexpr auto use_tuple = asio::as_tuple(asio::deferred);

// Runs a Core operation on the pool for blocking work and completes with its
// reply on the caller's executor. The operation runs to its end even when
// nobody waits for the reply any more.
template <class Token>
auto async_run_blocking(asio::thread_pool& pool, BlockingOperation operation, Token&& token) {
  return asio::async_initiate<Token, void(Reply)>(
      [&pool](auto handler, BlockingOperation operation) {
        asio::post(pool, [handler = std::move(handler), operation = std::move(operation)]() mutable {
          Reply reply = run_blocking_operation(operation);
          const auto executor = asio::get_associated_executor(handler);
          asio::post(executor, [handler = std::move(handler), reply = std::move(reply)]() mutable {
            std::move(handler)(std::move(reply));
          });
        });
      },
      token, std::move(operation));
}

}  // namespace

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // What the connection holds its descriptor for, as the shedding under
  // descriptor pressure sees it. Written on its executor, read from anywhere.
  enum class Standing : std::uint8_t {
    Busy,          // a request under way, or closing already: never shed
    AwaitingHead,  // accepted, or a request begun, and no whole head yet
    Idle,          // persistent, between two requests, nothing received
  };

  Connection(tcp::socket socket, ServerContext& context)
      : socket_(std::move(socket)),
        context_(context),
        watchdog_timer_(socket_.get_executor()),
        wake_timer_(socket_.get_executor()),
        goaway_timer_(socket_.get_executor()) {}

  ~Connection() { context_.registry.remove(this); }

  asio::any_io_executor executor() { return socket_.get_executor(); }

  void start() {
    auto self = shared_from_this();
    asio::co_spawn(executor(), run(self), [](std::exception_ptr) {
      // A failure inside the HTTP layer (memory, a refused worker) ends this
      // connection only; the task's guard has closed it.
    });
    asio::co_spawn(executor(), watchdog(self), [](std::exception_ptr) {});
  }

  // On its executor. An idle connection closes at once; one in the middle of
  // a request answers it and then closes; HTTP/2 says GOAWAY and finishes
  // its open streams.
  void request_shutdown() {
    if (draining_ || closed_) return;
    draining_ = true;
    if (http2_) {
      begin_http2_shutdown();
    } else if (phase_ == Phase::Idle) {
      end_idle_wait();
    }
  }

  // On its executor. Closes the connection at once unless a request is under
  // way, to give its descriptor to a new client; true when it did.
  bool shed() {
    if (closed_ || standing() == Standing::Busy) return false;
    // The writer sets the standing when it next runs; the HTTP/2 reader may
    // have handed a stream to the blocking pool since.
    if (http2_ && http2_->open_streams() != 0) return false;
    close_socket();
    return true;
  }

  Standing standing() const { return standing_.load(std::memory_order_relaxed); }
  Clock::time_point waiting_since() const {
    return Clock::time_point(Clock::duration(waiting_since_.load(std::memory_order_relaxed)));
  }

 private:
  enum class Phase {
    Idle,  // waiting for the first byte of a request (or of the preface)
    Busy,  // a request (or an HTTP/2 session) is under way
  };

  // Writes `out` whole and empties it; completes with false when the write
  // failed. An operation, not a coroutine, so a reply costs no frame for it.
  auto send(std::string& out) {
    arm(TRANSFER_TIMEOUT);
    return asio::async_write(socket_, asio::buffer(out), asio::deferred([&out](error_code ec, std::size_t) {
                               out.clear();
                               return asio::deferred.values(!ec);
                             }));
  }

  // Gives `out` to the socket as far as it takes it at once and drops what
  // it took; send() writes the rest. A small reply nearly always goes whole,
  // with no trip through the reactor and no completion to wait for. False
  // when the socket failed.
  bool write_now(std::string& out) {
    if (!direct_writes_ || out.empty()) return true;
    error_code ec;
    const std::size_t written = socket_.write_some(asio::buffer(out), ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
    if (ec) return false;
    out.erase(0, written);
    return true;
  }

  // Ends the connection when its task ends, however it ends.
  struct Finish {
    Connection& connection;
    ~Finish() { connection.finish(); }
  };

  asio::awaitable<void> run(std::shared_ptr<Connection> self) {
    Finish finish{*self};
    arm(REQUEST_HEAD_TIMEOUT);
    std::string first;
    while (first.size() < http::HTTP2_PREFACE.size() && http::HTTP2_PREFACE.starts_with(first)) {
      phase_ = first.empty() ? Phase::Idle : Phase::Busy;
      const std::size_t had = first.size();
      first.resize(had + READ_SIZE);
      auto [ec, read] = co_await socket_.async_read_some(asio::buffer(first.data() + had, READ_SIZE), use_tuple);
      phase_ = Phase::Busy;
      if (closing_) {
        co_await close_gracefully();
        co_return;
      }
      first.resize(had + read);
      if (ec) co_return;
    }
    // Lets write_now give replies to the socket without ever blocking.
    error_code mode_error;
    socket_.non_blocking(true, mode_error);
    direct_writes_ = !mode_error;
    if (first.starts_with(http::HTTP2_PREFACE)) {
      co_await serve_http2(self, std::move(first));
    } else {
      co_await serve_http1(std::move(first));
    }
  }

  asio::awaitable<void> serve_http1(std::string first) {
    http::Http1Session session;
    session.receive(first);
    first = {};
    for (;;) {
      switch (session.step()) {
        case http::Http1Session::Step::NeedMore: {
          if (!session.output().empty() && !co_await send(session.output())) co_return;
          if (session.idle()) {
            if (draining_) {
              co_await close_gracefully();
              co_return;
            }
            phase_ = Phase::Idle;
            stand(served_ == 0 ? Standing::AwaitingHead : Standing::Idle);
          } else if (session.reading_body()) {
            arm(TRANSFER_TIMEOUT);
            stand(Standing::Busy);
          } else {
            stand(Standing::AwaitingHead);
          }
          auto [ec, read] = co_await socket_.async_read_some(session.prepare(READ_SIZE), use_tuple);
          phase_ = Phase::Busy;
          if (closing_) {
            co_await close_gracefully();
            co_return;
          }
          if (ec) co_return;
          session.commit(read);
          break;
        }
        case http::Http1Session::Step::Request: {
          disarm();
          stand(Standing::Busy);
          RouteDecision decision = route_request(session.take_request(), context_.core, context_.port);
          if (auto* operation = std::get_if<BlockingOperation>(&decision)) {
            decision = co_await async_run_blocking(context_.blocking, std::move(*operation), asio::deferred);
          }
          const bool keep_open = session.reply(std::get<Reply>(decision), draining_);
          if (!write_now(session.output())) co_return;
          if (!session.output().empty() && !co_await send(session.output())) co_return;
          if (!keep_open || draining_) {
            co_await close_gracefully();
            co_return;
          }
          ++served_;
          start_waiting();
          arm(REQUEST_HEAD_TIMEOUT);
          break;
        }
        case http::Http1Session::Step::Failed:
          stand(Standing::Busy);
          if (co_await send(session.output())) co_await close_gracefully();
          co_return;
      }
    }
  }

  // The writer of an HTTP/2 connection; read_http2 beside it feeds the
  // session. Whatever ends the session (GOAWAY either way, a protocol error,
  // the drain, the idle time), the connection closes gracefully.
  asio::awaitable<void> serve_http2(std::shared_ptr<Connection> self, std::string first) {
    http2_ = std::make_unique<http::Http2Session>();
    const bool usable = http2_->receive(first);
    if (usable) dispatch_http2();
    first = {};
    reader_running_ = true;
    asio::co_spawn(executor(), read_http2(self, usable), [](std::exception_ptr) {});
    if (draining_) begin_http2_shutdown();
    std::string out;
    for (;;) {
      if (!http2_->produce(out, HTTP2_OUTPUT_CHUNK)) break;
      if (!out.empty()) {
        if (!write_now(out)) co_return;
        if (!out.empty() && !co_await send(out)) co_return;
        continue;
      }
      if (http2_->finished() || !reader_running_) break;
      if (http2_->open_streams() == 0) {
        arm(HTTP2_IDLE_TIMEOUT);
        if (standing() == Standing::Busy) start_waiting();
        stand(served_ == 0 ? Standing::AwaitingHead : Standing::Idle);
      } else {
        disarm();
        stand(Standing::Busy);
      }
      wake_timer_.expires_at(Clock::time_point::max());
      co_await wake_timer_.async_wait(use_tuple);
    }
    co_await close_gracefully();
  }

  // Feeds what arrives to the session while it wants it; after that (the
  // session has ended, or cannot go on) drops it, so that the close does not
  // meet unread bytes. Ends when the client closes or the socket does.
  asio::awaitable<void> read_http2(std::shared_ptr<Connection> /*kept alive while reading*/, bool feeding) {
    std::string buffer(READ_SIZE, '\0');
    std::size_t dropped = 0;
    while (!closed_) {
      auto [ec, read] = co_await socket_.async_read_some(asio::buffer(buffer), use_tuple);
      if (ec) break;
      if (feeding && !lingering_ && http2_->want_read()) {
        feeding = http2_->receive(std::string_view(buffer.data(), read));
        if (feeding) dispatch_http2();
        wake();
        continue;
      }
      feeding = false;
      dropped += read;
      if (dropped >= LINGER_LIMIT) break;
    }
    reader_running_ = false;
    wake();
  }

  void dispatch_http2() {
    for (auto& [stream_id, request] : http2_->take_requests()) {
      ++served_;
      RouteDecision decision = route_request(request, context_.core, context_.port);
      if (auto* reply = std::get_if<Reply>(&decision)) {
        http2_->reply(stream_id, std::move(*reply));
        continue;
      }
      async_run_blocking(context_.blocking, std::get<BlockingOperation>(std::move(decision)),
                         asio::bind_executor(executor(), [self = shared_from_this(), id = stream_id](Reply reply) {
                           if (self->closed_) return;
                           self->http2_->reply(id, std::move(reply));
                           self->wake();
                         }));
    }
  }

  void begin_http2_shutdown() {
    http2_->begin_shutdown();
    wake();
    goaway_timer_.expires_after(GOAWAY_GRACE);
    goaway_timer_.async_wait([weak = weak_from_this()](error_code ec) {
      const auto self = weak.lock();
      if (ec || !self || self->closed_) return;
      self->http2_->finish_shutdown();
      self->wake();
    });
  }

  void wake() { wake_timer_.cancel(); }

  // Sends FIN, then drops what the client still sends until it closes its
  // side too, for a short while: closing a socket with unread bytes resets
  // the connection, and a reset may destroy the last reply or GOAWAY before
  // the client has read it.
  asio::awaitable<void> close_gracefully() {
    lingering_ = true;
    stand(Standing::Busy);
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    arm(LINGER_TIMEOUT);
    if (reader_running_) {
      // The HTTP/2 reader drops what arrives from now on; it ends on the
      // client's FIN, or when the watchdog closes the socket.
      while (reader_running_) {
        wake_timer_.expires_at(Clock::time_point::max());
        co_await wake_timer_.async_wait(use_tuple);
      }
      co_return;
    }
    std::array<char, 4096> scratch;
    std::size_t dropped = 0;
    while (dropped < LINGER_LIMIT) {
      auto [read_error, read] = co_await socket_.async_read_some(asio::buffer(scratch), use_tuple);
      if (read_error) break;
      dropped += read;
    }
  }

  // Ends the read that waits for the next request (an HTTP/1 connection, or
  // one that has not sent its first byte); the task then closes gracefully.
  void end_idle_wait() {
    closing_ = true;
    arm(LINGER_TIMEOUT);
    error_code ignored;
    socket_.cancel(ignored);
  }

  // One timer per connection: `arm` only moves a deadline, and the timer is
  // touched only when the new deadline is sooner than the one it waits for.
  void arm(Clock::duration timeout) {
    timing_ = true;
    deadline_ = Clock::now() + timeout;
    if (watchdog_timer_.expiry() > deadline_) watchdog_timer_.cancel();
  }

  void disarm() { timing_ = false; }

  asio::awaitable<void> watchdog(std::shared_ptr<Connection> /*kept alive while watching*/) {
    while (!closed_) {
      watchdog_timer_.expires_at(timing_ ? deadline_ : Clock::now() + WATCHDOG_REST);
      co_await watchdog_timer_.async_wait(use_tuple);
      if (closed_) break;
      if (timing_ && deadline_ <= Clock::now() && !end_at_deadline()) {
        close_socket();
        break;
      }
    }
  }

  // The deadline has passed. A connection that waits for no request under
  // way takes its leave properly (GOAWAY, FIN); true when it does. A stalled
  // transfer, or a close that lingers too long, is cut at once.
  bool end_at_deadline() {
    if (lingering_ || closing_) return false;
    if (http2_) {
      if (http2_->open_streams() != 0) return false;
      closing_ = true;
      http2_->finish_shutdown();
      arm(TRANSFER_TIMEOUT);
      wake();
      return true;
    }
    if (phase_ != Phase::Idle) return false;
    end_idle_wait();
    return true;
  }

  void stand(Standing standing) { standing_.store(standing, std::memory_order_relaxed); }
  void start_waiting() { waiting_since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }

  void close_socket() {
    error_code ignored;
    socket_.close(ignored);
  }

  void finish() {
    closed_ = true;
    stand(Standing::Busy);
    close_socket();
    watchdog_timer_.cancel();
    wake_timer_.cancel();
    goaway_timer_.cancel();
  }

  tcp::socket socket_;
  ServerContext& context_;
  asio::steady_timer watchdog_timer_;
  asio::steady_timer wake_timer_;
  asio::steady_timer goaway_timer_;
  std::unique_ptr<http::Http2Session> http2_;
  Clock::time_point deadline_{};
  std::atomic<Standing> standing_{Standing::AwaitingHead};
  std::atomic<Clock::rep> waiting_since_{Clock::now().time_since_epoch().count()};
  std::size_t served_ = 0;  // requests handed to the routes
  Phase phase_ = Phase::Idle;
  bool timing_ = false;
  bool draining_ = false;
  bool closing_ = false;    // ending at a deadline or for the drain, gracefully
  bool lingering_ = false;  // FIN sent or about to be; only dropping input now
  bool reader_running_ = false;
  bool closed_ = false;
  bool direct_writes_ = false;  // the socket is non-blocking: write_now may write
};

void ConnectionRegistry::add(const std::shared_ptr<Connection>& connection) {
  bool late = false;
  {
    std::lock_guard lock(mutex_);
    live_.emplace(connection.get(), connection);
    late = draining_;
  }
  if (late) asio::post(connection->executor(), [connection] { connection->request_shutdown(); });
}

void ConnectionRegistry::remove(const Connection* connection) {
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex_);
    live_.erase(connection);
    if (draining_ && live_.empty()) notify = std::exchange(on_empty_, nullptr);
  }
  if (notify) notify();
}

void ConnectionRegistry::drain(std::function<void()> on_empty) {
  std::vector<std::shared_ptr<Connection>> open;
  bool empty = false;
  {
    std::lock_guard lock(mutex_);
    draining_ = true;
    empty = live_.empty();
    if (!empty) {
      on_empty_ = std::move(on_empty);
      open.reserve(live_.size());
      for (const auto& [key, weak] : live_) {
        if (auto connection = weak.lock()) open.push_back(std::move(connection));
      }
    }
  }
  if (empty) on_empty();
  for (auto& connection : open) {
    asio::post(connection->executor(), [connection] { connection->request_shutdown(); });
  }
}

std::size_t ConnectionRegistry::shed(std::size_t most, std::function<void(std::size_t closed)> on_done) {
  std::vector<std::shared_ptr<Connection>> open;
  {
    std::lock_guard lock(mutex_);
    open.reserve(live_.size());
    for (const auto& [key, weak] : live_) {
      if (auto connection = weak.lock()) open.push_back(std::move(connection));
    }
  }
  struct Candidate {
    Connection::Standing standing;
    Clock::time_point since;
    std::shared_ptr<Connection> connection;
  };
  std::vector<Candidate> candidates;
  for (auto& connection : open) {
    const auto standing = connection->standing();
    if (standing != Connection::Standing::Busy) {
      candidates.push_back({standing, connection->waiting_since(), std::move(connection)});
    }
  }
  const std::size_t count = std::min(most, candidates.size());
  if (count == 0) return 0;
  // Idle persistent connections first, then the longest wait for a head.
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(count), candidates.end(),
                    [](const Candidate& a, const Candidate& b) {
                      if (a.standing != b.standing) return a.standing == Connection::Standing::Idle;
                      return a.since < b.since;
                    });
  struct Round {
    Round(std::size_t count, std::function<void(std::size_t)> done) : left(count), on_done(std::move(done)) {}
    std::atomic<std::size_t> left;
    std::atomic<std::size_t> closed{0};
    std::function<void(std::size_t)> on_done;
  };
  auto round = std::make_shared<Round>(count, std::move(on_done));
  for (std::size_t i = 0; i < count; ++i) {
    auto& connection = candidates[i].connection;
    // Each decides on its own executor, where its standing is current.
    asio::post(connection->executor(), [connection, round] {
      if (connection->shed()) round->closed.fetch_add(1);
      if (round->left.fetch_sub(1) == 1) round->on_done(round->closed.load());
    });
  }
  return count;
}

void serve_connection(tcp::socket socket, ServerContext& context) {
  auto connection = std::make_shared<Connection>(std::move(socket), context);
  context.registry.add(connection);
  connection->start();
}

}  // namespace tessarn::hub::detail
