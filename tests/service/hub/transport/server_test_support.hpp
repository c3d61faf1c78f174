// What the server tests share: a Core that answers at once or when told, a
// server run on a free port in a thread of its own, and small HTTP/1.1 and
// HTTP/2 clients whose every wait is bounded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "service/hub/api/routes.hpp"
#include "service/hub/transport/server.hpp"

struct nghttp2_session;

namespace tessarn::hub::testing {

using namespace std::chrono_literals;

// A gate that a Core operation waits at until the test opens it.
class Gate {
 public:
  void open();
  // Waits until some operation has arrived at the gate.
  bool wait_arrived(std::chrono::milliseconds timeout);
  void pass();  // called by the operation

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int arrived_ = 0;
};

class FakeCore : public CoreOperations {
 public:
  std::expected<PingReply, ApiError> ping(std::string core_sha256) override;
  std::expected<CoreStarted, ApiError> start(StartParams params) override;
  std::expected<StopOutcome, ApiError> stop(StopParams params) override;
  std::string logs() override;

  // When set, start waits at it.
  Gate* start_gate = nullptr;
  std::atomic<int> starts{0};
  std::atomic<int> starts_finished{0};
};

inline const std::string SESSION_ID = "0123456789abcdef0123456789abcdef";
inline const std::string CORE_ADDRESS = R"(\\.\pipe\TessarnCore_0123456789abcdef0123456789abcdef)";
std::string start_body();

// run_helper_server on a thread, on a free port, with its hooks and final
// release recorded in order.
class ServerRun {
 public:
  // `workers`: the threads serving connections. One runs them without a
  // strand, as the helper does on a single processor.
  explicit ServerRun(CoreOperations& core, ServerHooks extra = {}, std::uint16_t port = 0, unsigned workers = 2);
  ~ServerRun();

  // The bound port; fails the test when the server did not come up.
  std::uint16_t port() const { return port_; }
  void stop() { setter_.set(); }
  // The server's result once it has returned within `timeout`.
  std::optional<Result<void>> wait(std::chrono::milliseconds timeout = 10s);
  bool returned() { return finished_.wait_for(0s) == std::future_status::ready; }
  std::vector<std::string> events();
  bool saw(const std::string& event);
  // Waits until `event` has been recorded.
  bool wait_event(const std::string& event, std::chrono::milliseconds timeout = 10s);

 private:
  void record(std::string event);

  StopSignal::Setter setter_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::uint16_t port_ = 0;
  std::future<Result<void>> finished_;
  std::optional<Result<void>> result_;
};

struct Response {
  unsigned status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string header(const std::string& lower_name) const {
    const auto found = headers.find(lower_name);
    return found == headers.end() ? std::string() : found->second;
  }
};

// HTTP/1.1 over a plain socket: the test writes exact bytes and reads exact
// replies.
class Http1Client {
 public:
  explicit Http1Client(std::uint16_t port);
  void send(const std::string& bytes);
  // The next reply (an interim 100 is returned like any other); the reply
  // to a HEAD request has no body whatever its Content-Length says.
  std::optional<Response> read_response(std::chrono::milliseconds timeout = 10s, bool head_request = false);
  // True when the server closes the connection within `timeout` with no
  // further bytes.
  bool closed_by_server(std::chrono::milliseconds timeout = 10s);
  // Bytes already received and not yet parsed.
  const std::string& pending() const { return buffer_; }

 private:
  // Reads more bytes; false on end of stream, error or time-out.
  bool read_more(std::chrono::milliseconds timeout);

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  std::string buffer_;
  bool eof_ = false;
};

// HTTP/2 with prior knowledge through an nghttp2 client session.
class Http2Client {
 public:
  explicit Http2Client(std::uint16_t port);
  ~Http2Client();
  // `headers` come after the pseudo-headers; an ":authority" among them
  // replaces the default 127.0.0.1.
  std::int32_t submit(const std::string& method, const std::string& path, const std::string& body = {},
                      const std::string& content_type = {},
                      const std::vector<std::pair<std::string, std::string>>& headers = {});
  // Exchanges frames until `done` holds, the connection ends or time runs out.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s);
  bool has_response(std::int32_t stream) const { return finished_.count(stream) != 0; }
  const Response& response(std::int32_t stream) { return responses_[stream]; }
  int goaways() const { return goaways_; }
  std::int32_t last_goaway_stream() const { return last_goaway_stream_; }
  bool connection_closed() const { return closed_; }

 private:
  friend struct Http2ClientCallbacks;
  bool flush();

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, Response> responses_;
  std::map<std::int32_t, bool> finished_;
  std::map<std::int32_t, std::string> bodies_to_send_;
  std::map<std::int32_t, std::size_t> body_offsets_;
  int goaways_ = 0;
  std::int32_t last_goaway_stream_ = -1;
  bool closed_ = false;
};

}  // namespace tessarn::hub::testing
