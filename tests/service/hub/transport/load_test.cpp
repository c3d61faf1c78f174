// A bounded loopback load: many concurrent connections on both protocols,
// a fixed number of mixed requests; every reply must arrive and be right,
// and once the server has returned it must have left no descriptor and no
// thread behind. Sizes come from TESSARN_LOAD_CONNECTIONS and
// TESSARN_LOAD_REQUESTS (default 500 and 100000).
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nghttp2/nghttp2.h>

#include "server_test_support.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <sys/resource.h>
#endif

namespace tessarn::hub::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
// Each awaited operation hands back its error code in a tuple instead of throwing, so a failed
// connect, write or read ends the client quietly and its outstanding requests are counted as lost.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// An unset or empty variable gives the fallback; text that does not begin with digits parses to 0
// through strtoul, so "abc" yields 0, not the fallback.
std::size_t setting(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  return text != nullptr && *text != '\0' ? std::strtoul(text, nullptr, 10) : fallback;
}

// The mix, by request number: each kind with the reply it must get.
struct Kind {
  // Method, target and body make up the request; status and reply are what the server must answer
  // with, the reply compared byte for byte with the received body.
  const char* method;
  std::string target;
  std::string body;
  unsigned status;
  std::string reply;
};

// Built once on first use and shared by every client; request number n gets kinds()[n % 6], so
// request 9 is the POST /stop, and /logs fills two of the six slots.
const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"GET", "/logs", "", 200, "line one\nline two\n"},
      {"GET", "/ping?coreSha256=good", "", 200, "/opt/tessarn/TessarnHelper"},
      {"GET", "/logs", "", 200, "line one\nline two\n"},
      {"POST", "/stop", R"({"sessionId":")" + SESSION_ID + R"("})", 200,
       R"({"sessionId":")" + SESSION_ID + R"(","stopped":false,"reason":"notRunning"})"},
      {"GET", "/ping?coreSha256=bad", "", 409, R"({"code":"coreSha256Mismatch","message":"Core SHA256 mismatch"})"},
      {"GET", "/nowhere", "", 404, R"({"code":"notFound","message":"Helper endpoint not found"})"},
  };
  return all;
}

// Shared by every client coroutine on both client threads, hence atomics; each client adds exactly
// its own count across the three, so right must equal the total when nothing went wrong.
struct Tally {
  std::atomic<std::size_t> right{0};
  std::atomic<std::size_t> wrong{0};
  std::atomic<std::size_t> lost{0};
};

// Handles requests first through first + count - 1 on one HTTP/1.1 connection; a failed connect
// counts all of them as lost.
asio::awaitable<void> http1_client(std::uint16_t port, std::size_t first, std::size_t count, Tally& tally) {
  tcp::socket socket(co_await asio::this_coro::executor);
  auto [connect_error] =
      co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), use_tuple);
  if (connect_error) {
    tally.lost += count;
    co_return;
  }
  beast::flat_buffer buffer;
  std::size_t done = 0;
  // Two requests in flight: the second is pipelined behind the first.
  for (std::size_t i = 0; i < count; i += 2) {
    // The last batch may be a single request: a count of 5 gives batches of 2, 2 and 1.
    const std::size_t batch = std::min<std::size_t>(2, count - i);
    std::string out;
    for (std::size_t j = 0; j < batch; ++j) {
      const Kind& kind = kinds()[(first + i + j) % kinds().size()];
      out += std::string(kind.method) + " " + kind.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
      if (!kind.body.empty()) out += "Content-Length: " + std::to_string(kind.body.size()) + "\r\n";
      out += "\r\n" + kind.body;
    }
    auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(out), use_tuple);
    if (write_error) break;
    for (std::size_t j = 0; j < batch; ++j) {
      beast::http::response<beast::http::string_body> response;
      auto [read_error, read] = co_await beast::http::async_read(socket, buffer, response, use_tuple);
      // Leaves only the inner loop; the check below then sees too few replies and ends the
      // connection.
      if (read_error) break;
      const Kind& kind = kinds()[(first + i + j) % kinds().size()];
      const bool right = response.result_int() == kind.status && response.body() == kind.reply;
      ++(right ? tally.right : tally.wrong);
      ++done;
    }
    // After each batch done must equal i + batch (with i = 2 and batch = 2, done must be 4);
    // anything less means a read failed, and the rest become lost below.
    if (done != i + batch) break;
  }
  tally.lost += count - done;
}

// An HTTP/2 connection with up to ten streams open at a time.
class Http2LoadClient {
 public:
  // The session gets `this` as user data for every callback, so the object must stay at one
  // address while the session lives, which is why the test holds it by unique_ptr. The SETTINGS
  // frame is queued here so it goes out with the first send.
  Http2LoadClient(std::size_t first, std::size_t count, Tally& tally) : first_(first), count_(count), tally_(tally) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                      const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user) {
          // Only :status is kept; operator[] creates the stream's entry if it is not there yet.
          if (std::string_view(reinterpret_cast<const char*>(name), name_length) == ":status") {
            static_cast<Http2LoadClient*>(user)->streams_[frame->hd.stream_id].status =
                static_cast<unsigned>(std::stoul(std::string(reinterpret_cast<const char*>(value), value_length)));
          }
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data, std::size_t length,
                      void* user) {
          static_cast<Http2LoadClient*>(user)->streams_[stream].body.append(reinterpret_cast<const char*>(data),
                                                                            length);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, std::int32_t stream, std::uint32_t, void* user) {
          // A closed stream is scored at once and removed, which is what lets run() open another.
          static_cast<Http2LoadClient*>(user)->finish(stream);
          return 0;
        });
    nghttp2_session_client_new(&session_, callbacks, this);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Http2LoadClient() { nghttp2_session_del(session_); }

  asio::awaitable<void> run(std::uint16_t port) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [connect_error] =
        co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), use_tuple);
    if (!connect_error) {
      std::array<std::uint8_t, 16384> chunk;
      // Each round tops up the open streams, flushes everything nghttp2 has queued, then waits for
      // one read and feeds it back in; the close callbacks fired during mem_recv advance
      // finished_.
      while (finished_ < count_) {
        while (submitted_ < count_ && submitted_ - finished_ < 10) submit();
        std::string out;
        for (;;) {
          const std::uint8_t* data = nullptr;
          const auto size = nghttp2_session_mem_send(session_, &data);
          // Zero means nothing more is queued and a negative value is an error; either ends this
          // flush.
          if (size <= 0) break;
          out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
        }
        if (!out.empty()) {
          auto [write_error, written] = co_await asio::async_write(socket, asio::buffer(out), use_tuple);
          if (write_error) break;
        }
        auto [read_error, read] = co_await socket.async_read_some(asio::buffer(chunk), use_tuple);
        if (read_error || nghttp2_session_mem_recv(session_, chunk.data(), read) < 0) break;
      }
    }
    // Streams not closed when the loop ends, by error or end of input, count as lost.
    tally_.lost += count_ - finished_;
  }

 private:
  struct Stream {
    // The request number, from which finish() picks the expected reply.
    std::size_t number = 0;
    unsigned status = 0;
    std::string body;
  };

  void submit() {
    const std::size_t number = first_ + submitted_++;
    const Kind& kind = kinds()[number % kinds().size()];
    std::string method = kind.method, scheme = "http", authority = "127.0.0.1", target = kind.target;
    std::string keys[] = {":method", ":scheme", ":authority", ":path"};
    std::string* values[] = {&method, &scheme, &authority, &target};
    nghttp2_nv fields[4];
    for (int i = 0; i < 4; ++i) {
      fields[i] = {reinterpret_cast<std::uint8_t*>(keys[i].data()), reinterpret_cast<std::uint8_t*>(values[i]->data()),
                   keys[i].size(), values[i]->size(), NGHTTP2_NV_FLAG_NONE};
    }
    nghttp2_data_provider provider{};
    // source.ptr is not const in nghttp2's type; the callback below only reads through it.
    provider.source.ptr = const_cast<std::string*>(&kind.body);
    provider.read_callback = [](nghttp2_session*, std::int32_t, std::uint8_t* out, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source* source, void*) -> ssize_t {
      const auto* body = static_cast<const std::string*>(source->ptr);
      // Bodies here are small: they go in one piece.
      const std::size_t n = std::min(length, body->size());
      std::memcpy(out, body->data(), n);
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    };
    const std::int32_t stream =
        nghttp2_submit_request(session_, nullptr, fields, 4, kind.body.empty() ? nullptr : &provider, nullptr);
    // Only a positive id names a stream; recording the number lets finish() find the expected
    // reply.
    if (stream > 0) streams_[stream].number = number;
  }

  void finish(std::int32_t stream_id) {
    const auto found = streams_.find(stream_id);
    // A close for a stream submit() never recorded is not scored.
    if (found == streams_.end()) return;
    const Kind& kind = kinds()[found->second.number % kinds().size()];
    const bool right = found->second.status == kind.status && found->second.body == kind.reply;
    ++(right ? tally_.right : tally_.wrong);
    ++finished_;
    streams_.erase(found);
  }

  std::size_t first_;
  std::size_t count_;
  Tally& tally_;
  nghttp2_session* session_ = nullptr;
  std::size_t submitted_ = 0;
  std::size_t finished_ = 0;
  std::map<std::int32_t, Stream> streams_;
};

#ifdef _WIN32
std::size_t open_descriptors() {
  DWORD count = 0;
  // Counts every kind of handle the process holds, not only sockets.
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return count;
}
#else
std::size_t count_entries(const char* directory) {
  std::size_t count = 0;
  if (DIR* dir = opendir(directory)) {
    while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
    closedir(dir);
  }
  return count;
}
// The directory handle opened while listing is itself counted, but equally before and after, so
// comparisons stay exact.
std::size_t open_descriptors() { return count_entries("/proc/self/fd"); }
std::size_t threads() { return count_entries("/proc/self/task"); }
#endif

// By the threads serving connections: one (no strand), as on a single
// processor, and two, where each connection's strand keeps it in order.
class ServerLoad : public ::testing::TestWithParam<unsigned> {};

TEST_P(ServerLoad, LosesNoReplyAndLeaksNothing) {
  const std::size_t connections = setting("TESSARN_LOAD_CONNECTIONS", 500);
  const std::size_t requests = setting("TESSARN_LOAD_REQUESTS", 100000);
  // One connection in five speaks HTTP/2: 100 of the default 500, the lowest-numbered ones.
  const std::size_t http2_connections = connections / 5;
#ifndef _WIN32
  // Both ends of every connection live in this process.
  rlimit files{};
  // Client and server ends both live here: 500 connections need 1064 descriptors. The limit is
  // raised only as far as the hard limit allows.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 2 * connections + 64) {
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 2 * connections + 64);
    setrlimit(RLIMIT_NOFILE, &files);
  }
#endif

  // A runtime thread that starts with the process's first thread (ThreadSanitizer
  // has one) is not the server's: it starts here, before the count.
  std::thread([] {}).join();
  const std::size_t descriptors_before = open_descriptors();
#ifndef _WIN32
  const std::size_t threads_before = threads();
#endif
  FakeCore core;
  Tally tally;
  const auto started = std::chrono::steady_clock::now();
  {
    // The last argument is the number of server threads under test.
    ServerRun run(core, {}, 0, GetParam());
    ASSERT_NE(run.port(), 0);
    // The hint of 2 matches the two threads that run it below.
    asio::io_context clients(2);
    std::vector<std::unique_ptr<Http2LoadClient>> http2;
    std::size_t first = 0;
    for (std::size_t c = 0; c < connections; ++c) {
      // Spreads requests evenly, remainders to the first connections: 7 requests on 3 connections
      // give 3, 2 and 2.
      const std::size_t count = requests / connections + (c < requests % connections ? 1 : 0);
      if (c < http2_connections) {
        http2.push_back(std::make_unique<Http2LoadClient>(first, count, tally));
        // Each HTTP/2 client stays owned by the vector until the scope ends, after clients.run()
        // has returned.
        asio::co_spawn(clients, http2.back()->run(run.port()), asio::detached);
      } else {
        asio::co_spawn(clients, http1_client(run.port(), first, count, tally), asio::detached);
      }
      first += count;
    }
    // The client threads run the connections; all of them end before the checks.
    std::thread helper_thread([&] { clients.run(); });
    // Returns only once every client coroutine has finished, so the server is stopped with no
    // requests outstanding.
    clients.run();
    helper_thread.join();
    run.stop();
    // Empty if the server has not returned within 60 seconds; otherwise holds whether the run
    // succeeded.
    const auto result = run.wait(60s);
    ASSERT_TRUE(result);
    EXPECT_TRUE(*result);
  }
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("%zu requests on %zu connections (%zu HTTP/2) served by %u thread(s) in %.2f s: %.0f requests/s\n",
              requests, connections, http2_connections, GetParam(), seconds, static_cast<double>(requests) / seconds);
  EXPECT_EQ(tally.right.load(), requests);
  EXPECT_EQ(tally.wrong.load(), 0u);
  EXPECT_EQ(tally.lost.load(), 0u);
  EXPECT_EQ(open_descriptors(), descriptors_before);
#ifndef _WIN32
  EXPECT_EQ(threads(), threads_before);
#endif
}

// Names the cases OneThread and 2Threads.
INSTANTIATE_TEST_SUITE_P(Workers, ServerLoad, ::testing::Values(1u, 2u), [](const auto& info) {
  return info.param == 1 ? std::string("OneThread") : std::to_string(info.param) + "Threads";
});

}  // namespace
}  // namespace tessarn::hub::testing
