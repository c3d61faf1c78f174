// One accepted connection: the part both protocols share (the socket, its
// state and deadline, the watchdog, sending, the lingering close), and the
// protocol half that the first bytes choose.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

#include "service/hub/api/routes.hpp"
#include "service/hub/transport/deadlines.hpp"

namespace tessarn::hub {
class CoreOperations;
}

namespace tessarn::hub::detail {

class ConnectionRegistry;

struct ServerContext {
  CoreOperations& core;
  boost::asio::thread_pool& blocking;
  ConnectionRegistry& registry;
  // The bound port: the one a request's Host may name.
  std::uint16_t port;
};

class Connection;

// The protocol half of a connection. Everything runs on the connection's
// executor. Its deadline is a pure function of its state, read by the
// watchdog whenever the connection calls rearm().
class ProtocolHandler {
 public:
  virtual ~ProtocolHandler() = default;
  // Serves until the connection should end; the connection then closes the socket.
  virtual boost::asio::awaitable<void> serve() = 0;
  // The stop has begun: Connection::stop_bound() now caps every wait on the client.
  virtual void on_stop() = 0;
  // When on_deadline is due; NO_DEADLINE: not at all.
  virtual TimePoint deadline() const = 0;
  virtual void on_deadline(TimePoint now) = 0;
};

std::unique_ptr<ProtocolHandler> make_http1_handler(Connection& connection, std::string first_bytes);
std::unique_ptr<ProtocolHandler> make_http2_handler(Connection& connection, std::string first_bytes);

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(boost::asio::ip::tcp::socket socket, ServerContext& context);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  boost::asio::any_io_executor executor() { return socket_.get_executor(); }
  // Starts the task and the watchdog.
  void start();

  // On the executor, from the registry. Begins the stop for this connection:
  // an idle one closes at once, the rest within the stop's grace.
  void stop();
  // On the executor, from the registry: closes at once when its state is
  // one that may give way to a new client; true when it did.
  bool shed();

  // Read from any thread: the shedding ranks connections by them. The time
  // is when the current wait on the client began; the server's own states
  // (Dispatched, Replying) keep the one before them.
  ConnectionState state() const { return state_.load(std::memory_order_relaxed); }
  TimePoint state_since() const {
    return TimePoint(Clock::duration(state_since_.load(std::memory_order_relaxed)));
  }

  // For the protocol halves, on the executor.
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  ServerContext& context() { return context_; }
  const StopBound& stop_bound() const { return stop_; }
  bool stopping() const { return stop_.begun(); }
  bool closed() const { return state() == ConnectionState::Closed; }
  // Enters `state` (its time since is kept when it is the current one) and
  // lets the watchdog see the protocol's deadline again.
  void enter(ConnectionState state);
  // The protocol's deadline may have come sooner.
  void rearm();

  // Gives `out` to the socket as far as it takes it at once and drops what
  // it took; send() writes the rest. A small reply nearly always goes whole,
  // with no trip through the reactor. False when the socket failed.
  bool write_now(std::string& out);
  // Writes `out` whole and empties it; completes with false when the write
  // failed, or was cut because the client stopped taking bytes for
  // TRANSFER_TIMEOUT. An operation, not a coroutine: a reply costs no frame.
  auto send(std::string& out) {
    begin_write();
    return boost::asio::async_write(
        socket_, boost::asio::buffer(out),
        [this](const boost::system::error_code& ec, std::size_t written) -> std::size_t {
          if (ec) return 0;
          note_write_progress(written);
          return WRITE_STEP;
        },
        boost::asio::deferred([this, &out](boost::system::error_code ec, std::size_t) {
          end_write();
          out.clear();
          return boost::asio::deferred.values(!ec);
        }));
  }

  // Sends FIN, then reads and drops what the client still sends until it
  // closes its side too, for a short while: closing a socket with unread
  // bytes resets the connection, and a reset may destroy the last reply
  // before the client has read it.
  boost::asio::awaitable<void> close_gracefully();
  // The FIN and the Lingering state alone, for a protocol whose own reader
  // drops what still arrives (HTTP/2). False when the socket failed.
  bool begin_linger();
  // Closes the socket now; pending operations complete with an error.
  void abort();

 private:
  // The most one write of send() hands the socket, so that the progress
  // deadline moves with every part the client takes.
  static constexpr std::size_t WRITE_STEP = 64 * 1024;

  boost::asio::awaitable<void> run(std::shared_ptr<Connection> self);
  boost::asio::awaitable<void> watchdog(std::shared_ptr<Connection> self);
  TimePoint next_deadline() const;
  TimePoint sniff_deadline() const;
  void cut_sniff();
  void begin_write();
  void note_write_progress(std::size_t written);
  void end_write();
  void finish();

  boost::asio::ip::tcp::socket socket_;
  ServerContext& context_;
  boost::asio::steady_timer watchdog_timer_;
  std::unique_ptr<ProtocolHandler> protocol_;
  StopBound stop_;
  std::atomic<ConnectionState> state_{ConnectionState::AwaitingHead};
  std::atomic<Clock::rep> state_since_;
  // A send under way: since when, and when the client last took bytes.
  bool writing_ = false;
  TimePoint write_since_{};
  TimePoint write_progress_{};
  std::size_t written_ = 0;
  // Before the protocol is known: the first read is to end (a stop with
  // nothing received, or the head's deadline).
  bool sniff_cut_ = false;
  bool first_byte_pending_ = false;
  bool direct_writes_ = false;  // the socket is non-blocking: write_now may write
  bool aborted_ = false;        // the socket is closed; the task is ending
};

// Runs a Core operation on the pool for blocking work and completes with its
// reply on the caller's executor. The operation runs to its end even when
// nobody waits for the reply any more.
template <class Token>
auto async_run_blocking(boost::asio::thread_pool& pool, BlockingOperation operation, Token&& token) {
  return boost::asio::async_initiate<Token, void(Reply)>(
      [&pool](auto handler, BlockingOperation operation) {
        boost::asio::post(pool, [handler = std::move(handler), operation = std::move(operation)]() mutable {
          Reply reply = run_blocking_operation(operation);
          const auto executor = boost::asio::get_associated_executor(handler);
          boost::asio::post(executor, [handler = std::move(handler), reply = std::move(reply)]() mutable {
            std::move(handler)(std::move(reply));
          });
        });
      },
      token, std::move(operation));
}

// Serves an accepted socket on its executor, which must run one handler at a
// time: a strand, or an io_context that a single thread runs.
void serve_connection(boost::asio::ip::tcp::socket socket, ServerContext& context);

}  // namespace tessarn::hub::detail
