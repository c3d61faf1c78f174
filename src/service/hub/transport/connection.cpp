#include "service/hub/transport/connection.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>

#include "service/hub/transport/http2.hpp"
#include "service/hub/transport/registry.hpp"

namespace tessarn::hub::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::size_t READ_SIZE = 16 * 1024;

// Operations are awaited as they are, not through use_awaitable, which
// would wrap each one in a coroutine frame of its own.
constexpr auto use_tuple = asio::as_tuple(asio::deferred);

}  // namespace

Connection::Connection(tcp::socket socket, ServerContext& context)
    : socket_(std::move(socket)),
      context_(context),
      watchdog_timer_(socket_.get_executor()),
      state_since_(Clock::now().time_since_epoch().count()) {}

Connection::~Connection() { context_.registry.remove(this); }

void Connection::start() {
  auto self = shared_from_this();
  asio::co_spawn(executor(), run(self), [](std::exception_ptr) {
    // A failure inside the HTTP layer (memory, a refused worker) ends this
    // connection only; run() has closed it on the way out.
  });
  asio::co_spawn(executor(), watchdog(self), [](std::exception_ptr) {});
}

void Connection::enter(ConnectionState state) {
  if (state_.load(std::memory_order_relaxed) == state) {
    rearm();
    return;
  }
  state_.store(state, std::memory_order_relaxed);
  // Only a wait on the client is timed from its start, and only such a wait
  // can bring the deadline sooner: the server's own states skip the clock
  // and the timer, two of the three steps of every request.
  if (state == ConnectionState::Dispatched || state == ConnectionState::Replying) return;
  state_since_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
  rearm();
}

void Connection::rearm() {
  // The timer is touched only when the deadline came sooner than the one it
  // waits for; a later one is found when it wakes.
  if (next_deadline() < watchdog_timer_.expiry()) watchdog_timer_.cancel();
}

void Connection::stop() {
  if (closed() || stop_.begun()) return;
  stop_.begin(Clock::now());
  if (protocol_) {
    protocol_->on_stop();
  } else if (first_byte_pending_) {
    // Nothing received yet: no request to finish.
    cut_sniff();
  }
  rearm();
}

void Connection::cut_sniff() {
  sniff_cut_ = true;
  error_code ignored;
  socket_.cancel(ignored);
}

bool Connection::shed() {
  if (aborted_ || !shed_rank(state())) return false;
  abort();
  return true;
}

TimePoint Connection::sniff_deadline() const {
  if (sniff_cut_) return NO_DEADLINE;
  return stop_.apply(state_since() + REQUEST_HEAD_TIMEOUT, state_since());
}

TimePoint Connection::next_deadline() const {
  // Cut: the task ends as soon as its pending operations see the closed socket.
  if (aborted_) return NO_DEADLINE;
  TimePoint soonest = NO_DEADLINE;
  if (writing_) soonest = stop_.apply(write_progress_ + TRANSFER_TIMEOUT, write_since_);
  if (state() == ConnectionState::Lingering) {
    soonest = std::min(soonest, stop_.apply(state_since() + LINGER_TIMEOUT, state_since()));
  } else if (protocol_) {
    soonest = std::min(soonest, protocol_->deadline());
  } else {
    soonest = std::min(soonest, sniff_deadline());
  }
  return soonest;
}

asio::awaitable<void> Connection::watchdog(std::shared_ptr<Connection> /*kept alive while watching*/) {
  while (!closed()) {
    watchdog_timer_.expires_at(next_deadline());
    co_await watchdog_timer_.async_wait(use_tuple);
    if (closed()) break;
    const TimePoint now = Clock::now();
    if (next_deadline() > now) continue;
    // A reply the client does not take, or a close that lingers too long:
    // cut at once. The rest is the protocol's to end properly.
    const bool write_stalled = writing_ && stop_.apply(write_progress_ + TRANSFER_TIMEOUT, write_since_) <= now;
    if (write_stalled || state() == ConnectionState::Lingering) {
      abort();
    } else if (protocol_) {
      protocol_->on_deadline(now);
    } else {
      cut_sniff();
    }
    // Each end above moves the deadline on; one that stayed due would spin
    // this loop, and is cut instead.
    if (next_deadline() <= now) abort();
  }
}

asio::awaitable<void> Connection::run(std::shared_ptr<Connection> self) {
  // Ends the connection when its task ends, however it ends.
  struct Finish {
    Connection& connection;
    ~Finish() { connection.finish(); }
  } finish{*self};

  std::string first;
  while (first.size() < http::HTTP2_PREFACE.size() && http::HTTP2_PREFACE.starts_with(first)) {
    if (first.empty() && stop_.begun()) {
      co_await close_gracefully();
      co_return;
    }
    first_byte_pending_ = first.empty();
    const std::size_t had = first.size();
    first.resize(had + READ_SIZE);
    auto [ec, read] = co_await socket_.async_read_some(asio::buffer(first.data() + had, READ_SIZE), use_tuple);
    first_byte_pending_ = false;
    first.resize(had + read);
    if (sniff_cut_) {
      // Nothing to answer: no request has begun that the client could see
      // answered, or it took too long to begin.
      co_await close_gracefully();
      co_return;
    }
    if (ec) co_return;
  }
  // Lets write_now give replies to the socket without ever blocking.
  error_code mode_error;
  socket_.non_blocking(true, mode_error);
  direct_writes_ = !mode_error;
  protocol_ = first.starts_with(http::HTTP2_PREFACE) ? make_http2_handler(*this, std::move(first))
                                                      : make_http1_handler(*this, std::move(first));
  if (stop_.begun()) protocol_->on_stop();
  rearm();
  co_await protocol_->serve();
}

bool Connection::write_now(std::string& out) {
  if (!direct_writes_ || out.empty()) return true;
  error_code ec;
  const std::size_t written = socket_.write_some(asio::buffer(out), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return true;
  if (ec) return false;
  out.erase(0, written);
  return true;
}

void Connection::begin_write() {
  writing_ = true;
  write_since_ = write_progress_ = Clock::now();
  written_ = 0;
  rearm();
}

void Connection::note_write_progress(std::size_t written) {
  if (written == written_) return;
  written_ = written;
  write_progress_ = Clock::now();
}

void Connection::end_write() { writing_ = false; }

bool Connection::begin_linger() {
  enter(ConnectionState::Lingering);
  error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  return !ec;
}

asio::awaitable<void> Connection::close_gracefully() {
  if (!begin_linger()) co_return;
  std::array<char, 4096> scratch;
  std::size_t dropped = 0;
  while (dropped < LINGER_LIMIT) {
    auto [read_error, read] = co_await socket_.async_read_some(asio::buffer(scratch), use_tuple);
    if (read_error) break;
    dropped += read;
  }
}

void Connection::abort() {
  aborted_ = true;
  error_code ignored;
  socket_.close(ignored);
}

void Connection::finish() {
  state_.store(ConnectionState::Closed, std::memory_order_relaxed);
  abort();
  watchdog_timer_.cancel();
}

void serve_connection(tcp::socket socket, ServerContext& context) {
  auto connection = std::make_shared<Connection>(std::move(socket), context);
  context.registry.add(connection);
  connection->start();
}

}  // namespace tessarn::hub::detail
