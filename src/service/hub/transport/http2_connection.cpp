// The HTTP/2 half of a connection: a reader that feeds the session and a
// writer that sends what it produces, each stream's wait on the client
// bounded by the session, the connection's by its idle time.
#include <exception>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>

#include "service/hub/transport/connection.hpp"
#include "service/hub/transport/event.hpp"
#include "service/hub/transport/http2.hpp"

namespace tessarn::hub::detail {

namespace {

namespace asio = boost::asio;

constexpr std::size_t READ_SIZE = 16 * 1024;
constexpr std::size_t OUTPUT_CHUNK = 64 * 1024;
constexpr auto use_tuple = asio::as_tuple(asio::deferred);

class Http2Handler final : public ProtocolHandler {
 public:
  Http2Handler(Connection& connection, std::string first_bytes)
      : connection_(connection), wake_(connection.executor()) {
    feeding_ = session_.receive(first_bytes);
    if (feeding_) dispatch();
  }

  // The writer. Whatever ends the session (GOAWAY either way, a protocol
  // error, the stop, the idle time), the connection then lingers.
  asio::awaitable<void> serve() override {
    reader_running_ = true;
    asio::co_spawn(connection_.executor(), read(connection_.shared_from_this()), [](std::exception_ptr) {});
    update();
    std::string out;
    for (;;) {
      if (!session_.produce(out, OUTPUT_CHUNK)) break;
      if (!out.empty()) {
        if (!connection_.write_now(out)) co_return;
        if (!out.empty() && !co_await connection_.send(out)) co_return;
        continue;
      }
      if (session_.finished() || !reader_running_) break;
      co_await wake_.async_wait();
    }
    // The reader drops what still arrives; it ends on the client's FIN, or
    // when the watchdog cuts the linger.
    if (!connection_.begin_linger()) co_return;
    while (reader_running_) co_await wake_.async_wait();
  }

  void on_stop() override {
    session_.begin_shutdown();
    goaway_due_ = Clock::now() + GOAWAY_GRACE;
    changed();
  }

  TimePoint deadline() const override {
    TimePoint soonest = session_.next_deadline(connection_.stop_bound());
    if (goaway_due_) soonest = std::min(soonest, *goaway_due_);
    if (connection_.state() == ConnectionState::Idle && !idle_ended_) {
      soonest = std::min(soonest, connection_.state_since() + IDLE_TIMEOUT);
    }
    return soonest;
  }

  void on_deadline(TimePoint now) override {
    if (goaway_due_ && *goaway_due_ <= now) {
      // No PING answer within the grace: the final GOAWAY goes without it.
      goaway_due_.reset();
      session_.finish_shutdown();
    }
    if (connection_.state() == ConnectionState::Idle && !idle_ended_ &&
        connection_.state_since() + IDLE_TIMEOUT <= now) {
      idle_ended_ = true;
      session_.finish_shutdown();
    }
    const std::size_t expired = session_.expire(now, connection_.stop_bound());
    // The stalled streams were all it had: the connection ends with them.
    if (expired != 0 && expired == session_.open_streams()) session_.finish_shutdown();
    changed();
  }

 private:
  // Feeds what arrives to the session while it wants it; after that (the
  // session has ended, or cannot go on) drops it, so that the close does not
  // meet unread bytes. Ends when the client closes or the socket does.
  asio::awaitable<void> read(std::shared_ptr<Connection> /*kept alive while reading*/) {
    std::string buffer(READ_SIZE, '\0');
    std::size_t dropped = 0;
    while (!connection_.closed()) {
      auto [ec, read] = co_await connection_.socket().async_read_some(asio::buffer(buffer), use_tuple);
      if (ec) break;
      if (feeding_ && connection_.state() != ConnectionState::Lingering && session_.want_read()) {
        feeding_ = session_.receive(std::string_view(buffer.data(), read));
        if (feeding_) dispatch();
        changed();
        continue;
      }
      feeding_ = false;
      dropped += read;
      if (dropped >= LINGER_LIMIT) break;
    }
    reader_running_ = false;
    wake_.notify();
  }

  void dispatch() {
    ServerContext& context = connection_.context();
    for (auto& [stream_id, request] : session_.take_requests()) {
      RouteDecision decision = route_request(request, context.core, context.port);
      if (auto* reply = std::get_if<Reply>(&decision)) {
        session_.reply(stream_id, std::move(*reply));
        continue;
      }
      async_run_blocking(context.blocking, std::get<BlockingOperation>(std::move(decision)),
                         asio::bind_executor(connection_.executor(),
                                             [this, self = connection_.shared_from_this(), id = stream_id](Reply reply) {
                                               if (connection_.closed()) return;
                                               session_.reply(id, std::move(reply));
                                               changed();
                                             }));
    }
  }

  // The session moved: its state and deadlines may have, and the writer may
  // have frames to send.
  void changed() {
    update();
    wake_.notify();
  }

  void update() {
    const ConnectionState current = connection_.state();
    if (current == ConnectionState::Lingering || current == ConnectionState::Closed) return;
    connection_.enter(session_.state());
  }

  Connection& connection_;
  http::Http2Session session_;
  Event wake_;  // the writer's
  std::optional<TimePoint> goaway_due_;
  bool feeding_ = false;
  bool reader_running_ = false;
  bool idle_ended_ = false;
};

}  // namespace

std::unique_ptr<ProtocolHandler> make_http2_handler(Connection& connection, std::string first_bytes) {
  return std::make_unique<Http2Handler>(connection, std::move(first_bytes));
}

}  // namespace tessarn::hub::detail
