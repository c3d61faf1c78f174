// The HTTP/1.x half of a connection: one request at a time, in order, each
// wait on the client bounded by its state's deadline.
#include <string>

#include <boost/asio/as_tuple.hpp>

#include "service/hub/transport/connection.hpp"
#include "service/hub/transport/http1.hpp"

namespace tessarn::hub::detail {

namespace {

namespace asio = boost::asio;

constexpr std::size_t READ_SIZE = 16 * 1024;
// Reads complete with an (error, size) tuple instead of throwing, so a read cancelled by cut()
// comes back as an error code that serve() can look past.
constexpr auto use_tuple = asio::as_tuple(asio::deferred);

// serve() and the stop and deadline hooks share reading_ and cut_: the hooks act only while a read
// of the client's bytes is pending, and say through cut_ how serve() must end it.
class Http1Handler final : public ProtocolHandler {
 public:
  Http1Handler(Connection& connection, std::string first_bytes)
      : connection_(connection), session_(connection.context().port) {
    // Bytes already taken from the socket are parsed at the first step(), before any read.
    session_.receive(first_bytes);
  }

  asio::awaitable<void> serve() override {
    Connection& connection = connection_;
    std::string& out = session_.output();
    for (;;) {
      switch (session_.step()) {
        case http::Http1Session::Step::NeedMore: {
          // A 100 Continue, when the client waits for one.
          if (!connection.write_now(out)) co_return;
          if (!out.empty() && !co_await connection.send(out)) co_return;
          // A stop between requests closes without another read; a request already begun reads on
          // under the stop's grace.
          if (session_.idle() && connection.stopping()) {
            co_await connection.close_gracefully();
            co_return;
          }
          // reading_ is true only around the read, so deadline() is NO_DEADLINE and the hooks do
          // nothing while a reply is sent or a request is dispatched.
          reading_ = true;
          wait_for_client();
          auto [ec, read] = co_await connection.socket().async_read_some(session_.prepare(READ_SIZE), use_tuple);
          reading_ = false;
          // cut_ is checked before ec: a cut cancels the read, and its error must not be taken for
          // a failed socket.
          if (cut_ == Cut::Quietly) {
            co_await connection.close_gracefully();
            co_return;
          }
          if (cut_ == Cut::TimedOut) {
            // The 408 goes into output() and the next step() returns Failed, which sends it and
            // closes.
            session_.time_out();
            break;
          }
          if (ec) co_return;
          session_.commit(read);
          note_body_progress();
          break;
        }
        case http::Http1Session::Step::Request: {
          connection.enter(ConnectionState::Dispatched);
          ServerContext& context = connection.context();
          RouteDecision decision = route_request(session_.take_request(), context.core, context.port);
          if (auto* operation = std::get_if<BlockingOperation>(&decision)) {
            // The blocking worker's result replaces the decision, so the std::get<Reply> below
            // reads what it answered.
            decision = co_await async_run_blocking(context.blocking, std::move(*operation), asio::deferred);
          }
          // Passing stopping() as `closing` makes a reply sent during a stop end the connection.
          const bool keep_open = session_.reply(std::get<Reply>(decision), connection.stopping());
          connection.enter(ConnectionState::Replying);
          if (!connection.write_now(out)) co_return;
          if (!out.empty() && !co_await connection.send(out)) co_return;
          if (!keep_open || connection.stopping()) {
            co_await connection.close_gracefully();
            co_return;
          }
          break;
        }
        case http::Http1Session::Step::Failed:
          connection.enter(ConnectionState::Replying);
          if (!connection.write_now(out)) co_return;
          if (!out.empty() && !co_await connection.send(out)) co_return;
          co_await connection.close_gracefully();
          co_return;
      }
    }
  }

  void on_stop() override {
    // Between requests: nothing to finish. A request begun has the grace.
    if (reading_ && session_.idle()) cut(Cut::Quietly);
  }

  TimePoint deadline() const override {
    // Idle skips the stop bound, since on_stop already cuts an idle read. Example: body started at
    // t, 2048 bytes received, last at t+1 s: min(t+21 s, t+5 s+2 s) gives t+7 s.
    if (!reading_ || cut_ != Cut::None) return NO_DEADLINE;
    const StopBound& stop = connection_.stop_bound();
    const TimePoint since = connection_.state_since();
    switch (connection_.state()) {
      case ConnectionState::Idle:
        return since + IDLE_TIMEOUT;
      case ConnectionState::AwaitingHead:
        return stop.apply(since + REQUEST_HEAD_TIMEOUT, since);
      case ConnectionState::ReceivingBody:
        return stop.apply(pace_.deadline(), pace_.started);
      default:
        return NO_DEADLINE;
    }
  }

  void on_deadline(TimePoint) override {
    // A read that has ended or was already cut has nothing to time out.
    if (!reading_ || cut_ != Cut::None) return;
    // An idle client is let go quietly; one whose request is under way
    // learns why it ends.
    cut(session_.idle() ? Cut::Quietly : Cut::TimedOut);
  }

 private:
  enum class Cut { None, Quietly, TimedOut };

  // Says what the read about to begin waits for.
  void wait_for_client() {
    if (session_.idle()) {
      connection_.enter(ConnectionState::Idle);
    } else if (session_.reading_body()) {
      // The pace restarts only on entering ReceivingBody, so a body spread over many reads keeps
      // one pace; it counts the body bytes that came with the head.
      if (connection_.state() != ConnectionState::ReceivingBody) {
        pace_ = {};
        pace_.start(Clock::now());
        pace_.received = session_.body_received();
      }
      connection_.enter(ConnectionState::ReceivingBody);
    } else {
      connection_.enter(ConnectionState::AwaitingHead);
    }
  }

  void note_body_progress() {
    if (connection_.state() != ConnectionState::ReceivingBody) return;
    const std::size_t body = session_.body_received();
    // pace_.received holds the last total seen, so the difference is the new bytes; no growth
    // leaves last_progress as it was.
    if (body > pace_.received) pace_.progress(body - pace_.received, Clock::now());
  }

  // Ends the pending read; serve() then closes as `how` says.
  void cut(Cut how) {
    // Set before the cancel, so serve() finds it when the read completes.
    cut_ = how;
    boost::system::error_code ignored;
    connection_.socket().cancel(ignored);
  }

  Connection& connection_;
  http::Http1Session session_;
  BodyPace pace_;
  bool reading_ = false;  // a read of the client's bytes is pending
  Cut cut_ = Cut::None;
};

}  // namespace

std::unique_ptr<ProtocolHandler> make_http1_handler(Connection& connection, std::string first_bytes) {
  return std::make_unique<Http1Handler>(connection, std::move(first_bytes));
}

}  // namespace tessarn::hub::detail
