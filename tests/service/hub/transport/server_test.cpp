// The server over real loopback sockets: both protocols, the listener's
// failures, and the drain.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "h2_frames.hpp"
#include "server_test_support.hpp"
#include "service/hub/transport/deadlines.hpp"
#include "service/hub/transport/registry.hpp"

#ifndef _WIN32
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace tessarn::hub::testing {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

struct Exchange {
  const char* name;
  std::string method;
  std::string path;
  std::string content_type;
  std::string body;
};

std::string http1_request(const Exchange& e) {
  std::string text = e.method + " " + e.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (!e.content_type.empty()) text += "Content-Type: " + e.content_type + "\r\n";
  if (!e.body.empty()) text += "Content-Length: " + std::to_string(e.body.size()) + "\r\n";
  return text + "\r\n" + e.body;
}

TEST(Server, AnswersTheSameOnBothProtocols) {
  FakeCore core;
  ServerRun run(core);
  ASSERT_NE(run.port(), 0);
  const std::vector<Exchange> exchanges = {
      {"logs", "GET", "/logs", "", ""},
      {"ping", "GET", "/ping?coreSha256=good", "", ""},
      {"ping mismatch", "GET", "/ping/?coreSha256=bad", "", ""},
      {"ping query", "GET", "/ping", "", ""},
      {"start", "POST", "/start", "application/json", start_body()},
      {"stop", "POST", "/stop", "", R"({"sessionId":")" + SESSION_ID + R"("})"},
      {"bad body", "POST", "/stop", "application/json", "[]"},
      {"media type", "POST", "/stop", "text/plain", "{}"},
      {"method", "GET", "/start", "", ""},
      {"head", "HEAD", "/logs", "", ""},
      {"no route", "GET", "/status", "", ""},
  };

  Http1Client http1(run.port());
  Http2Client http2(run.port());
  std::vector<std::int32_t> streams;
  for (const Exchange& e : exchanges) streams.push_back(http2.submit(e.method, e.path, e.body, e.content_type));
  ASSERT_TRUE(http2.pump_until([&] {
    for (auto s : streams) {
      if (!http2.has_response(s)) return false;
    }
    return true;
  }));

  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    SCOPED_TRACE(exchanges[i].name);
    http1.send(http1_request(exchanges[i]));
    const auto one = http1.read_response(10s, exchanges[i].method == "HEAD");
    ASSERT_TRUE(one);
    const Response& two = http2.response(streams[i]);
    EXPECT_EQ(one->status, two.status);
    EXPECT_EQ(one->body, two.body);
    EXPECT_EQ(one->header("content-type"), two.header("content-type"));
    EXPECT_EQ(one->header("x-tessarn-helper-protocol"), two.header("x-tessarn-helper-protocol"));
    EXPECT_EQ(one->header("content-length"), two.header("content-length"));
    EXPECT_FALSE(one->header("date").empty());
    EXPECT_FALSE(two.header("date").empty());
  }
  EXPECT_EQ(http2.response(streams[0]).body, "line one\nline two\n");
  EXPECT_EQ(http2.response(streams[1]).header("x-tessarn-helper-protocol"), "6");
  EXPECT_EQ(http2.response(streams[1]).body, "/opt/tessarn/TessarnHelper");
  EXPECT_EQ(http2.response(streams[4]).body, R"({"sessionId":")" + SESSION_ID + R"(","pid":4242})");
  EXPECT_EQ(http2.response(streams[9]).status, 405u);
  EXPECT_EQ(http2.response(streams[9]).body, "");
  EXPECT_EQ(http2.response(streams[10]).status, 404u);
}

TEST(Server, KeepsHttp1RulesOnTheSocket) {
  FakeCore core;
  ServerRun run(core);

  // Pipelined: both requests in one write, both replies in order.
  Http1Client pipelined(run.port());
  pipelined.send("GET /status HTTP/1.1\r\nHost: localhost\r\n\r\nGET /logs HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const auto first = pipelined.read_response();
  const auto second = pipelined.read_response();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 404u);
  EXPECT_EQ(second->status, 200u);

  // Expect: 100-continue is answered before the body is sent.
  Http1Client waiting(run.port());
  const std::string body = start_body();
  waiting.send("POST /start HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n");
  const auto interim = waiting.read_response(5s);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100u);
  waiting.send(body);
  const auto started = waiting.read_response();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 200u);

  // HTTP/1.0 without keep-alive: one reply, then the server closes.
  Http1Client old(run.port());
  old.send("GET /logs HTTP/1.0\r\n\r\n");
  const auto reply = old.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_TRUE(old.closed_by_server());

  // Malformed: 400 from the HTTP layer, then the server closes.
  Http1Client broken(run.port());
  broken.send("GET / HTTP/1.1\r\nthis is no header\r\n\r\n");
  const auto refused = broken.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400u);
  EXPECT_TRUE(broken.closed_by_server());

  // A body over the HTTP layer's cap is refused before any route sees it,
  // and the connection ends after the reply.
  const std::string big(70 * 1024, ' ');
  for (const std::string path : {"/logs", "/start"}) {
    Http1Client large(run.port());
    const std::string method = path == "/logs" ? "GET" : "POST";
    large.send(method + " " + path + " HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(big.size()) +
               "\r\n\r\n");
    large.send(big.substr(0, 1024));
    const auto answer = large.read_response();
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 413u) << path;
    EXPECT_TRUE(large.closed_by_server()) << path;
  }
}

TEST(Server, AnswersOnlyLocalProgramsOnBothProtocols) {
  FakeCore core;
  ServerRun run(core);
  const std::string port = std::to_string(run.port());
  struct Case {
    const char* name;
    std::string host;  // empty: none, which only HTTP/1 can send
    std::string origin;
    unsigned status;
    std::string code;  // of the refusal
  };
  const std::vector<Case> cases = {
      {"loopback and the port served", "127.0.0.1:" + port, "", 200, ""},
      {"localhost", "LOCALHOST", "", 200, ""},
      {"no Host at all", "", "", 200, ""},
      {"desktop shell", "127.0.0.1", "app://tessarn", 200, ""},
      {"page on the local machine", "localhost:" + port, "http://localhost:3000", 200, ""},
      {"rebound name", "evil.example:" + port, "", 403, "hostNotAllowed"},
      {"another port", "127.0.0.1:1", "", 403, "hostNotAllowed"},
      {"web page", "127.0.0.1:" + port, "https://evil.example", 403, "originNotAllowed"},
      {"sandboxed page", "127.0.0.1", "null", 403, "originNotAllowed"},
  };
  Http2Client http2(run.port());
  std::vector<std::int32_t> streams;
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.host.empty()) headers.emplace_back(":authority", c.host);
    if (!c.origin.empty()) headers.emplace_back("origin", c.origin);
    streams.push_back(c.host.empty() ? 0 : http2.submit("GET", "/ping?coreSha256=good", "", "", headers));
  }
  ASSERT_TRUE(http2.pump_until([&] {
    return std::ranges::all_of(streams, [&](std::int32_t s) { return s == 0 || http2.has_response(s); });
  }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    std::string text = "GET /ping?coreSha256=good HTTP/1.1\r\n";
    if (!c.host.empty()) text += "Host: " + c.host + "\r\n";
    if (!c.origin.empty()) text += "Origin: " + c.origin + "\r\n";
    Http1Client http1(run.port());
    http1.send(text + "\r\n");
    const auto one = http1.read_response();
    ASSERT_TRUE(one);
    // A refused caller's connection ends with the refusal.
    EXPECT_EQ(one->header("connection"), c.code.empty() ? "" : "close");
    std::vector<Response> replies = {*one};
    if (streams[i] != 0) replies.push_back(http2.response(streams[i]));
    for (const Response& reply : replies) {
      EXPECT_EQ(reply.status, c.status);
      if (c.code.empty()) {
        EXPECT_EQ(reply.header("x-tessarn-helper-protocol"), "6");
      } else {
        EXPECT_NE(reply.body.find("\"code\":\"" + c.code + "\""), std::string::npos) << reply.body;
        EXPECT_EQ(reply.header("x-tessarn-helper-protocol"), "") << "a refused request reaches no route";
      }
    }
  }

  // What a page's fetch with an untyped body sends: no Content-Type, no
  // preflight. Refused on both protocols; a native client's start still runs.
  const std::string body = start_body();
  const std::vector<std::pair<std::string, std::string>> web = {{"origin", "https://evil.example"},
                                                                {"sec-fetch-site", "cross-site"}};
  const auto refused = http2.submit("POST", "/start", body, "", web);
  const auto allowed = http2.submit("POST", "/start", body);
  ASSERT_TRUE(http2.pump_until([&] { return http2.has_response(refused) && http2.has_response(allowed); }));
  EXPECT_EQ(http2.response(refused).status, 403u);
  EXPECT_EQ(http2.response(allowed).status, 200u);
  Http1Client http1(run.port());
  http1.send("POST /start HTTP/1.1\r\nHost: 127.0.0.1:" + port +
             "\r\nOrigin: https://evil.example\r\nSec-Fetch-Site: cross-site\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body);
  const auto page_start = http1.read_response();
  ASSERT_TRUE(page_start);
  EXPECT_EQ(page_start->status, 403u);
  EXPECT_EQ(page_start->body, R"({"code":"originNotAllowed","message":"Helper does not answer requests from web pages"})");
  EXPECT_EQ(core.starts, 1) << "only the native client's start reached the Core";
}

TEST(Server, FailsToBindATakenPortBeforeListening) {
  asio::io_context io;
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = taken.local_endpoint().port();

  auto [setter, waiter] = StopSignal::create();
  bool listening = false;
  bool released = false;
  FakeCore core;
  ServerOptions options;
  options.port = port;
  options.core = &core;
  options.release_core = [&] {
    released = true;
    return Result<void>{};
  };
  const auto result = run_helper_server(std::move(waiter),
                                        {.on_listening =
                                             [&] {
                                               listening = true;
                                               return Result<void>{};
                                             },
                                         .on_stop_requested = [] {}},
                                        std::move(options));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().message().starts_with("bind helper server: error creating server listener: "))
      << result.error().message();
  EXPECT_TRUE(result.error().message().ends_with(")")) << "ends with the OS error code";
  EXPECT_EQ(result.error().cause(), nullptr);
  EXPECT_FALSE(listening);
  EXPECT_FALSE(released);
}

TEST(Server, ReturnsTheListeningHooksErrorUnchanged) {
  FakeCore core;
  auto [setter, waiter] = StopSignal::create();
  std::uint16_t port = 0;
  bool stop_requested = false;
  ServerOptions options;
  options.port = 0;
  options.core = &core;
  options.on_bound = [&](std::uint16_t bound) { port = bound; };
  options.release_core = [] {
    ADD_FAILURE() << "nothing to release after a failed start";
    return Result<void>{};
  };
  const auto result = run_helper_server(
      std::move(waiter),
      {.on_listening = [] { return Result<void>(fail(Error("report helper service running", Error("refused")))); },
       .on_stop_requested = [&] { stop_requested = true; }},
      std::move(options));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "report helper service running");
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(result.error().cause()->message(), "refused");
  EXPECT_FALSE(stop_requested);
  // The listener is gone with the run.
  asio::io_context io;
  tcp::socket client(io);
  boost::system::error_code ec;
  client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  EXPECT_TRUE(ec);
}

// The setter runs in the service's control handler, across the system's
// boundary: a wake that fails (no memory to post it) must not escape, and
// the stop must still be seen.
TEST(StopSignal, AWakeThatFailsLeavesTheStopForTheWaiter) {
  auto [setter, waiter] = StopSignal::create();
  waiter.on_set([] { throw std::bad_alloc(); });
  EXPECT_FALSE(waiter.is_set());
  EXPECT_NO_THROW(setter.set());
  EXPECT_TRUE(waiter.is_set());
  EXPECT_NO_THROW(setter.set());
}

TEST(ServerDrain, StopSetBeforeServingStillReportsListeningFirst) {
  auto [setter, waiter] = StopSignal::create();
  setter.set();
  std::vector<std::string> events;
  FakeCore core;
  ServerOptions options;
  options.port = 0;
  options.core = &core;
  options.release_core = [&] {
    events.push_back("release");
    return Result<void>{};
  };
  const auto result = run_helper_server(std::move(waiter),
                                        {.on_listening =
                                             [&] {
                                               events.push_back("listening");
                                               return Result<void>{};
                                             },
                                         .on_stop_requested = [&] { events.push_back("stop requested"); }},
                                        std::move(options));
  ASSERT_TRUE(result);
  EXPECT_EQ(events, (std::vector<std::string>{"listening", "stop requested", "release"}));
}

TEST(ServerDrain, IdlePersistentConnectionsDoNotHoldTheStop) {
  FakeCore core;
  ServerRun run(core);
  Http1Client idle(run.port());
  idle.send("GET /logs HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(idle.read_response());
  Http1Client never_spoke(run.port());
  Http2Client http2_idle(run.port());
  const auto stream = http2_idle.submit("GET", "/logs");
  ASSERT_TRUE(http2_idle.pump_until([&] { return http2_idle.has_response(stream); }));

  run.stop();
  ASSERT_TRUE(http2_idle.pump_until([&] { return http2_idle.connection_closed(); }));
  EXPECT_GE(http2_idle.goaways(), 1);
  const auto result = run.wait(5s);
  ASSERT_TRUE(result) << "the drain waited for idle connections";
  EXPECT_TRUE(*result);
  EXPECT_EQ(run.events(), (std::vector<std::string>{"listening", "stop requested", "release"}));
  EXPECT_TRUE(idle.closed_by_server());
  EXPECT_TRUE(never_spoke.closed_by_server());
}

TEST(ServerDrain, ARequestWhoseBodyIsArrivingIsAnsweredFirst) {
  FakeCore core;
  ServerRun run(core);
  const std::string body = R"({"sessionId":")" + SESSION_ID + R"("})";
  Http1Client client(run.port());
  client.send("POST /stop HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 5));
  std::this_thread::sleep_for(200ms);  // the head reaches the server before the stop

  run.stop();
  ASSERT_TRUE(run.wait_event("stop requested"));
  EXPECT_FALSE(run.wait(500ms)) << "returned while a request was still arriving";

  client.send(body.substr(5));
  const auto reply = client.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_EQ(reply->header("connection"), "close");
  EXPECT_TRUE(client.closed_by_server());
  const auto result = run.wait();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(run.events(), (std::vector<std::string>{"listening", "stop requested", "release"}));
}

TEST(ServerDrain, AnOperationUnderWayIsAnsweredBeforeTheRelease) {
  FakeCore core;
  Gate gate;
  core.start_gate = &gate;
  ServerRun run(core);
  Http1Client client(run.port());
  const std::string body = start_body();
  client.send("POST /start HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
              body);
  ASSERT_TRUE(gate.wait_arrived(5s));

  run.stop();
  ASSERT_TRUE(run.wait_event("stop requested"));
  EXPECT_FALSE(run.wait(300ms));
  EXPECT_FALSE(run.saw("release"));

  gate.open();
  const auto reply = client.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_NE(reply->body.find("4242"), std::string::npos);
  EXPECT_TRUE(client.closed_by_server());
  const auto result = run.wait();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(run.events(), (std::vector<std::string>{"listening", "stop requested", "release"}));
}

TEST(ServerDrain, Http2ClientsGetGoawayAndOpenStreamsFinish) {
  FakeCore core;
  Gate gate;
  core.start_gate = &gate;
  ServerRun run(core);
  Http2Client client(run.port());
  const auto stream = client.submit("POST", "/start", start_body(), "application/json");
  for (int i = 0; i < 50 && !gate.wait_arrived(0ms); ++i) client.pump_until([] { return false; }, 100ms);
  ASSERT_TRUE(gate.wait_arrived(0ms));

  run.stop();
  ASSERT_TRUE(client.pump_until([&] { return client.goaways() >= 2; }));
  EXPECT_EQ(client.last_goaway_stream(), stream);
  EXPECT_FALSE(client.has_response(stream));
  // A stream opened after the GOAWAY is refused.
  const auto late = client.submit("GET", "/logs");

  gate.open();
  ASSERT_TRUE(client.pump_until([&] { return client.has_response(stream); }));
  EXPECT_EQ(client.response(stream).status, 200u);
  ASSERT_TRUE(client.pump_until([&] { return client.connection_closed(); }));
  EXPECT_EQ(client.response(late).status, 0u);
  const auto result = run.wait();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(run.events(), (std::vector<std::string>{"listening", "stop requested", "release"}));
}

// Writes exact bytes and tells how the server ended the connection.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    socket_.set_option(tcp::no_delay(true));
  }

  boost::system::error_code write(std::string_view bytes) {
    boost::system::error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
    return ec;
  }

  // Reads for `timeout`, or until the connection ends. Returns how it ended
  // (eof for an orderly close, connection_reset for a reset), or no error
  // when it is still open.
  boost::system::error_code read_for(std::string& into, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      std::array<char, 4096> chunk;
      bool done = false;
      boost::system::error_code result;
      std::size_t count = 0;
      socket_.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, std::size_t n) {
        done = true;
        result = ec;
        count = n;
      });
      io_.restart();
      io_.run_until(deadline);
      const bool in_time = done;
      if (!in_time) {
        socket_.cancel();
        io_.restart();
        io_.run();
      }
      // A read that completed as the time ran out still counts: the end of
      // the stream is reported once only.
      into.append(chunk.data(), count);
      if (result && result != asio::error::operation_aborted) return result;
      if (!in_time) return {};
    }
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

// A close with unread client bytes would reset the connection, and a reset
// may destroy the last reply or GOAWAY before the client has read it. Every
// way a connection ends must reach the client as EOF, even for a client that
// goes on talking until it has read that end.
TEST(ServerClose, ClientsSeeAnOrderlyEndNeverAReset) {
  namespace h2 = testing::h2;
  FakeCore core;
  ServerRun run(core);
  const std::string logs = "GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Variant {
    const char* name;
    std::string opening;
    std::string chatter;  // sent again and again until the end is read
  };
  const Variant variants[] = {
      {"HTTP/2: GOAWAY, then PINGs", h2::client_start() + h2::goaway(0), h2::ping()},
      {"HTTP/2: a request and GOAWAY, then PINGs", h2::client_start() + h2::get(1, "/logs") + h2::goaway(1),
       h2::ping()},
      {"HTTP/2: a stream out of order, then PINGs", h2::client_start() + h2::get(5, "/logs") + h2::get(3, "/logs"),
       h2::ping()},
      {"HTTP/2: a connection error, then PINGs", h2::client_start() + h2::frame(h2::PING, 0, 1, "12345678"),
       h2::ping()},
      {"HTTP/1.1: requests after the final reply",
       "GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", logs},
      {"HTTP/1.1: requests after a refused one", "GET / HTTP/1.1\r\nno header\r\n\r\n", logs},
  };
  constexpr int ROUNDS = 300;
  for (const Variant& v : variants) {
    SCOPED_TRACE(v.name);
    int resets = 0;
    for (int round = 0; round < ROUNDS; ++round) {
      RawClient client(run.port());
      std::string received;
      boost::system::error_code ended = client.write(v.opening);
      // Every few rounds the client pauses a little longer between its
      // writes, so that they meet the server at every stage of its close.
      const auto pause = std::chrono::microseconds(100 * (round % 4));
      for (int i = 0; i < 1000 && !ended; ++i) {
        ignore_result(client.write(v.chatter), "how the connection ended is read next");
        if (pause.count() != 0) std::this_thread::sleep_for(pause);
        ended = client.read_for(received, 1ms);
      }
      if (!ended) ended = client.read_for(received, 10s);
      if (ended == asio::error::connection_reset) {
        ++resets;
      } else {
        EXPECT_EQ(ended, asio::error::eof) << "round " << round << ": " << ended.message();
      }
      EXPECT_FALSE(received.empty()) << "round " << round;
    }
    EXPECT_EQ(resets, 0) << "of " << ROUNDS;
  }
}

TEST(ServerDrain, AnHttp2ClientThatKeepsTalkingSeesAnOrderlyEnd) {
  namespace h2 = testing::h2;
  FakeCore core;
  ServerRun run(core);
  std::string received;
  {
    RawClient client(run.port());
    ASSERT_FALSE(client.write(h2::client_start() + h2::get(1, "/logs")));
    ASSERT_FALSE(client.read_for(received, 300ms));

    run.stop();
    // PINGs go on through the drain and past the final GOAWAY, as from a
    // client that has not read it yet; the end must still be a FIN.
    boost::system::error_code ended;
    for (int i = 0; i < 2000 && !ended; ++i) {
      ignore_result(client.write(h2::ping()), "how the connection ended is read below");
      ended = client.read_for(received, 5ms);
    }
    EXPECT_EQ(ended, asio::error::eof) << ended.message();
  }
  int goaways = 0;
  for (const h2::Frame& frame : h2::take_frames(received)) goaways += frame.type == h2::GOAWAY ? 1 : 0;
  EXPECT_GE(goaways, 1);
  const auto result = run.wait();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
}

// Clients that stop sending in the middle of a request, each as a raw
// connection: what they were sent, and how they end.
struct StalledClient {
  const char* name;
  std::string bytes;
  bool http2;
};

std::vector<StalledClient> stalled_clients() {
  namespace h2 = testing::h2;
  return {
      {"HTTP/2: a stream whose HEADERS have no END_STREAM",
       h2::client_start() + h2::frame(h2::HEADERS, h2::END_HEADERS, 1,
                                      h2::request_block("POST", "/start", "127.0.0.1",
                                                        {{"content-type", "application/json"}})),
       true},
      {"HTTP/1.1: 3 bytes of a 100-byte body",
       "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n{\"a",
       false},
      {"HTTP/1.1: half a head", "GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n", false},
  };
}

// How a stalled client was let go: HTTP/1 learns why (408), an HTTP/2 stream
// is reset (CANCEL) and the connection, with nothing else open, ends with
// GOAWAY; either way the end is a FIN.
void expect_let_go(const StalledClient& stalled, std::string received, const boost::system::error_code& ended) {
  namespace h2 = testing::h2;
  SCOPED_TRACE(stalled.name);
  EXPECT_EQ(ended, asio::error::eof) << ended.message();
  if (!stalled.http2) {
    EXPECT_TRUE(received.starts_with("HTTP/1.1 408 Request Timeout\r\n")) << received;
    EXPECT_NE(received.find("Connection: close\r\n"), std::string::npos) << received;
    return;
  }
  bool reset = false;
  bool goaway = false;
  for (const h2::Frame& frame : h2::take_frames(received)) {
    if (frame.type == h2::RST_STREAM) reset = frame.stream == 1 && h2::read_u32(frame.payload) == 8;  // CANCEL
    if (frame.type == h2::GOAWAY) goaway = true;
  }
  EXPECT_TRUE(reset);
  EXPECT_TRUE(goaway);
}

// A client that stopped sending never decides when the service may stop:
// after the grace its request ends, while a complete request beside it is
// answered as usual.
TEST(ServerDrain, StalledClientsCannotHoldTheStop) {
  FakeCore core;
  ServerRun run(core);
  const auto clients = stalled_clients();
  std::vector<std::unique_ptr<RawClient>> raw;
  for (const auto& stalled : clients) {
    raw.push_back(std::make_unique<RawClient>(run.port()));
    ASSERT_FALSE(raw.back()->write(stalled.bytes));
  }
  Http1Client complete(run.port());
  complete.send("GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  const auto answer = complete.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);

  run.stop();
  ASSERT_TRUE(run.wait_event("stop requested"));
  const auto result = run.wait(detail::STOP_GRACE + 3s);
  ASSERT_TRUE(result) << "stalled clients held the stop";
  EXPECT_TRUE(*result);
  EXPECT_EQ(run.events(), (std::vector<std::string>{"listening", "stop requested", "release"}));
  for (std::size_t i = 0; i < clients.size(); ++i) {
    std::string received;
    expect_let_go(clients[i], received, raw[i]->read_for(received, 1s));
  }
}

// Without a stop too: a body that does not come within its grace, or an
// HTTP/2 stream whose body does not, is ended.
TEST(Server, EndsARequestWhoseBodyStopsArriving) {
  FakeCore core;
  ServerRun run(core);
  std::vector<StalledClient> clients;
  for (auto& stalled : stalled_clients()) {
    if (stalled.bytes.find("POST") != std::string::npos) clients.push_back(stalled);
  }
  std::vector<std::unique_ptr<RawClient>> raw;
  for (const auto& stalled : clients) {
    raw.push_back(std::make_unique<RawClient>(run.port()));
    ASSERT_FALSE(raw.back()->write(stalled.bytes));
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    std::string received;
    const auto ended = raw[i]->read_for(received, detail::BODY_RATE_GRACE + 5s);
    expect_let_go(clients[i], received, ended);
  }
  EXPECT_EQ(core.starts.load(), 0);
}

#ifndef _WIN32
TEST(Server, ItsSocketsAreClosedOnExec) {
  FakeCore core;
  ServerRun run(core);
  Http1Client client(run.port());
  client.send("GET /logs HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(client.read_response());

  int found = 0;
  DIR* fds = opendir("/proc/self/fd");
  ASSERT_NE(fds, nullptr);
  while (dirent* entry = readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == dirfd(fds)) continue;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) continue;
    if (ntohs(local.sin_port) != run.port()) continue;  // the listener and the accepted socket
    ++found;
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "fd " << fd;
  }
  closedir(fds);
  EXPECT_EQ(found, 2);
}

TEST(Server, TakesConnectionsAgainAfterRunningOutOfDescriptors) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers' own checks need descriptors and misreport without them";
#endif
  FakeCore core;
  ServerRun run(core);
  asio::io_context io;
  tcp::socket client(io);
  client.open(tcp::v4());

  // No descriptor left for the server to accept with.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(client.native_handle()) + 16;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), run.port()));
  const bool accept_failed = run.wait_event("accept failed", 10s);
  for (const int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(accept_failed);

  const std::string request = "GET /logs HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  asio::write(client, asio::buffer(request));
  std::string reply;
  boost::system::error_code ec;
  asio::read(client, asio::dynamic_buffer(reply), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
  client.close();

  // The stop is not held up by a pause either.
  run.stop();
  EXPECT_TRUE(run.wait(5s));
}

// A blocking socket whose reads give up after `timeout`.
int connect_blocking(std::uint16_t port, int fd, std::chrono::milliseconds timeout) {
  const timeval limit{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// Reads until the reply to one request has come, or the server closes.
std::string read_reply(int fd) {
  std::string reply;
  std::array<char, 4096> chunk;
  for (;;) {
    const auto head_end = reply.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const auto length_at = reply.find("Content-Length: ");
      if (length_at != std::string::npos && length_at < head_end &&
          reply.size() >= head_end + 4 + std::stoul(reply.substr(length_at + 16))) {
        return reply;
      }
    }
    const ssize_t got = recv(fd, chunk.data(), chunk.size(), 0);
    if (got <= 0) return reply;
    reply.append(chunk.data(), static_cast<std::size_t>(got));
  }
}

// Closed by the server: an orderly end is waiting to be read.
bool closed_by_server(int fd) {
  char byte;
  return recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
}

// Takes every descriptor the process has left below the highest of `owned`,
// so that the server's accept finds none either, then asks for the logs on
// `newcomer` and returns the reply. Everything is given back before it returns.
std::string request_with_no_descriptor_left(std::uint16_t port, int newcomer, const std::vector<int>& owned) {
  rlimit saved{};
  if (getrlimit(RLIMIT_NOFILE, &saved) != 0) return "(getrlimit failed)";
  rlimit low = saved;
  low.rlim_cur = static_cast<rlim_t>(*std::ranges::max_element(owned)) + 1;
  if (setrlimit(RLIMIT_NOFILE, &low) != 0) return "(setrlimit failed)";
  std::vector<int> fillers;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  std::string reply = errno == EMFILE ? "" : "(descriptors left over)";
  const std::string request = "GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (reply.empty() && connect_blocking(port, newcomer, 5s) == 0 &&
      send(newcomer, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    reply = read_reply(newcomer);
  }
  for (const int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  return reply;
}

// A few hundred idle clients must not lock everyone out: when accept finds
// no descriptor, the server closes idle persistent connections, then those
// that have waited longest for a request head, and takes the new client.
TEST(Server, MakesRoomForANewClientWhenOutOfDescriptors) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers' own checks need descriptors and misreport without them";
#endif
  FakeCore core;
  ServerRun run(core);
  constexpr std::size_t NEVER_SPOKE = 20;
  constexpr std::size_t IDLE = 10;
  static_assert(IDLE < detail::SHED_BATCH && detail::SHED_BATCH < IDLE + NEVER_SPOKE);
  std::vector<int> owned;  // closed at the end, whatever happens
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (const int fd : fds) close(fd);
    }
  } close_all{owned};
  const auto open_client = [&] {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) owned.push_back(fd);
    return fd;
  };

  // Oldest first: clients that connected and never spoke, then clients that
  // were answered once and keep their connection.
  std::vector<int> never_spoke;
  for (std::size_t i = 0; i < NEVER_SPOKE; ++i) {
    never_spoke.push_back(open_client());
    ASSERT_EQ(connect_blocking(run.port(), never_spoke.back(), 5s), 0);
  }
  std::vector<int> idle;
  const std::string keep_alive = "GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  for (std::size_t i = 0; i < IDLE; ++i) {
    idle.push_back(open_client());
    ASSERT_EQ(connect_blocking(run.port(), idle.back(), 5s), 0);
    ASSERT_EQ(send(idle.back(), keep_alive.data(), keep_alive.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(keep_alive.size()));
    ASSERT_TRUE(read_reply(idle.back()).starts_with("HTTP/1.1 200 OK")) << "accepted in order, so all are in";
  }
  const int newcomer = open_client();
  ASSERT_GE(newcomer, 0);
  // A reply can be read before its connection has turned to waiting for the
  // next request; give the last one that moment.
  std::this_thread::sleep_for(100ms);

  const std::string reply = request_with_no_descriptor_left(run.port(), newcomer, owned);

  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
  EXPECT_TRUE(run.saw("accept failed")) << "the newcomer came in without the server running out";
  // One batch made the room: every idle connection, then the oldest of those
  // that never spoke; the rest were left alone.
  for (std::size_t i = 0; i < IDLE; ++i) EXPECT_TRUE(closed_by_server(idle[i])) << "idle " << i;
  for (std::size_t i = 0; i < NEVER_SPOKE; ++i) {
    EXPECT_EQ(closed_by_server(never_spoke[i]), i < detail::SHED_BATCH - IDLE) << "never spoke " << i;
  }

  // The accept loop goes on as before.
  Http1Client later(run.port());
  later.send(keep_alive);
  const auto answer = later.read_response();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
}

// Ended by the server, however: what it sent is read and dropped first.
bool ended_by_server(int fd) {
  std::array<char, 4096> chunk;
  for (;;) {
    const ssize_t got = recv(fd, chunk.data(), chunk.size(), MSG_DONTWAIT);
    if (got > 0) continue;
    return got == 0 || errno == ECONNRESET;
  }
}

// Connections stalled in the middle of a request give way too, once no idle
// one is left: a few hundred of them must not lock everyone out either.
TEST(Server, MakesRoomByClosingStalledRequestsWhenOutOfDescriptors) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers' own checks need descriptors and misreport without them";
#endif
  FakeCore core;
  ServerRun run(core);
  constexpr std::size_t STALLED = 24;  // HTTP/2 streams and HTTP/1 bodies, in turn
  static_assert(detail::SHED_BATCH < STALLED);
  const auto kinds = stalled_clients();
  std::vector<int> owned;
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (const int fd : fds) close(fd);
    }
  } close_all{owned};
  std::vector<int> stalled;
  for (std::size_t i = 0; i < STALLED; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    owned.push_back(fd);
    stalled.push_back(fd);
    ASSERT_EQ(connect_blocking(run.port(), fd, 5s), 0);
    const std::string& bytes = kinds[i % 2].bytes;
    ASSERT_EQ(send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
  }
  // Every connection is accepted and its head has reached the server, so
  // that the server's descriptors lie below the newcomer's and the limit.
  std::this_thread::sleep_for(200ms);
  const int newcomer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(newcomer, 0);
  owned.push_back(newcomer);

  const std::string reply = request_with_no_descriptor_left(run.port(), newcomer, owned);

  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
  EXPECT_TRUE(run.saw("accept failed"));
  const auto ended = std::ranges::count_if(stalled, ended_by_server);
  EXPECT_EQ(static_cast<std::size_t>(ended), detail::SHED_BATCH) << "one batch, and no more, made the room";
}
#endif

}  // namespace
}  // namespace tessarn::hub::testing
