/*
 * Drives soak-test load against a local helper over HTTP/1.1 and HTTP/2, checks every reply, and
 * tallies what happened. Traffic::begin spawns three kinds of coroutine client on one io_context
 * run by several threads: HTTP/1 clients that reuse keep-alive connections, HTTP/2 clients that
 * multiplex streams through an nghttp2 session pumped by hand, and rude clients that send partial
 * or cancelled requests and drop the connection. All clients share one Traffic::Shared, which
 * holds atomics for pausing, for whether the helper is up, and for a restart counter ("life"),
 * along with result counters and mutex-guarded outcomes, problems and samples. The controlling
 * thread calls begin, may then call pause, resume, helper_going_down and helper_up, and ends with
 * end, which waits for the clients and joins the threads; exchange_once sends a single request on
 * a private io_context.
 */
#include "traffic.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>
#include <random>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nghttp2/nghttp2.h>

namespace tessarn::soak {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// as_tuple makes each awaited operation hand back its error_code in a tuple instead of throwing,
// so every call site inspects the error itself.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The logs text is at most 100 lines of 64 KiB.
constexpr std::size_t REPLY_BODY_LIMIT = 16 * 1024 * 1024;
// Sent as the Host header for HTTP/1 and as :authority for HTTP/2; it is a fixed text, not built
// from helper_endpoint.
constexpr std::string_view AUTHORITY = "127.0.0.1:47990";
// How long a client waits before it tries again when the helper refused it.
constexpr auto RETRY_PAUSE = 100ms;
// How often a waiting client looks whether it may go on.
constexpr auto TURN_POLL = 20ms;
// At most this many request/reply pairs are kept for each protocol-and-outcome key in
// Shared::samples.
constexpr std::size_t SAMPLES_PER_KIND = 2;
// note drops problem texts beyond this count, but the counters go on counting.
constexpr std::size_t PROBLEMS_KEPT = 40;

// Every connection made by connect goes to this loopback endpoint.
tcp::endpoint helper_endpoint() { return {asio::ip::address_v4::loopback(), HELPER_PORT}; }

// beast::tcp_stream reports the expiry of its expires_after deadline as beast::error::timeout,
// which is how a slow helper becomes Failure::Timeout.
bool is_timeout(const error_code& ec) { return ec == beast::error::timeout; }

// Closes at once with a reset, as a client that crashed or gave up would.
void abort_socket(tcp::socket& socket) {
  // Errors are ignored because the socket may already be broken or closed by the peer.
  error_code ignored;
  // A linger time of zero makes close send a reset instead of an orderly FIN.
  socket.set_option(asio::socket_base::linger(true, 0), ignored);
  socket.close(ignored);
}

// Sends a FIN, then closes; errors are ignored because this runs from destructors, which must not
// throw.
void close_socket(tcp::socket& socket) {
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// The timer lives on the calling coroutine's executor, and as_tuple keeps a cancelled wait (as
// when io_context stops) from throwing.
asio::awaitable<void> sleep_for(std::chrono::milliseconds length) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(length);
  co_await timer.async_wait(use_tuple);
}

// Gives nullopt on success, or a Failed: a deadline expiry maps to Timeout and any other connect
// error to Refused.
asio::awaitable<std::optional<Failed>> connect(beast::tcp_stream& stream, std::chrono::milliseconds timeout) {
  stream.expires_after(timeout);
  auto [ec] = co_await stream.async_connect(helper_endpoint(), use_tuple);
  // The deadline is cleared at once so that it cannot cut short later operations on the same
  // stream.
  stream.expires_never();
  if (ec) co_return Failed{is_timeout(ec) ? Failure::Timeout : Failure::Refused, "connect: " + ec.message()};
  // With the helper down, Linux may pick the helper's port as this
  // connection's own and connect it to itself, which would keep the port
  // taken when the helper comes back.
  error_code local_error, remote_error;
  const auto local = stream.socket().local_endpoint(local_error);
  const auto remote = stream.socket().remote_endpoint(remote_error);
  // A failure to read either endpoint is treated like a self-connection: the socket is reset and
  // the attempt reported as Refused.
  if (local_error || remote_error || local == remote) {
    abort_socket(stream.socket());
    co_return Failed{Failure::Refused, "connect: no connection to the helper"};
  }
  error_code ignored;
  // Disables Nagle's algorithm so that small requests go out at once instead of waiting for more
  // data.
  stream.socket().set_option(tcp::no_delay(true), ignored);
  co_return std::nullopt;
}

std::string http1_bytes(const Request& request) {
  std::string out = request.method + " " + request.target + " HTTP/1.1\r\nHost: " + std::string(AUTHORITY) + "\r\n";
  if (!request.body.empty()) {
    out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(request.body.size()) + "\r\n";
  } else if (request.method == "POST") {
    out += "Content-Length: 0\r\n";
  }
  return out + "\r\n" + request.body;
}

// One keep-alive HTTP/1.1 connection carrying one request at a time; buffer_ outlives each
// exchange, so bytes read beyond one reply feed the next parse.
class Http1Connection {
 public:
  explicit Http1Connection(asio::any_io_executor executor) : stream_(std::move(executor)) {}
  // Closes with a FIN, so a dropped connection looks to the helper like an ordinary client
  // leaving.
  ~Http1Connection() { close_socket(stream_.socket()); }

  asio::awaitable<std::optional<Failed>> open(std::chrono::milliseconds timeout) { return connect(stream_, timeout); }
  // Whether the helper keeps the connection for another request.
  bool reusable() const { return reusable_; }

  // Sends one request and parses one reply. The single deadline set before the write is not
  // renewed before the read, so it bounds write and read together. reusable_ is cleared first, so
  // that any failure path leaves it false.
  asio::awaitable<std::expected<Reply, Failed>> exchange(const Request& request, std::chrono::milliseconds timeout) {
    reusable_ = false;
    const std::string out = http1_bytes(request);
    stream_.expires_after(timeout);
    auto [write_error, written] = co_await asio::async_write(stream_, asio::buffer(out), use_tuple);
    if (write_error) {
      stream_.expires_never();
      co_return std::unexpected(
          Failed{is_timeout(write_error) ? Failure::Timeout : Failure::Closed, "send: " + write_error.message()});
    }
    // A new parser for each reply, since a response_parser parses only one message.
    http::response_parser<http::string_body> parser;
    parser.body_limit(REPLY_BODY_LIMIT);
    auto [read_error, read] = co_await http::async_read(stream_, buffer_, parser, use_tuple);
    stream_.expires_never();
    if (read_error) {
      if (is_timeout(read_error)) co_return std::unexpected(Failed{Failure::Timeout, "no reply in time"});
      // These errors mean the peer closed or reset the connection rather than sending something
      // unparsable.
      const bool gone = read_error == http::error::end_of_stream || read_error == asio::error::eof ||
                        read_error == asio::error::connection_reset || read_error == asio::error::connection_aborted ||
                        read_error == asio::error::broken_pipe;
      // Nothing of the reply had come: the connection was closed under the
      // request, which a stop may do. A reply cut short never may be.
      if (gone && !parser.got_some() && buffer_.size() == 0) {
        co_return std::unexpected(Failed{Failure::Closed, "reply: " + read_error.message()});
      }
      // Everything else lands here, including a reply cut short, a parse error or a body over the
      // limit; record_failure never excuses Malformed.
      co_return std::unexpected(Failed{Failure::Malformed, "reply: " + read_error.message()});
    }
    auto& message = parser.get();
    Reply reply;
    reply.protocol = Protocol::Http1;
    reply.status = message.result_int();
    // Header names are lowercased so that HTTP/1 replies reach check_reply with the same name form
    // as HTTP/2 replies, whose names are lowercase on the wire.
    for (const auto& field : message) {
      std::string name(field.name_string());
      std::ranges::transform(name, name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      reply.headers.emplace_back(std::move(name), std::string(field.value()));
    }
    reply.body = std::move(message.body());
    // keep_alive is false when the helper answered with Connection: close, and the caller then
    // drops the connection.
    reusable_ = message.keep_alive();
    co_return reply;
  }

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  bool reusable_ = false;
};

// The end of one HTTP/2 stream, handed from the nghttp2 callbacks to the client loop through
// take_finished; life lets record_failure decide whether the failure is excused.
struct Finished {
  Request request;
  unsigned life = 0;  // of the helper when the request was sent
  std::expected<Reply, Failed> result;
};

// A read cursor into a request body that it does not own; nghttp2 pulls the body through it via
// read_body.
struct BodySource {
  const std::string* body;
  std::size_t offset = 0;
};

// Copies as much as fits into nghttp2's buffer and flags EOF when the body is used up; a
// 20000-byte body with length 16384 goes out as 16384 bytes and then 3616 bytes with EOF.
ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* out, std::size_t length, std::uint32_t* flags,
                  nghttp2_data_source* source, void*) {
  auto* from = static_cast<BodySource*>(source->ptr);
  const std::size_t count = std::min(length, from->body->size() - from->offset);
  std::memcpy(out, from->body->data() + from->offset, count);
  from->offset += count;
  if (from->offset == from->body->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(count);
}

// Submits the request on `session`; the body source must live until the
// session has sent the body.
std::int32_t submit_request(nghttp2_session* session, const Request& request, BodySource* body) {
  // Declared outside the if, because the header views below point into it and must still be alive
  // when nghttp2_submit_request runs.
  const std::string length = std::to_string(request.body.size());
  std::vector<std::pair<std::string_view, std::string_view>> fields = {
      {":method", request.method}, {":scheme", "http"}, {":authority", AUTHORITY}, {":path", request.target}};
  if (!request.body.empty()) {
    fields.emplace_back("content-type", "application/json");
    fields.emplace_back("content-length", length);
  }
  std::vector<nghttp2_nv> nv;
  for (const auto& [name, value] : fields) {
    nv.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                  reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                  NGHTTP2_NV_FLAG_NONE});
  }
  nghttp2_data_provider provider{};
  provider.source.ptr = body;
  provider.read_callback = read_body;
  // With no data provider for an empty body, the HEADERS frame itself ends the stream.
  return nghttp2_submit_request(session, nullptr, nv.data(), nv.size(), request.body.empty() ? nullptr : &provider,
                                nullptr);
}

// One HTTP/2 connection with several streams in flight.
class Http2Connection {
 public:
  // The session's user data is this object, which is how the static callbacks find it through
  // of(); that is why copying is deleted. The callback set is freed right after the session is
  // made, and the initial SETTINGS frame is only queued, going out on the first pump.
  explicit Http2Connection(asio::any_io_executor executor) : stream_(std::move(executor)) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  // Streams still in open_ are dropped here without any Finished entry.
  ~Http2Connection() {
    close_socket(stream_.socket());
    nghttp2_session_del(session_);
  }
  Http2Connection(const Http2Connection&) = delete;
  Http2Connection& operator=(const Http2Connection&) = delete;

  asio::awaitable<std::optional<Failed>> open(std::chrono::milliseconds timeout) { return connect(stream_, timeout); }

  // New streams are refused once the connection has ended, after a GOAWAY, or when nghttp2 itself
  // allows no more requests.
  bool takes_streams() const { return !ended_ && !goaway_ && nghttp2_session_check_request_allowed(session_) != 0; }
  std::size_t open_streams() const { return open_.size(); }

  // The Open is heap-allocated and its BodySource points at the Open's own copy of the request, so
  // the body stays put until the stream closes. If nghttp2 refuses the request (negative id), the
  // Open is discarded and false returned.
  bool submit(Request request, unsigned life) {
    auto open = std::make_unique<Open>();
    open->request = std::move(request);
    open->life = life;
    open->reply.protocol = Protocol::Http2;
    open->body.body = &open->request.body;
    const std::int32_t id = submit_request(session_, open->request, &open->body);
    if (id < 0) return false;
    open_.emplace(id, std::move(open));
    return true;
  }

  // Sends what the session has to send, then takes in the next bytes. False
  // once the connection is over; its open streams have failed then.
  asio::awaitable<bool> pump(std::chrono::milliseconds timeout) {
    // Every frame nghttp2 has queued is gathered into one string so that a single write sends them
    // all.
    std::string out;
    for (;;) {
      const std::uint8_t* data = nullptr;
      const auto size = nghttp2_session_mem_send(session_, &data);
      // A negative size is an nghttp2 error code, which ends every open stream as Malformed.
      if (size < 0) {
        end_all({Failure::Malformed, std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(size))});
        co_return false;
      }
      if (size == 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    }
    if (!out.empty()) {
      stream_.expires_after(timeout);
      auto [ec, written] = co_await asio::async_write(stream_, asio::buffer(out), use_tuple);
      stream_.expires_never();
      if (ec) {
        end_all({is_timeout(ec) ? Failure::Timeout : Failure::Closed, "send: " + ec.message()});
        co_return false;
      }
    }
    // With no stream open, nothing is expected back, so pump returns without blocking on a read.
    if (open_.empty()) co_return true;
    stream_.expires_after(timeout);
    // At most 16384 bytes are taken in per pump, so a long reply needs several pumps, which the
    // client loop keeps calling.
    auto [ec, count] = co_await stream_.async_read_some(asio::buffer(chunk_), use_tuple);
    stream_.expires_never();
    // Bytes that arrived are fed to the session before the error is looked at, so streams
    // completed by the last chunk before EOF reach finished_ as replies through on_close before
    // end_all fails the rest.
    if (count > 0) {
      const auto taken = nghttp2_session_mem_recv(session_, chunk_.data(), count);
      if (taken < 0) {
        end_all({Failure::Malformed, std::string("HTTP/2: ") + nghttp2_strerror(static_cast<int>(taken))});
        co_return false;
      }
    }
    if (ec) {
      end_all(is_timeout(ec) ? Failed{Failure::Timeout, "no reply in time"}
                             : Failed{Failure::Closed, "reply: " + ec.message()});
      co_return false;
    }
    co_return true;
  }

  // Hands over the streams finished so far and leaves the list empty.
  std::vector<Finished> take_finished() { return std::exchange(finished_, {}); }

 private:
  // The state of one stream in flight: the request it was sent for, the helper's life at
  // submission, and the reply built up by the callbacks.
  struct Open {
    Request request;
    unsigned life = 0;
    BodySource body{nullptr};
    Reply reply;
    bool complete = false;
  };

  static Http2Connection& of(void* user) { return *static_cast<Http2Connection*>(user); }

  Open* find(std::int32_t id) {
    const auto found = open_.find(id);
    return found == open_.end() ? nullptr : found->second.get();
  }

  // Headers for stream ids not in open_ are ignored. :status is parsed into a number (strtoul
  // gives 0 for non-numeric text), and every other field is kept under the name as received.
  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                       const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user) {
    if (Open* open = of(user).find(frame->hd.stream_id)) {
      const std::string key(reinterpret_cast<const char*>(name), name_length);
      std::string text(reinterpret_cast<const char*>(value), value_length);
      if (key == ":status") {
        open->reply.status = static_cast<unsigned>(std::strtoul(text.c_str(), nullptr, 10));
      } else {
        open->reply.headers.emplace_back(key, std::move(text));
      }
    }
    return 0;
  }

  // Body chunks are appended in the order nghttp2 delivers them.
  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data, std::size_t length,
                     void* user) {
    if (Open* open = of(user).find(id)) open->reply.body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  // A GOAWAY stops new streams through takes_streams. END_STREAM on HEADERS or DATA marks the
  // reply complete, which on_close requires before it counts the stream as answered.
  static int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Http2Connection& self = of(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) self.goaway_ = true;
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      if (Open* open = self.find(frame->hd.stream_id)) open->complete = true;
    }
    return 0;
  }

  // A stream counts as a reply only if it both completed and closed with NO_ERROR; anything else
  // becomes a Closed failure carrying the HTTP/2 error text.
  static int on_close(nghttp2_session*, std::int32_t id, std::uint32_t error_code, void* user) {
    Http2Connection& self = of(user);
    const auto found = self.open_.find(id);
    if (found == self.open_.end()) return 0;
    Open& open = *found->second;
    if (open.complete && error_code == NGHTTP2_NO_ERROR) {
      self.finished_.push_back({std::move(open.request), open.life, std::move(open.reply)});
    } else {
      // A stream refused after GOAWAY, or reset: the helper took nothing
      // of it, or gave no reply.
      self.finished_.push_back({std::move(open.request), open.life,
                                std::unexpected(Failed{Failure::Closed, std::string("stream closed: ") +
                                                                            nghttp2_http2_strerror(error_code)})});
    }
    self.open_.erase(found);
    return 0;
  }

  // Marks the connection over, so that takes_streams is false, and fails every remaining stream
  // with the same failure, each keeping the life recorded at submission.
  void end_all(const Failed& failed) {
    ended_ = true;
    for (auto& [id, open] : open_) finished_.push_back({std::move(open->request), open->life, std::unexpected(failed)});
    open_.clear();
  }

  beast::tcp_stream stream_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Open>> open_;
  std::vector<Finished> finished_;
  // Read buffer for pump, matching its 16384-byte read size.
  std::array<std::uint8_t, 16384> chunk_{};
  bool goaway_ = false;
  bool ended_ = false;
};

// The bytes an HTTP/2 client sends for one request, the connection preface
// first; with `reset`, the client then cancels the stream.
std::string http2_bytes(const Request& request, bool reset) {
  // A throwaway session with no callbacks and no user data, used only to serialise the client's
  // bytes.
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session* session = nullptr;
  nghttp2_session_client_new(&session, callbacks, nullptr);
  nghttp2_session_callbacks_del(callbacks);
  nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, nullptr, 0);
  // The body source may live on the stack because the session is deleted before this function
  // returns.
  BodySource body{&request.body};
  const std::int32_t id = submit_request(session, request, &body);
  std::string out;
  const auto drain = [&] {
    for (;;) {
      const std::uint8_t* data = nullptr;
      const auto size = nghttp2_session_mem_send(session, &data);
      // Stops both when nothing is left (zero) and on an nghttp2 error (negative).
      if (size <= 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
    }
  };
  drain();
  // The RST_STREAM with CANCEL follows the preface, SETTINGS, HEADERS and any DATA already
  // drained, and is sent only if the request got a stream id.
  if (reset && id > 0) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    drain();
  }
  nghttp2_session_del(session);
  return out;
}

}  // namespace

// State shared by all client coroutines, across io threads, and by the controlling thread; flags
// and counters are atomics, while the maps and the problem list are guarded by mutex.
struct Traffic::Shared {
  Shared(TrafficOptions options, TokenBook& tokens) : options(std::move(options)), tokens(tokens) {}

  const TrafficOptions options;
  TokenBook& tokens;

  // paused is set by pause and ending by end; up follows helper_up and helper_going_down.
  std::atomic<bool> paused{false};
  std::atomic<bool> ending{false};
  std::atomic<bool> up{false};
  // Incremented by each helper_up, so a change between a request's start and its failure shows the
  // helper restarted meanwhile.
  std::atomic<unsigned> life{0};
  // Clients resting in wait_turn while paused; pause waits for this to reach the client count.
  std::atomic<unsigned> parked{0};
  // Running client coroutines, kept by LiveCount; end waits for it to reach zero.
  std::atomic<unsigned> live{0};
  // Steady-clock tick count before which no client may start a new session; see take_start_slot.
  std::atomic<Clock::rep> next_start{0};
  Clock::time_point began = Clock::now();

  // Index 0 counts HTTP/1 requests and index 1 HTTP/2 requests.
  std::atomic<std::uint64_t> requests[2] = {0, 0};
  std::atomic<std::uint64_t> replies{0};
  // wrong counts replies that failed check_reply. failed counts unexcused failures plus crashed
  // clients and timeouts in pause or end. interrupted counts excused failures.
  std::atomic<std::uint64_t> wrong{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> interrupted{0};
  std::atomic<std::uint64_t> rude{0};
  std::atomic<std::uint64_t> starts{0};

  mutable std::mutex mutex;
  std::map<std::string, std::uint64_t> outcomes;
  std::vector<std::string> problems;
  // Keyed by "h1 " or "h2 " followed by the outcome name.
  std::map<std::string, std::vector<std::pair<Request, Reply>>> samples;

  // A failure is the helper's fault only while it was meant to answer
  // throughout: up, and the same life as when the request went out.
  bool excused(unsigned life_at_start) const { return !up.load() || life.load() != life_at_start; }

  void note(std::string problem) {
    // Seconds since began, cut to six characters: 12.345678 shows as "12.345" and 3.5 as "3.5000".
    const auto at = std::chrono::duration<double>(Clock::now() - began).count();
    std::lock_guard lock(mutex);
    if (problems.size() < PROBLEMS_KEPT) problems.push_back("at " + std::to_string(at).substr(0, 6) + " s: " + problem);
  }

  void record_reply(const Request& request, const Reply& reply) {
    Verdict verdict = check_reply(request, reply, options.expect, tokens);
    // An empty problem means the reply was as expected.
    if (verdict.problem.empty()) {
      ++replies;
    } else {
      ++wrong;
      note(std::move(verdict.problem));
    }
    std::lock_guard lock(mutex);
    ++outcomes[verdict.outcome];
    auto& kept = samples[(reply.protocol == Protocol::Http1 ? "h1 " : "h2 ") + verdict.outcome];
    // Only the first SAMPLES_PER_KIND pairs of each key are kept.
    if (kept.size() < SAMPLES_PER_KIND) kept.emplace_back(request, reply);
  }

  void record_failure(std::string_view what, Protocol protocol, const Failed& failure, unsigned life_at_start) {
    // Timeout and Malformed always count as failures; Closed and Refused are excused only while
    // the helper is down or after it restarted since life_at_start.
    if (failure.kind != Failure::Timeout && failure.kind != Failure::Malformed && excused(life_at_start)) {
      ++interrupted;
      return;
    }
    ++failed;
    note(std::string(protocol == Protocol::Http1 ? "h1 " : "h2 ") + std::string(what) + ": " + failure.detail);
  }

  // Rate-limits starts across all clients: with a 500 ms start_interval, a client at 10.0 s wins
  // and moves next_start to 10.5 s, and every attempt before that gets false. The compare-exchange
  // lets only one of two simultaneous callers win.
  bool take_start_slot() {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep next = next_start.load();
    if (now < next) return false;
    const Clock::rep after = now + std::chrono::duration_cast<Clock::duration>(options.start_interval).count();
    return next_start.compare_exchange_strong(next, after);
  }

  // Waits while the clients are paused or the helper is down; false once the
  // traffic ends.
  asio::awaitable<bool> wait_turn() {
    // counted ensures each client adds at most one to parked. A client waiting only because the
    // helper is down is not counted, so pause does not count it as at rest.
    bool counted = false;
    while (!ending.load() && (paused.load() || !up.load())) {
      if (paused.load() && !counted) {
        counted = true;
        ++parked;
      }
      co_await sleep_for(TURN_POLL);
    }
    if (counted) --parked;
    // A false result tells the client coroutine to return.
    co_return !ending.load();
  }

  // Cheap check before each request, so clients call wait_turn only when there is a reason to
  // wait.
  bool must_wait() const { return paused.load() || !up.load() || ending.load(); }
};

namespace {

using Shared = Traffic::Shared;

// The weighted mix of one client, and the session it started last.
class Client {
 public:
  // The choice generator and the id generator are seeded separately from the same seed, so a
  // client's mix and ids repeat for a given seed.
  Client(Shared& shared, std::uint64_t seed) : shared_(shared), random_(seed), ids_(seed ^ 0x9e3779b97f4a7c15ULL) {}

  // The weights add up to 100. pick is drawn from 0 to 99, and each weight is subtracted until
  // pick falls below one: pick 30 passes PingGood (30 ≥ 28, leaving 2) and lands on PingMismatch
  // (2 < 5).
  Request next() {
    struct Weight {
      Ask ask;
      int weight;
    };
    static constexpr Weight mix[] = {
        {Ask::PingGood, 28},       {Ask::PingMismatch, 5},       {Ask::PingMalformed, 3}, {Ask::Logs, 24},
        {Ask::Start, 14},          {Ask::StopOwn, 12},           {Ask::StopOther, 5},     {Ask::StopMalformed, 2},
        {Ask::StartBadAddress, 2}, {Ask::StartMalformedBody, 2}, {Ask::NotFound, 2},      {Ask::WrongMethod, 1},
    };
    int total = 0;
    for (const Weight& w : mix) total += w.weight;
    int pick = uniform(0, total - 1);
    Ask ask = Ask::Logs;
    for (const Weight& w : mix) {
      if (pick < w.weight) {
        ask = w.ask;
        break;
      }
      pick -= w.weight;
    }
    switch (ask) {
      case Ask::PingGood:
      case Ask::PingMismatch:
      case Ask::PingMalformed:
        return ping_request(ask, shared_.options.core_sha256);
      case Ask::Logs:
        return logs_request();
      case Ask::Start:
        // When no start slot is free, a good ping goes out instead, so the client still sends a
        // request.
        if (auto start = start_if_allowed()) return std::move(*start);
        return ping_request(Ask::PingGood, shared_.options.core_sha256);
      case Ask::StopOwn:
        // Stops the session this client started last; before any start it falls back to stopping a
        // fresh id.
        if (!own_session_.empty()) return stop_request(Ask::StopOwn, own_session_);
        return stop_request(Ask::StopOther, ids_.session());
      case Ask::StopOther:
        return stop_request(Ask::StopOther, ids_.session());
      // Every remaining ask builds its request through refused_request.
      default:
        return refused_request(ask, ids_.session());
    }
  }

  // A start with a script of the mix, unless all clients together have
  // started one too recently.
  std::optional<Request> start_if_allowed() {
    if (!shared_.take_start_slot()) return std::nullopt;
    struct Weight {
      Script script;
      int weight;
    };
    static constexpr Weight mix[] = {
        {Script::Idle, 20},  {Script::GrandchildIdle, 15}, {Script::GrandchildExit, 10}, {Script::ExitAtOnce, 10},
        {Script::Crash, 15}, {Script::Flood, 15},          {Script::ExitLater, 15},
    };
    // Same walk as in next, with weights again summing to 100: pick 40 passes Idle (leaving 20)
    // and GrandchildIdle (leaving 5), then lands on GrandchildExit (5 < 10).
    int pick = uniform(0, 99);
    Script script = Script::Idle;
    for (const Weight& w : mix) {
      if (pick < w.weight) {
        script = w.script;
        break;
      }
      pick -= w.weight;
    }
    own_session_ = ids_.session();
    const std::string token = ids_.token(script);
    // The token is added to the shared TokenBook before the start request is returned.
    shared_.tokens.add(token);
    ++shared_.starts;
    return start_request(own_session_, token);
  }

  Ids& ids() { return ids_; }

  // Both bounds are inclusive.
  int uniform(int low, int high) { return std::uniform_int_distribution<int>(low, high)(random_); }
  // A pause of 0 up to and including options.think milliseconds between requests.
  std::chrono::milliseconds think() {
    return std::chrono::milliseconds(uniform(0, static_cast<int>(shared_.options.think.count())));
  }

 private:
  Shared& shared_;
  std::mt19937_64 random_;
  Ids ids_;
  std::string own_session_;
};

// Counts a client coroutine as live for as long as it runs, including when it exits by an
// exception.
struct LiveCount {
  explicit LiveCount(Shared& shared) : shared(shared) { ++shared.live; }
  ~LiveCount() { --shared.live; }
  Shared& shared;
};

// Loops forever, holding at most one connection, until wait_turn reports the traffic is ending.
asio::awaitable<void> http1_client(std::shared_ptr<Shared> shared, std::uint64_t seed) {
  LiveCount live(*shared);
  Client client(*shared, seed);
  const auto timeout = shared->options.reply_timeout;
  std::unique_ptr<Http1Connection> connection;
  unsigned connection_life = 0;
  int left = 0;
  for (;;) {
    if (shared->must_wait()) {
      // The connection is dropped before waiting, so no idle connection is held across a pause or
      // helper downtime.
      connection.reset();
      if (!co_await shared->wait_turn()) co_return;
    }
    // A client that slept through a restart holds a connection to the helper before.
    if (connection && shared->life.load() != connection_life) connection.reset();
    if (!connection) {
      const unsigned life = shared->life.load();
      // life is read before connecting, so a restart during the connect attempt excuses its
      // failure.
      auto opened = std::make_unique<Http1Connection>(co_await asio::this_coro::executor);
      if (auto failed = co_await opened->open(timeout)) {
        shared->record_failure("connect", Protocol::Http1, *failed, life);
        co_await sleep_for(RETRY_PAUSE);
        continue;
      }
      connection = std::move(opened);
      connection_life = life;
      // Connections come and go as well as requests.
      left = client.uniform(1, 200);
    }
    const Request request = client.next();
    // Read per request, so only a restart during this exchange excuses a failure.
    const unsigned life = shared->life.load();
    ++shared->requests[0];
    auto result = co_await connection->exchange(request, timeout);
    if (!result) {
      shared->record_failure(request.method + " " + request.target, Protocol::Http1, result.error(), life);
      // After a failure the connection's state is unknown, so it is never reused.
      connection.reset();
    } else {
      shared->record_reply(request, *result);
      // The connection closes after its budget of 1 to 200 requests, or earlier if the helper
      // would not keep it.
      if (--left == 0 || !connection->reusable()) connection.reset();
    }
    co_await sleep_for(client.think());
  }
}

// Each outer pass opens a new connection, which is destroyed when the inner loop breaks. The inner
// loop tops up streams to http2_streams and pumps until none are open or the connection is over.
asio::awaitable<void> http2_client(std::shared_ptr<Shared> shared, std::uint64_t seed) {
  LiveCount live(*shared);
  Client client(*shared, seed);
  const auto timeout = shared->options.reply_timeout;
  for (;;) {
    // Unlike http1_client, nothing has to be dropped here, since no connection outlives an outer
    // pass.
    if (shared->must_wait() && !co_await shared->wait_turn()) co_return;
    const unsigned connected_life = shared->life.load();
    Http2Connection connection(co_await asio::this_coro::executor);
    if (auto failed = co_await connection.open(timeout)) {
      shared->record_failure("connect", Protocol::Http2, *failed, connected_life);
      co_await sleep_for(RETRY_PAUSE);
      continue;
    }
    // A budget of 1 to 400 requests for this connection.
    int left = client.uniform(1, 400);
    for (;;) {
      while (left > 0 && !shared->must_wait() && connection.takes_streams() &&
             connection.open_streams() < shared->options.http2_streams) {
        // Each stream records the life at the moment it was submitted.
        if (!connection.submit(client.next(), shared->life.load())) break;
        ++shared->requests[1];
        --left;
      }
      // Leaves when nothing is in flight: the budget is spent, clients must wait, or the
      // connection takes no streams, as after a GOAWAY.
      if (connection.open_streams() == 0) break;
      const bool going = co_await connection.pump(timeout);
      bool finished = false;
      for (Finished& done : connection.take_finished()) {
        finished = true;
        if (done.result) {
          shared->record_reply(done.request, *done.result);
        } else {
          shared->record_failure(done.request.method + " " + done.request.target, Protocol::Http2, done.result.error(),
                                 done.life);
        }
      }
      // Finished streams were recorded first, so replies that arrived before the connection ended
      // still count.
      if (!going) break;
      // The client thinks only after some stream finished, not after pumps that only moved bytes.
      if (finished) co_await sleep_for(client.think());
    }
  }
}

// Clients that break off: in the request head, in the body, right after the
// request without waiting for the reply, or by resetting their HTTP/2
// stream; some stall a moment first, some close, some reset the connection.
asio::awaitable<void> rude_client(std::shared_ptr<Shared> shared, std::uint64_t seed) {
  LiveCount live(*shared);
  Client client(*shared, seed);
  const auto timeout = shared->options.reply_timeout;
  // Each pass opens one connection, sends one broken-off request and then drops it.
  for (;;) {
    if (shared->must_wait() && !co_await shared->wait_turn()) co_return;
    const unsigned life = shared->life.load();
    beast::tcp_stream stream(co_await asio::this_coro::executor);
    if (auto failed = co_await connect(stream, timeout)) {
      shared->record_failure("connect", Protocol::Http1, *failed, life);
      co_await sleep_for(RETRY_PAUSE);
      continue;
    }
    // Half of them start a Core, which then runs on after its client is gone.
    std::optional<Request> request;
    // start_if_allowed may give nothing when the start slot is taken, and then a logs request or a
    // stop request is sent instead.
    if (client.uniform(0, 1) == 0) request = client.start_if_allowed();
    if (!request) {
      request = client.uniform(0, 1) == 0 ? logs_request() : stop_request(Ask::StopOther, client.ids().session());
    }

    // The six acts are chosen with equal chance; the first three speak HTTP/1, the last three
    // HTTP/2.
    enum Act { HeadCut, BodyCut, GoneBeforeReply, Http2Cut, Http2GoneBeforeReply, Http2Reset };
    const auto act = static_cast<Act>(client.uniform(0, 5));
    std::string bytes;
    std::size_t cut = 0;
    if (act <= GoneBeforeReply) {
      bytes = http1_bytes(*request);
      // Index just past the blank line that ends the head.
      const std::size_t head_end = bytes.find("\r\n\r\n") + 4;
      // With no body the head is the whole request, so BodyCut also becomes a cut inside the head:
      // a 60-byte head gives a cut from 1 to 59.
      if (act == HeadCut || head_end == bytes.size()) {
        cut = static_cast<std::size_t>(client.uniform(1, static_cast<int>(head_end) - 1));
      } else if (act == BodyCut) {
        cut = static_cast<std::size_t>(client.uniform(static_cast<int>(head_end), static_cast<int>(bytes.size()) - 1));
      } else {
        // GoneBeforeReply sends the whole request and leaves without reading.
        cut = bytes.size();
      }
    } else {
      bytes = http2_bytes(*request, act == Http2Reset);
      // Http2Cut stops anywhere in the byte stream, possibly inside the connection preface; the
      // other two HTTP/2 acts send everything, and Http2Reset ends with a cancel.
      cut = act == Http2Cut ? static_cast<std::size_t>(client.uniform(1, static_cast<int>(bytes.size()) - 1))
                            : bytes.size();
    }
    stream.expires_after(timeout);
    // The write's error is not looked at; rude is counted whether or not the bytes went out.
    co_await asio::async_write(stream, asio::buffer(bytes.data(), cut), use_tuple);
    stream.expires_never();
    ++shared->rude;
    // In about half the passes the client stalls 1 to 50 ms before leaving.
    if (client.uniform(0, 1) == 0) co_await sleep_for(std::chrono::milliseconds(client.uniform(1, 50)));
    // Half the clients leave with a reset and half with a FIN.
    if (client.uniform(0, 1) == 0) {
      abort_socket(stream.socket());
    } else {
      close_socket(stream.socket());
    }
    co_await sleep_for(std::chrono::milliseconds(client.uniform(5, 50)));
  }
}

// Writes the bytes as given; binary mode keeps the "\r\n" endings unchanged.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

// Sends one request and waits for its result on a private io_context, running the coroutine to
// completion on the calling thread. An exception inside the coroutine is rethrown out of io.run().
std::expected<Reply, Failed> exchange_once(Protocol protocol, const Request& request,
                                           std::chrono::milliseconds timeout) {
  asio::io_context io;
  std::optional<std::expected<Reply, Failed>> result;
  auto exchange = [&]() -> asio::awaitable<void> {
    const auto executor = co_await asio::this_coro::executor;
    if (protocol == Protocol::Http1) {
      Http1Connection connection(executor);
      if (auto failed = co_await connection.open(timeout)) {
        result = std::unexpected(*failed);
        co_return;
      }
      result = co_await connection.exchange(request, timeout);
      co_return;
    }
    Http2Connection connection(executor);
    if (auto failed = co_await connection.open(timeout)) {
      result = std::unexpected(*failed);
      co_return;
    }
    // life 0 is passed here, since no traffic life applies to a single exchange.
    connection.submit(request, 0);
    // Pumps until the one stream has finished or the connection is over; either way its result
    // lands in finished_.
    while (connection.open_streams() > 0 && co_await connection.pump(timeout)) {
    }
    auto finished = connection.take_finished();
    if (!finished.empty()) result = std::move(finished.front().result);
  };
  asio::co_spawn(io, exchange(), [](std::exception_ptr failure) {
    if (failure) std::rethrow_exception(failure);
  });
  io.run();
  // If no result was set, as when submit was refused, the exchange reports Closed "no reply".
  return result ? std::move(*result) : std::unexpected(Failed{Failure::Closed, "no reply"});
}

// Traffic keeps its own copy of the options for begin, pause and end; the other copy goes into
// Shared.
Traffic::Traffic(TrafficOptions options, TokenBook& tokens)
    : options_(options), shared_(std::make_shared<Shared>(std::move(options), tokens)) {}

// end does nothing if begin never ran or end already ran.
Traffic::~Traffic() { end(); }

// Seeds run on from options.seed × 1000: with seed 7 the clients get 7001, 7002 and so on, HTTP/1
// clients first, then HTTP/2, then rude. A client that exits by an exception counts as failed and
// leaves a note.
void Traffic::begin() {
  shared_->began = Clock::now();
  std::uint64_t seed = options_.seed * 1000;
  const auto spawn = [&](asio::awaitable<void> client) {
    asio::co_spawn(io_, std::move(client), [shared = shared_](std::exception_ptr failure) {
      if (!failure) return;
      ++shared->failed;
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& error) {
        shared->note(std::string("a client failed: ") + error.what());
      } catch (...) {
        shared->note("a client failed");
      }
    });
  };
  for (unsigned i = 0; i < options_.http1_connections; ++i) spawn(http1_client(shared_, ++seed));
  for (unsigned i = 0; i < options_.http2_connections; ++i) spawn(http2_client(shared_, ++seed));
  for (unsigned i = 0; i < options_.rude_clients; ++i) spawn(rude_client(shared_, ++seed));
  // At least one thread; io_.run does not return while the client coroutines keep posting work,
  // until end stops it.
  for (unsigned i = 0; i < std::max(1u, options_.threads); ++i) threads_.emplace_back([this] { io_.run(); });
}

// Asks every client to rest and waits until all are parked, rude clients included. Giving up after
// reply_timeout plus 5 s counts as a failure and returns false, with the clients still paused.
bool Traffic::pause() {
  shared_->paused = true;
  const unsigned clients = options_.http1_connections + options_.http2_connections + options_.rude_clients;
  const auto deadline = Clock::now() + options_.reply_timeout + 5s;
  while (shared_->parked.load() < clients) {
    if (Clock::now() >= deadline) {
      shared_->note("clients did not come to rest: " + std::to_string(clients - shared_->parked.load()) +
                    " still busy");
      ++shared_->failed;
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void Traffic::resume() { shared_->paused = false; }

// Makes clients wait and excuses Closed and Refused failures until helper_up.
void Traffic::helper_going_down() { shared_->up = false; }

void Traffic::helper_up() {
  // life is raised before up is set, so a client that sees up already reads the new life.
  ++shared_->life;
  shared_->up = true;
}

// Sets ending, then waits up to reply_timeout plus 10 s for every client to return. Clients still
// live then count as a failure; stopping io_ ends them, and the threads are joined. Clearing
// threads_ makes a second call return at once.
void Traffic::end() {
  if (threads_.empty()) return;
  shared_->ending = true;
  const auto deadline = Clock::now() + options_.reply_timeout + 10s;
  while (shared_->live.load() > 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  if (shared_->live.load() > 0) {
    shared_->note(std::to_string(shared_->live.load()) + " clients did not end");
    ++shared_->failed;
  }
  io_.stop();
  for (auto& thread : threads_) thread.join();
  threads_.clear();
}

// The counters are read one by one, not as a single snapshot; only outcomes is copied under the
// lock.
Traffic::Figures Traffic::figures() const {
  Figures figures;
  figures.requests[0] = shared_->requests[0].load();
  figures.requests[1] = shared_->requests[1].load();
  figures.replies = shared_->replies.load();
  figures.wrong = shared_->wrong.load();
  figures.failed = shared_->failed.load();
  figures.interrupted = shared_->interrupted.load();
  figures.rude = shared_->rude.load();
  figures.starts = shared_->starts.load();
  std::lock_guard lock(shared_->mutex);
  figures.outcomes = shared_->outcomes;
  return figures;
}

// Counts wrong replies and unexcused failures; interrupted ones are not errors.
std::uint64_t Traffic::errors() const { return shared_->wrong.load() + shared_->failed.load(); }

std::vector<std::string> Traffic::problems() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->problems;
}

// Writes each kept sample as three files with a shared four-digit stem (0001.request,
// 0001.headers, 0001.body), numbered in key order of samples. The lock is held throughout, so
// clients recording replies wait meanwhile.
void Traffic::save_samples(const std::filesystem::path& directory) const {
  std::filesystem::create_directories(directory);
  std::lock_guard lock(shared_->mutex);
  int number = 0;
  for (const auto& [kind, kept] : shared_->samples) {
    for (const auto& [request, reply] : kept) {
      char stem[16];
      std::snprintf(stem, sizeof stem, "%04d", ++number);
      write_file(directory / (std::string(stem) + ".request"), request.method + " " + request.target + "\n");
      std::string head = reply.protocol == Protocol::Http1 ? "HTTP/1.1 " : "HTTP/2 ";
      // The status line holds the protocol and status code only, with no reason phrase.
      head += std::to_string(reply.status) + "\r\n";
      for (const auto& [name, value] : reply.headers) head += name + ": " + value + "\r\n";
      write_file(directory / (std::string(stem) + ".headers"), head + "\r\n");
      write_file(directory / (std::string(stem) + ".body"), reply.body);
    }
  }
}

}  // namespace tessarn::soak
