/*
 * Test scaffolding for the hub server. ServerRun starts run_helper_server on an async thread with
 * a FakeCore-style CoreOperations, blocks until the listener reports its port, and logs each hook
 * call as a string event that tests can poll or wait for. Gate lets a test park a server-side call
 * and release it later. Http1Client and Http2Client speak raw HTTP over loopback, driving a
 * private io_context with bounded run_for calls and buffering what arrives. Http2Client feeds
 * every chunk into an nghttp2 client session whose callbacks fill per-stream Response entries.
 */
#include "server_test_support.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <nghttp2/nghttp2.h>

#include "service/hub/api/replies.hpp"

namespace tessarn::hub::testing {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

// Wakes every thread blocked in pass(); the gate never closes again, so later pass() calls return
// at once.
void Gate::open() {
  std::lock_guard lock(mutex_);
  open_ = true;
  changed_.notify_all();
}

// True once any pass() has started; arrived_ only grows, so one earlier arrival satisfies every
// later wait.
bool Gate::wait_arrived(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [this] { return arrived_ > 0; });
}

// Counts and signals the arrival before blocking, so a test in wait_arrived learns the caller is
// parked before it calls open().
void Gate::pass() {
  std::unique_lock lock(mutex_);
  ++arrived_;
  changed_.notify_all();
  changed_.wait(lock, [this] { return open_; });
}

std::expected<PingReply, ApiError> FakeCore::ping(std::string core_sha256) {
  // Only the exact string "good" passes; any other hash, including an empty one, yields the
  // mismatch error.
  if (core_sha256 != "good") return std::unexpected(ApiError::core_sha256_mismatch());
  return PingReply::helper_path("/opt/tessarn/TessarnHelper");
}

// starts rises before the gate and starts_finished after it, so while a start is parked the two
// differ by one.
std::expected<CoreStarted, ApiError> FakeCore::start(StartParams params) {
  ++starts;
  if (start_gate != nullptr) start_gate->pass();
  ++starts_finished;
  return CoreStarted{params.session_id, 4242};
}

std::expected<StopOutcome, ApiError> FakeCore::stop(StopParams params) {
  // Every stop reports the session as not running, with status 200.
  return StopOutcome{StopResult{params.session_id, false, "notRunning"}, 200};
}

std::string FakeCore::logs() { return "line one\nline two\n"; }

// Produces {"address":<escaped CORE_ADDRESS>,"sessionId":"<SESSION_ID>"}; only the address goes
// through append_json_string, and SESSION_ID is spliced in unescaped.
std::string start_body() {
  std::string body = R"({"address":)";
  append_json_string(body, CORE_ADDRESS);
  body += R"(,"sessionId":")" + SESSION_ID + R"("})";
  return body;
}

ServerRun::ServerRun(CoreOperations& core, ServerHooks extra, std::uint16_t port, unsigned workers)
    : setter_(nullptr) {
  // The waiter moves to the server thread; the setter stays here so the destructor can request
  // shutdown.
  auto [setter, waiter] = StopSignal::create();
  setter_ = std::move(setter);
  std::promise<std::uint16_t> bound;
  auto bound_port = bound.get_future();
  ServerOptions options;
  options.port = port;
  options.core = &core;
  options.worker_threads = workers;
  options.blocking_threads = 2;
  // The move-only promise sits behind a shared_ptr so the lambda stays copyable, as std::function
  // requires.
  options.on_bound = [this, bound = std::make_shared<std::promise<std::uint16_t>>(std::move(bound))](
                         std::uint16_t value) { bound->set_value(value); };
  options.release_core = [this] {
    record("release");
    return Result<void>{};
  };
  options.on_accept_failed = [this] { record("accept failed"); };
  // Each wrapper records its event first and then calls the caller's hook if one was given; a
  // missing on_listening counts as success.
  ServerHooks hooks{
      .on_listening =
          [this, extra] {
            record("listening");
            return extra.on_listening ? extra.on_listening() : Result<void>{};
          },
      .on_stop_requested =
          [this, extra] {
            record("stop requested");
            if (extra.on_stop_requested) extra.on_stop_requested();
          },
  };
  finished_ = std::async(std::launch::async, [waiter = std::move(waiter), hooks, options]() mutable {
    return run_helper_server(std::move(waiter), std::move(hooks), std::move(options));
  });
  // If the server does not bind within 10s, port_ is not assigned and the constructor still
  // returns.
  if (bound_port.wait_for(10s) == std::future_status::ready) port_ = bound_port.get();
}

// Waiting is required because the hooks and options capture this; the server thread must finish
// before the members go away.
ServerRun::~ServerRun() {
  setter_.set();
  if (finished_.valid()) finished_.wait();
}

// The result is cached because a std::future yields its value only once; nullopt means the server
// was still running at the timeout.
std::optional<Result<void>> ServerRun::wait(std::chrono::milliseconds timeout) {
  if (result_) return result_;
  if (finished_.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  result_ = finished_.get();
  return result_;
}

// Returns a copy taken under the lock, so callers can scan it while the server thread keeps
// recording.
std::vector<std::string> ServerRun::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

bool ServerRun::saw(const std::string& event) {
  const auto all = events();
  return std::find(all.begin(), all.end(), event) != all.end();
}

// Also returns true for an event recorded before the call, because the predicate is checked before
// the first wait.
bool ServerRun::wait_event(const std::string& event, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout,
                           [&] { return std::find(events_.begin(), events_.end(), event) != events_.end(); });
}

void ServerRun::record(std::string event) {
  std::lock_guard lock(mutex_);
  events_.push_back(std::move(event));
  changed_.notify_all();
}

Http1Client::Http1Client(std::uint16_t port) : socket_(io_) {
  socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
}

void Http1Client::send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }

// Does one read of up to 4096 bytes and returns true if bytes arrived or the read succeeded. It
// returns false on timeout, on an error with no data, or after EOF.
bool Http1Client::read_more(std::chrono::milliseconds timeout) {
  if (eof_) return false;
  std::array<char, 4096> chunk;
  bool done = false;
  error_code result;
  std::size_t count = 0;
  socket_.async_read_some(asio::buffer(chunk), [&](error_code ec, std::size_t n) {
    done = true;
    result = ec;
    count = n;
  });
  // After a previous run the io_context is stopped and must be restarted, or run_for would return
  // immediately.
  io_.restart();
  io_.run_for(timeout);
  // On timeout the read is cancelled and io_ is run to completion so the handler fires now; it
  // refers to locals on this stack frame.
  if (!done) {
    socket_.cancel();
    io_.restart();
    io_.run();
    return false;
  }
  buffer_.append(chunk.data(), count);
  // Any read error, not only EOF, marks the connection closed.
  if (result) {
    // As a client does once the server has closed its side.
    eof_ = true;
    error_code ignored;
    socket_.close(ignored);
  }
  return count > 0 || !result;
}

// Parses exactly one response from the shared deadline and removes only that response's bytes, so
// pipelined bytes after it stay buffered for the next call.
std::optional<Response> Http1Client::read_response(std::chrono::milliseconds timeout, bool head_request) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto head_end = buffer_.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      Response response;
      const std::string head = buffer_.substr(0, head_end);
      std::size_t line_end = head.find("\r\n");
      const std::string status_line = head.substr(0, line_end);
      // Status digits sit at offsets 9–11: "HTTP/1.1 204 No Content" gives 204.
      response.status = static_cast<unsigned>(std::stoul(status_line.substr(9, 3)));
      // head excludes the final CRLFCRLF, so the last header has no CRLF of its own and find
      // returns npos. For example, "HTTP/1.1 200 OK\r\nA: b" reads header "A: b" and then stops.
      while (line_end != std::string::npos && line_end < head.size()) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line = head.substr(start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const auto colon = line.find(':');
        // Lines without a colon are skipped; repeated header names keep the last value, and names
        // are stored lowercased.
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        response.headers[name] = value;
      }
      const std::string declared = response.header("content-length");
      const std::size_t length =
          (response.status == 100 || head_request || declared.empty()) ? 0 : std::stoul(declared);
      const std::size_t total = head_end + 4 + length;
      while (buffer_.size() < total) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left <= 0ms || !read_more(left)) return std::nullopt;
      }
      response.body = buffer_.substr(head_end + 4, length);
      buffer_.erase(0, total);
      return response;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms || !read_more(left)) return std::nullopt;
  }
}

// True only when the server closes with no unread bytes left; any new data arriving first makes it
// false.
bool Http1Client::closed_by_server(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!eof_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    const std::size_t before = buffer_.size();
    // read_more can return false together with eof_ when the close itself was just observed, which
    // is the success path.
    if (!read_more(left) && !eof_) return false;
    if (buffer_.size() != before) return false;
  }
  return buffer_.empty();
}

// Static trampolines for nghttp2; user_data is the Http2Client given to
// nghttp2_session_client_new.
struct Http2ClientCallbacks {
  static Http2Client& of(void* user_data) { return *static_cast<Http2Client*>(user_data); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                       const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user_data) {
    // operator[] creates the stream's Response on its first header; :status is parsed into status,
    // and every other field is stored under its name as sent.
    Response& response = of(user_data).responses_[frame->hd.stream_id];
    const std::string key(reinterpret_cast<const char*>(name), name_length);
    const std::string text(reinterpret_cast<const char*>(value), value_length);
    if (key == ":status") {
      response.status = static_cast<unsigned>(std::stoul(text));
    } else {
      response.headers[key] = text;
    }
    return 0;
  }

  static int on_data(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                     std::size_t length, void* user_data) {
    of(user_data).responses_[stream_id].body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    // Counts GOAWAY frames and keeps the last stream id from the most recent one.
    if (frame->hd.type == NGHTTP2_GOAWAY) {
      ++of(user_data).goaways_;
      of(user_data).last_goaway_stream_ = frame->goaway.last_stream_id;
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    of(user_data).finished_[stream_id] = true;
    return 0;
  }

  // Serves the stored body in slices and keeps a per-stream offset. For example, a 20000-byte body
  // with length 16384 gives 16384 bytes, then 3616 bytes with EOF.
  static ssize_t read_body(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user_data) {
    Http2Client& self = of(user_data);
    const std::string& body = self.bodies_to_send_[stream_id];
    std::size_t& offset = self.body_offsets_[stream_id];
    const std::size_t count = std::min(length, body.size() - offset);
    std::memcpy(buffer, body.data() + offset, count);
    offset += count;
    if (offset == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(count);
  }
};

Http2Client::Http2Client(std::uint16_t port) : socket_(io_) {
  socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Http2ClientCallbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, Http2ClientCallbacks::on_data);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, Http2ClientCallbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, Http2ClientCallbacks::on_stream_close);
  // Passing this makes it the user_data for every callback above.
  nghttp2_session_client_new(&session_, callbacks, this);
  nghttp2_session_callbacks_del(callbacks);
  // The empty SETTINGS frame is only queued here; the first flush sends it along with the client
  // preface.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
}

Http2Client::~Http2Client() { nghttp2_session_del(session_); }

// Returns the new stream id, or nghttp2's negative error code.
std::int32_t Http2Client::submit(const std::string& method, const std::string& path, const std::string& body,
                                 const std::string& content_type,
                                 const std::vector<std::pair<std::string, std::string>>& headers) {
  std::vector<nghttp2_nv> fields;
  const auto add = [&fields](const std::string& name, const std::string& value) {
    fields.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE});
  };
  const std::string method_key = ":method", scheme_key = ":scheme", scheme = "http", path_key = ":path",
                    authority_key = ":authority", authority = "127.0.0.1", type_key = "content-type";
  add(method_key, method);
  add(scheme_key, scheme);
  add(path_key, path);
  const bool own_authority = std::ranges::any_of(headers, [](const auto& h) { return h.first == ":authority"; });
  if (!own_authority) add(authority_key, authority);
  for (const auto& [name, value] : headers) {
    if (name == ":authority") add(name, value);
  }
  if (!content_type.empty()) add(type_key, content_type);
  for (const auto& [name, value] : headers) {
    if (name != ":authority") add(name, value);
  }
  nghttp2_data_provider provider{};
  provider.read_callback = Http2ClientCallbacks::read_body;
  const std::int32_t stream =
      nghttp2_submit_request(session_, nullptr, fields.data(), fields.size(), body.empty() ? nullptr : &provider, this);
  // read_body runs later during flush, after the caller's body reference may be gone, so the body
  // is copied and stored only when a stream was created.
  if (stream > 0) bodies_to_send_[stream] = body;
  return stream;
}

// Writes everything nghttp2 has queued. It returns true once the queue is empty, and false on a
// library error or socket write error.
bool Http2Client::flush() {
  for (;;) {
    const std::uint8_t* data = nullptr;
    const auto size = nghttp2_session_mem_send(session_, &data);
    if (size <= 0) return size == 0;
    error_code ec;
    asio::write(socket_, asio::buffer(data, static_cast<std::size_t>(size)), ec);
    if (ec) return false;
  }
}

// Each round flushes, tests done, reads one chunk within the deadline, and feeds it to nghttp2,
// whose callbacks update responses_. done is retested after a timeout drain, so late state still
// counts.
bool Http2Client::pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (!closed_ && !flush()) closed_ = true;
    if (done()) return true;
    if (closed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    std::array<std::uint8_t, 16384> chunk;
    bool finished = false;
    error_code result;
    std::size_t count = 0;
    socket_.async_read_some(asio::buffer(chunk), [&](error_code ec, std::size_t n) {
      finished = true;
      result = ec;
      count = n;
    });
    io_.restart();
    io_.run_for(left);
    if (!finished) {
      socket_.cancel();
      io_.restart();
      io_.run();
      return done();
    }
    // A failed mem_recv or a socket error marks the connection closed; further rounds skip
    // flushing and return false unless done() already holds.
    if (count > 0 && nghttp2_session_mem_recv(session_, chunk.data(), count) < 0) closed_ = true;
    if (result) closed_ = true;
  }
}

}  // namespace tessarn::hub::testing
