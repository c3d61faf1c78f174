// The server over real loopback sockets: both protocols, the listener's
// failures, and the drain.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "server_test_support.hpp"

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

// One request, described once and sent the same way over HTTP/1.1 and HTTP/2; name labels the
// SCOPED_TRACE. An empty content_type or body means that header is left out.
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
  // The empty line ends the head, and the body follows it directly.
  return text + "\r\n" + e.body;
}

TEST(Server, AnswersTheSameOnBothProtocols) {
  FakeCore core;
  ServerRun run(core);
  ASSERT_NE(run.port(), 0);
  // The checks after the loop use indexes into this table: 0 logs, 1 ping, 4 start, 9 head, 10 no
  // route. Reordering the entries breaks those checks.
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
  // Every HTTP/2 stream is submitted before any pumping, so all of them run at once on one
  // connection. streams[i] belongs to exchanges[i].
  for (const Exchange& e : exchanges) streams.push_back(http2.submit(e.method, e.path, e.body, e.content_type));
  // Pumps the connection until every submitted stream has a response.
  ASSERT_TRUE(http2.pump_until([&] {
    for (auto s : streams) {
      if (!http2.has_response(s)) return false;
    }
    return true;
  }));

  // The HTTP/1.1 side sends one request at a time on a single connection and reads each reply
  // before sending the next.
  for (std::size_t i = 0; i < exchanges.size(); ++i) {
    SCOPED_TRACE(exchanges[i].name);
    http1.send(http1_request(exchanges[i]));
    // The flag is true only for HEAD, whose reply carries headers but no body to read.
    const auto one = http1.read_response(10s, exchanges[i].method == "HEAD");
    ASSERT_TRUE(one);
    const Response& two = http2.response(streams[i]);
    EXPECT_EQ(one->status, two.status);
    EXPECT_EQ(one->body, two.body);
    // Headers are looked up by lowercase name on both sides. Date is only checked to be present,
    // because its value can change between the two replies.
    EXPECT_EQ(one->header("content-type"), two.header("content-type"));
    EXPECT_EQ(one->header("x-tessarn-helper-protocol"), two.header("x-tessarn-helper-protocol"));
    EXPECT_EQ(one->header("content-length"), two.header("content-length"));
    EXPECT_FALSE(one->header("date").empty());
    EXPECT_FALSE(two.header("date").empty());
  }
  // Beyond matching each other, a few replies are pinned to exact values. A HEAD on /logs gets 405
  // with an empty body, so HEAD is not served as a GET.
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
  // Both requests go out in one write. The 404 for /status must come before the 200 for /logs,
  // which shows the replies keep request order.
  pipelined.send("GET /status HTTP/1.1\r\nHost: localhost\r\n\r\nGET /logs HTTP/1.1\r\nHost: localhost\r\n\r\n");
  const auto first = pipelined.read_response();
  const auto second = pipelined.read_response();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->status, 404u);
  EXPECT_EQ(second->status, 200u);

  // Expect: 100-continue is answered before the body is sent.
  Http1Client waiting(run.port());
  const std::string body = start_body();
  // Only the head is sent. The body is held back until the interim 100 has been read, with a 5 s
  // limit on that read.
  waiting.send("POST /start HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n");
  const auto interim = waiting.read_response(5s);
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100u);
  // The body then completes the request on the same connection, and the final 200 follows.
  waiting.send(body);
  const auto started = waiting.read_response();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->status, 200u);

  // HTTP/1.0 without keep-alive: one reply, then the server closes.
  Http1Client old(run.port());
  // An HTTP/1.0 request with no Connection header and no Host.
  old.send("GET /logs HTTP/1.0\r\n\r\n");
  const auto reply = old.read_response();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200u);
  EXPECT_TRUE(old.closed_by_server());

  // Malformed: 400 from the HTTP layer, then the server closes.
  Http1Client broken(run.port());
  // A header line with no colon makes the request malformed.
  broken.send("GET / HTTP/1.1\r\nthis is no header\r\n\r\n");
  const auto refused = broken.read_response();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400u);
  EXPECT_TRUE(broken.closed_by_server());

  // A body over the HTTP layer's cap is refused before any route sees it,
  // and the connection ends after the reply.
  const std::string big(70 * 1024, ' ');
  // A GET route and a POST route are both tried, so the refusal is shown not to depend on route or
  // method.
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

TEST(Server, FailsToBindATakenPortBeforeListening) {
  asio::io_context io;
  // Port 0 lets the OS pick a free loopback port. The acceptor holds that port for the whole test,
  // so the server's bind must fail.
  tcp::acceptor taken(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto port = taken.local_endpoint().port();

  auto [setter, waiter] = StopSignal::create();
  bool listening = false;
  bool released = false;
  FakeCore core;
  ServerOptions options;
  options.port = port;
  options.core = &core;
  options.release_core = [&] { released = true; };
  // The call returns as soon as the bind fails.
  const auto result = run_helper_server(std::move(waiter),
                                        {.on_listening =
                                             [&] {
                                               listening = true;
                                               return Result<void>{};
                                             },
                                         .on_stop_requested = [] {}},
                                        std::move(options));
  ASSERT_FALSE(result);
  // The bind error becomes part of the message instead of a chained cause. The message ends with
  // the OS code in parentheses.
  EXPECT_TRUE(result.error().message().starts_with("bind helper server: error creating server listener: "))
      << result.error().message();
  EXPECT_TRUE(result.error().message().ends_with(")")) << "ends with the OS error code";
  EXPECT_EQ(result.error().cause(), nullptr);
  // Neither hook runs, so a failed bind ends the run before any listening report or core release.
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
  // With port 0 the OS chooses the port; on_bound records it for the connect check at the end.
  options.on_bound = [&](std::uint16_t bound) { port = bound; };
  options.release_core = [] { ADD_FAILURE() << "nothing to release after a failed start"; };
  // The hook's Error, including its cause "refused", must come back from run_helper_server as it
  // is.
  const auto result = run_helper_server(
      std::move(waiter),
      {.on_listening = [] { return Result<void>(fail(Error("report helper service running", Error("refused")))); },
       .on_stop_requested = [&] { stop_requested = true; }},
      std::move(options));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "report helper service running");
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(result.error().cause()->message(), "refused");
  // The stop hook never runs when the start fails.
  EXPECT_FALSE(stop_requested);
  // The listener is gone with the run.
  asio::io_context io;
  tcp::socket client(io);
  boost::system::error_code ec;
  // The connect must fail, which shows the listener was closed when the run returned.
  client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  EXPECT_TRUE(ec);
}

TEST(ServerDrain, StopSetBeforeServingStillReportsListeningFirst) {
  auto [setter, waiter] = StopSignal::create();
  // The stop is set before the run begins. The run still reports listening first, then the stop,
  // then the release, and returns success.
  setter.set();
  std::vector<std::string> events;
  FakeCore core;
  ServerOptions options;
  options.port = 0;
  options.core = &core;
  options.release_core = [&] { events.push_back("release"); };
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
  // Three idle connections: an HTTP/1.1 one after one exchange, one that never sent a byte, and an
  // HTTP/2 one after a finished stream.
  Http1Client idle(run.port());
  idle.send("GET /logs HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(idle.read_response());
  Http1Client never_spoke(run.port());
  Http2Client http2_idle(run.port());
  const auto stream = http2_idle.submit("GET", "/logs");
  ASSERT_TRUE(http2_idle.pump_until([&] { return http2_idle.has_response(stream); }));

  run.stop();
  // On the stop, the HTTP/2 client must get at least one GOAWAY and see its connection closed.
  ASSERT_TRUE(http2_idle.pump_until([&] { return http2_idle.connection_closed(); }));
  EXPECT_GE(http2_idle.goaways(), 1);
  // An empty result means the 5 s wait ran out; otherwise it holds the run's own result.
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
  // Sends the full head but only the first 5 bytes of the body, so the request is still arriving
  // when the stop comes.
  client.send("POST /stop HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, 5));
  std::this_thread::sleep_for(200ms);  // the head reaches the server before the stop

  run.stop();
  ASSERT_TRUE(run.wait_event("stop requested"));
  // The stop hook has already run, yet the run must not return within 500 ms while this request is
  // incomplete.
  EXPECT_FALSE(run.wait(500ms)) << "returned while a request was still arriving";

  // The rest of the body completes the request. Because a drain is under way, the 200 carries
  // Connection: close and the server then closes.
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
  // core.start_gate holds the start call at gate until gate.open(). wait_arrived reports that the
  // call has reached the gate.
  core.start_gate = &gate;
  ServerRun run(core);
  Http1Client client(run.port());
  const std::string body = start_body();
  client.send("POST /start HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
              body);
  // The start call is under way before the stop is set.
  ASSERT_TRUE(gate.wait_arrived(5s));

  run.stop();
  ASSERT_TRUE(run.wait_event("stop requested"));
  // While start is held, the run does not return and the core is not released.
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
  // The HTTP/2 request goes out only while the client is pumped. This pumps in 100 ms slices, up
  // to 50 times, until start reaches the gate; wait_arrived(0ms) only polls.
  for (int i = 0; i < 50 && !gate.wait_arrived(0ms); ++i) client.pump_until([] { return false; }, 100ms);
  ASSERT_TRUE(gate.wait_arrived(0ms));

  run.stop();
  // Waits for a second GOAWAY. Its last-stream ID must be the stream held at the gate, which has
  // no response yet.
  ASSERT_TRUE(client.pump_until([&] { return client.goaways() >= 2; }));
  EXPECT_EQ(client.last_goaway_stream(), stream);
  EXPECT_FALSE(client.has_response(stream));
  // A stream opened after the GOAWAY is refused.
  const auto late = client.submit("GET", "/logs");

  gate.open();
  ASSERT_TRUE(client.pump_until([&] { return client.has_response(stream); }));
  EXPECT_EQ(client.response(stream).status, 200u);
  ASSERT_TRUE(client.pump_until([&] { return client.connection_closed(); }));
  // Status 0 means the late stream got no response before the connection closed.
  EXPECT_EQ(client.response(late).status, 0u);
  const auto result = run.wait();
  ASSERT_TRUE(result);
  EXPECT_TRUE(*result);
  EXPECT_EQ(run.events(), (std::vector<std::string>{"listening", "stop requested", "release"}));
}

#ifndef _WIN32
TEST(Server, ItsSocketsAreClosedOnExec) {
  FakeCore core;
  ServerRun run(core);
  Http1Client client(run.port());
  client.send("GET /logs HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_TRUE(client.read_response());

  int found = 0;
  // Lists the process's open descriptors through /proc/self/fd.
  DIR* fds = opendir("/proc/self/fd");
  ASSERT_NE(fds, nullptr);
  while (dirent* entry = readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    // Skips stdin, stdout, stderr and the descriptor of the directory being read.
    if (fd <= 2 || fd == dirfd(fds)) continue;
    sockaddr_in local{};
    socklen_t length = sizeof local;
    // getsockname fails for descriptors that are not sockets. Only IPv4 sockets are kept.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET) continue;
    // The client socket's local port is an ephemeral one, so only the two server sockets match the
    // server's port.
    if (ntohs(local.sin_port) != run.port()) continue;  // the listener and the accepted socket
    ++found;
    // FD_CLOEXEC must be set on each server socket.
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
  // The client socket is opened before the limit is lowered, so it already has its descriptor.
  client.open(tcp::v4());

  // No descriptor left for the server to accept with.
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  // The soft limit is set 16 above the client's descriptor number. The loop below then opens
  // /dev/null until open fails, taking every free number under the limit.
  low.rlim_cur = static_cast<rlim_t>(client.native_handle()) + 16;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> fillers;
  for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  const auto connected_at = std::chrono::steady_clock::now();
  // The connect can still complete, because the handshake does not need the server to accept.
  client.connect(tcp::endpoint(asio::ip::address_v4::loopback(), run.port()));
  std::this_thread::sleep_for(300ms);  // the server's accept fails meanwhile
  // Frees the descriptors and restores the limit after 300 ms.
  for (const int fd : fillers) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);

  // Connection: close makes the server close after the reply, so the read ends at eof.
  const std::string request = "GET /logs HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  asio::write(client, asio::buffer(request));
  std::string reply;
  boost::system::error_code ec;
  asio::read(client, asio::dynamic_buffer(reply), ec);
  EXPECT_EQ(ec, asio::error::eof);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply;
  // Taken only after the pause that follows a failed accept.
  EXPECT_GE(std::chrono::steady_clock::now() - connected_at, 800ms);
  client.close();

  // The stop is not held up by a pause either.
  run.stop();
  // The stop must finish within 5 s, so a pause after a failed accept does not delay it.
  EXPECT_TRUE(run.wait(5s));
}
#endif

}  // namespace
}  // namespace tessarn::hub::testing
