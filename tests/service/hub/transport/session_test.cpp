// The protocol engines without sockets: bytes in, requests out, replies in,
// bytes out.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>

#include <nghttp2/nghttp2.h>

#include "service/hub/api/replies.hpp"
#include "service/hub/transport/http1.hpp"
#include "service/hub/transport/http2.hpp"

#include "h2_frames.hpp"

namespace tessarn::hub::http {
namespace {

using Step = Http1Session::Step;
using namespace std::chrono_literals;

// Every test reply built with this is a 200 with a text body, so the tests can find each body by
// its own text in the output.
Reply text_reply(std::string body) { return text_response(200, std::move(body)); }

// Both requests arrive in one receive; the session must hand out the first, take its reply, and
// only then parse the second from the bytes it kept.
TEST(Http1Session, AnswersPipelinedRequestsInOrder) {
  Http1Session session;
  session.receive(
      "GET /logs HTTP/1.1\r\nHost: localhost\r\n\r\n"
      "POST /stop?x HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_EQ(session.step(), Step::Request);
  Request first = session.take_request();
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.target, "/logs");
  EXPECT_FALSE(first.content_type);
  // reply returns whether the connection stays open; a plain HTTP/1.1 request with no Connection
  // header keeps it, so true is expected here.
  EXPECT_TRUE(session.reply(text_reply("one"), false));
  ASSERT_EQ(session.step(), Step::Request);
  Request second = session.take_request();
  EXPECT_EQ(second.method, "POST");
  EXPECT_EQ(second.target, "/stop?x");
  EXPECT_EQ(second.content_type, "application/json");
  EXPECT_EQ(second.body, "{}");
  EXPECT_TRUE(session.reply(text_reply("two"), false));
  // With both requests answered and nothing left buffered, the session asks for more bytes and
  // reports itself idle, the state between requests.
  EXPECT_EQ(session.step(), Step::NeedMore);
  EXPECT_TRUE(session.idle());

  // output accumulates every reply not yet cleared, so both heads and bodies are in this one
  // string.
  const std::string& out = session.output();
  const auto one = out.find("\r\n\r\none");
  const auto two = out.find("\r\n\r\ntwo");
  ASSERT_NE(one, std::string::npos);
  ASSERT_NE(two, std::string::npos);
  // "one" must appear before "two": replies leave in the order their requests arrived, even though
  // they are written into one buffer.
  EXPECT_LT(one, two);
  EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(out.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(out.find("Content-Length: 3\r\n"), std::string::npos);
  // The pattern accepts only the fixed HTTP date form, e.g. "Date: Tue, 04 Mar 2025 10:00:00 GMT":
  // weekday, two-digit day, month name, four-digit year, time and the literal GMT.
  EXPECT_TRUE(std::regex_search(out, std::regex(
                                         "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} "
                                         "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) [0-9]{4} "
                                         "[0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n")));
}

// The request ends with the chunked terminator "0\r\n\r\n", so the final "\n" is the only byte
// that can complete it; every earlier prefix must leave the session waiting.
TEST(Http1Session, TakesBytesOneAtATime) {
  const std::string request =
      "POST /start HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
  Http1Session session;
  // A fresh session counts as idle; one byte of a request head is enough to make it not idle.
  EXPECT_TRUE(session.idle());
  // The condition i + 1 < size feeds every byte except the last one, which the step after the loop
  // delivers alone.
  for (std::size_t i = 0; i + 1 < request.size(); ++i) {
    session.receive(request.substr(i, 1));
    ASSERT_EQ(session.step(), Step::NeedMore) << "after byte " << i;
    EXPECT_FALSE(session.idle());
  }
  session.receive(request.substr(request.size() - 1));
  ASSERT_EQ(session.step(), Step::Request);
  // The two chunks, 5 bytes "hello" and 6 bytes " world", are joined into one 11-byte body with
  // the chunk framing removed.
  EXPECT_EQ(session.take_request().body, "hello world");
}

// A client that sends Expect: 100-continue and then waits must get exactly one interim reply, sent
// when the head is complete and no body bytes have come.
TEST(Http1Session, SendsOneInterimContinueBeforeAnAwaitedBody) {
  Http1Session session;
  session.receive("POST /start HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  ASSERT_EQ(session.step(), Step::NeedMore);
  EXPECT_EQ(session.output(), "HTTP/1.1 100 Continue\r\n\r\n");
  // The output is cleared so the later checks can prove that no second 100 Continue is written as
  // the body arrives in pieces.
  session.output().clear();
  EXPECT_TRUE(session.reading_body());
  // Two of the four declared bytes leave the body incomplete; the session keeps waiting and writes
  // nothing.
  session.receive("ab");
  ASSERT_EQ(session.step(), Step::NeedMore);
  EXPECT_EQ(session.output(), "");
  session.receive("cd");
  ASSERT_EQ(session.step(), Step::Request);
  EXPECT_EQ(session.take_request().body, "abcd");

  // A client that sent its body along needs no interim reply.
  Http1Session eager;
  // Here the head and the full 2-byte body arrive together, so the request is complete at once and
  // no interim reply is written.
  eager.receive("POST /start HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n{}");
  ASSERT_EQ(eager.step(), Step::Request);
  EXPECT_EQ(eager.output(), "");
}

// Each case gives the request, whether the server itself wants to close, whether reply should
// report the connection kept, and the Connection header expected on the reply.
TEST(Http1Session, KeepsTheConnectionOnlyWhenTheClientAsks) {
  struct Case {
    const char* request;
    bool server_closing;
    bool keeps;
    const char* connection_header;  // expected on the reply, or "" for none
  };
  // HTTP/1.1 keeps by default and sends no header; HTTP/1.0 closes by default and says "close";
  // HTTP/1.0 with keep-alive echoes "keep-alive"; a closing server overrides a client that would
  // keep.
  const Case cases[] = {
      {"GET /logs HTTP/1.1\r\nHost: localhost\r\n\r\n", false, true, ""},
      {"GET /logs HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n", false, false, "close"},
      {"GET /logs HTTP/1.0\r\n\r\n", false, false, "close"},
      {"GET /logs HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, true, "keep-alive"},
      {"GET /logs HTTP/1.1\r\nHost: localhost\r\n\r\n", true, false, "close"},
  };
  for (const Case& c : cases) {
    Http1Session session;
    session.receive(c.request);
    ASSERT_EQ(session.step(), Step::Request) << c.request;
    session.take_request();
    EXPECT_EQ(session.reply(text_reply("x"), c.server_closing), c.keeps) << c.request;
    const std::string& out = session.output();
    // An empty expected header means the reply must carry no Connection line at all, not merely a
    // different value.
    if (std::string(c.connection_header).empty()) {
      EXPECT_EQ(out.find("Connection:"), std::string::npos) << c.request;
    } else {
      EXPECT_NE(out.find(std::string("Connection: ") + c.connection_header + "\r\n"), std::string::npos) << c.request;
    }
  }
}

// The fields the caller check reads travel to it as they came.
TEST(Http1Session, CarriesTheCallerFieldsToTheCallerCheck) {
  // The defaulted fields let most cases omit Sec-Fetch-Site and keep the target "/logs".
  struct Case {
    std::string request;
    std::optional<std::string> host;
    std::optional<std::string> origin;
    std::optional<std::string> sec_fetch_site = std::nullopt;
    std::string target = "/logs";
  };
  // Header names match in any case while values keep their exact text ("LocalHost" stays as sent);
  // an absolute-form target supplies the host and is cut to its path and query, with an empty path
  // becoming "/".
  const Case cases[] = {
      {"GET /logs HTTP/1.1\r\nHost: localhost:47990\r\nOrigin: app://shell\r\n\r\n", "localhost:47990",
       "app://shell"},
      {"GET /logs HTTP/1.1\r\nhOsT: LocalHost\r\n\r\n", "LocalHost", std::nullopt},
      {"GET /logs HTTP/1.0\r\n\r\n", std::nullopt, std::nullopt},
      // Repeated lines are joined as HTTP joins a repeated field.
      {"GET /logs HTTP/1.1\r\nSec-Fetch-Site: same-origin\r\nsec-fetch-site: none\r\n\r\n", std::nullopt,
       std::nullopt, "same-origin, none"},
      // An absolute-form target names the authority, whatever Host says.
      {"GET http://127.0.0.1:47990/logs?x HTTP/1.1\r\nHost: other\r\n\r\n", "127.0.0.1:47990", std::nullopt,
       std::nullopt, "/logs?x"},
      {"GET HTTP://localhost HTTP/1.1\r\n\r\n", "localhost", std::nullopt, std::nullopt, "/"},
  };
  for (const Case& c : cases) {
    Http1Session session;
    session.receive(c.request);
    ASSERT_EQ(session.step(), Step::Request) << c.request;
    const Request request = session.take_request();
    EXPECT_EQ(request.host, c.host) << c.request;
    EXPECT_EQ(request.origin, c.origin) << c.request;
    EXPECT_EQ(request.sec_fetch_site, c.sec_fetch_site) << c.request;
    EXPECT_EQ(request.target, c.target) << c.request;
  }
}

// A HEAD reply states the length the body would have had but sends none.
TEST(Http1Session, AnswersHeadWithoutABody) {
  Http1Session session;
  session.receive("HEAD /logs HTTP/1.1\r\nHost: localhost\r\n\r\n");
  ASSERT_EQ(session.step(), Step::Request);
  EXPECT_EQ(session.take_request().method, "HEAD");
  session.reply(text_reply("twelve bytes"), false);
  // "twelve bytes" is 12 characters, so Content-Length: 12 shows the length is taken from the
  // reply's body even though that body is not written.
  EXPECT_NE(session.output().find("Content-Length: 12\r\n"), std::string::npos);
  // The output ends at the blank line closing the head, so no body byte follows.
  EXPECT_TRUE(session.output().ends_with("\r\n\r\n"));
}

// A reply header whose text could end its line early (CR, LF or NUL in its
// name or value), or that has no name, is left out; the rest of the head
// and the body stay whole.
TEST(Http1Session, LeavesOutReplyHeadersThatCouldSplitTheHead) {
  using namespace std::string_literals;
  // Each pair fails in a different way: CR LF, a lone LF, a lone CR or NUL in the value, a line
  // break or NUL in the name, or an empty name.
  const std::pair<std::string, std::string> unsafe[] = {
      {"X-Value", "a\r\nX-Injected: 1"},
      {"X-Value", "a\nX-Injected: 1"},
      {"X-Value", "a\rb"},
      {"X-Value", "a\0b"s},
      {"X-Value", "\r\n"},
      {"X-Injected: 1\r\nX-Name", "a"},
      {"X-Na\0me"s, "a"},
      {"", "a"},
  };
  for (const auto& [name, value] : unsafe) {
    // PrintToString escapes the control bytes, so a failure trace stays readable on one line.
    SCOPED_TRACE(::testing::PrintToString(name + ": " + value));
    Http1Session session;
    session.receive("GET /logs HTTP/1.1\r\nHost: localhost\r\n\r\n");
    ASSERT_EQ(session.step(), Step::Request);
    session.take_request();
    Reply reply = text_reply("body");
    reply.headers.emplace_back(name, value);
    // A header with a tab and spaces is added to every case and must survive, so the filter drops
    // only the unsafe header and not every header with unusual whitespace.
    reply.headers.emplace_back("X-Kept", "tab\tand space");
    session.reply(reply, false);
    const std::string& out = session.output();
    EXPECT_EQ(out.find("X-Injected"), std::string::npos);
    EXPECT_EQ(out.find("X-Value"), std::string::npos);
    // The NUL cases must not leak a NUL byte anywhere in the output.
    EXPECT_EQ(out.find(std::string_view("\0", 1)), std::string::npos);
    EXPECT_NE(out.find("\r\nX-Kept: tab\tand space\r\n"), std::string::npos);
    EXPECT_TRUE(out.starts_with("HTTP/1.1 200 OK\r\n"));
    // The first blank line must be the one just before the 4-byte body: output size minus 4 for
    // "body" minus 4 for "\r\n\r\n". An injected line break would put an earlier blank line in the
    // head.
    EXPECT_EQ(out.find("\r\n\r\n"), out.size() - 4 - 4);
    EXPECT_TRUE(out.ends_with("\r\n\r\nbody"));
  }
}

// The HTTP layer's own refusals end the connection: no byte after one is
// read as a request. A caller the routes would refuse (403) is answered from
// the head alone: no 100 Continue, no wait for the body.
TEST(Http1Session, RefusesWhatItCannotReadAndCloses) {
  struct Case {
    std::string request;
    const char* status_line;
  };
  // This well-formed request is sent after each refused one, and also appended to several cases,
  // to show that no byte after a refusal is parsed as a request.
  const std::string next = "GET /logs HTTP/1.1\r\nHost: localhost\r\n\r\n";
  // The head is left open so each refused-caller case can add its own Origin line and the closing
  // blank line.
  const std::string web_start =
      "POST /start HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 100\r\n";
  // Every case must fail on a single receive with the head (or the part of the body over a limit)
  // alone; the status line names the reason the session gives.
  const Case cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /start HTTP/1.1\r\nContent-Type: application/json\r\nContent-Type: text/plain\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
      // Two authorities: HTTP/1.1 asks for a 400, whatever they name.
      {"GET /logs HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /logs HTTP/1.1\r\nHost: localhost\r\nhost: evil.example\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/3.0\r\n\r\n", "HTTP/1.1 505 HTTP Version Not Supported"},
      {"GET / HTTP/1.1\r\nX-Long: " + std::string(MAX_REQUEST_HEAD, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      // A body whose final coding is not chunked has no end to find; its
      // bytes must not become the next request.
      {"POST /stop HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: identity\r\n\r\n" + next,
       "HTTP/1.1 400 Bad Request"},
      {"POST /stop HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n\r\n" + next,
       "HTTP/1.1 400 Bad Request"},
      {"POST /stop HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: xchunked\r\n\r\n" + next,
       "HTTP/1.1 400 Bad Request"},
      {"POST /stop HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + next,
       "HTTP/1.1 400 Bad Request"},
      {"GET ftp://127.0.0.1/logs HTTP/1.1\r\n\r\n" + next, "HTTP/1.1 400 Bad Request"},
      {"GET http://user@127.0.0.1/logs HTTP/1.1\r\n\r\n" + next, "HTTP/1.1 400 Bad Request"},
      // Chunk extensions count against the body, trailers against the head,
      // and a chunk line that never ends cannot grow without bound.
      {"POST /stop HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n1;x=" +
           std::string(MAX_REQUEST_BODY, 'e') + "\r\na\r\n0\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"POST /stop HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n1;x=" +
           std::string(MAX_REQUEST_HEAD + 10, 'e'),
       "HTTP/1.1 413 Payload Too Large"},
      {"POST /stop HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n" +
           std::string(200, 'x').insert(0, "X-T: ") + "\r\n" +
           [] {
             // The trailers are 100 lines of "X-Trailer: " plus 200 bytes plus CRLF, 213 bytes
             // each, 21,300 bytes in all, after one more 207-byte trailer line.
             std::string many;
             for (int i = 0; i < 100; ++i) many += "X-Trailer: " + std::string(200, 't') + "\r\n";
             return many;
           }() + "\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
      // Refused callers: answered at once, and the connection closes.
      {web_start + "Origin: https://evil.example\r\n\r\n", "HTTP/1.1 403 Forbidden"},
      {"POST /start HTTP/1.1\r\nHost: evil.example\r\nExpect: 100-continue\r\nContent-Length: 100\r\n\r\n",
       "HTTP/1.1 403 Forbidden"},
      {"GET http://evil.example:47990/logs HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + next, "HTTP/1.1 403 Forbidden"},
      // Joined Origin lines name no single origin.
      {web_start + "Origin: app://shell\r\nOrigin: app://other\r\n\r\n", "HTTP/1.1 403 Forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 80));
    Http1Session session;
    session.receive(c.request);
    // Failed is reached from these bytes alone; no call to take_request or reply is made before
    // the refusal is written.
    ASSERT_EQ(session.step(), Step::Failed);
    const std::string& out = session.output();
    EXPECT_TRUE(out.starts_with(std::string(c.status_line) + "\r\n")) << out;
    EXPECT_NE(out.find("Connection: close\r\n"), std::string::npos);
    // No refused request gets an interim 100, including the ones that asked for it with Expect.
    EXPECT_EQ(out.find("100 Continue"), std::string::npos);
    // Once failed, the session stays failed: the next well-formed request is not read.
    session.receive(next);
    EXPECT_EQ(session.step(), Step::Failed);
  }
}

TEST(Http1Session, RefusesAnOversizedBodyWith413AndEndsTheConnection) {
  // big is one byte over the cap, so each request below passes the limit by at least that byte.
  const std::string big(MAX_REQUEST_BODY + 1, 'x');
  // The three forms: a declared length with the body sent, a declared length with Expect and no
  // body yet, and chunked, where a chunk sized in hex as 0x10000 (65536 bytes) is followed by a
  // one-byte chunk.
  const std::string requests[] = {
      "POST /start HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big,
      "POST /start HTTP/1.1\r\nHost: localhost\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(big.size()) +
          "\r\n\r\n",
      "POST /start HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" +
          big.substr(0, 0x10000) + "\r\n1\r\nx\r\n0\r\n\r\n",
  };
  for (const std::string& text : requests) {
    Http1Session session;
    session.receive(text);
    ASSERT_EQ(session.step(), Step::Failed) << text.substr(0, 80);
    // The declared length alone decides the second case: the 413 comes before any interim reply,
    // since that body would never be read.
    EXPECT_TRUE(session.output().starts_with("HTTP/1.1 413 ")) << "no interim 100 for a body that will not be read";
    EXPECT_NE(session.output().find("Connection: close\r\n"), std::string::npos);
  }

  // A body of exactly MAX_REQUEST_BODY bytes is the largest accepted, so the cap is inclusive.
  Http1Session exact;
  exact.receive("POST /start HTTP/1.1\r\nHost: localhost\r\nContent-Length: " + std::to_string(MAX_REQUEST_BODY) +
                "\r\n\r\n" + std::string(MAX_REQUEST_BODY, 'y'));
  ASSERT_EQ(exact.step(), Step::Request);
  EXPECT_EQ(exact.take_request().body.size(), MAX_REQUEST_BODY);
}

// An nghttp2 client session wired to an Http2Session through memory.
class Http2Pair {
 public:
  // Each callback receives this pair through the user pointer passed to nghttp2_session_client_new
  // and writes what the client saw into the maps below.
  Http2Pair() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                      const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user) {
          // Received headers are kept per stream by name; a repeated name keeps only its last
          // value.
          static_cast<Http2Pair*>(user)->headers[frame->hd.stream_id][std::string(
              reinterpret_cast<const char*>(name), name_length)] =
              std::string(reinterpret_cast<const char*>(value), value_length);
          return 0;
        });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        callbacks, [](nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data,
                      std::size_t length, void* user) {
          static_cast<Http2Pair*>(user)->bodies[stream].append(reinterpret_cast<const char*>(data), length);
          return 0;
        });
    nghttp2_session_callbacks_set_on_frame_recv_callback(
        callbacks, [](nghttp2_session*, const nghttp2_frame* frame, void* user) {
          // Only GOAWAY frames are recorded, each by the last stream id it names, in the order
          // they arrive.
          if (frame->hd.type == NGHTTP2_GOAWAY) static_cast<Http2Pair*>(user)->goaways.push_back(frame->goaway.last_stream_id);
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(
        callbacks, [](nghttp2_session*, std::int32_t stream, std::uint32_t error, void* user) {
          // The error code is kept per closed stream: zero after a normal end, NGHTTP2_CANCEL
          // after a reset for a stall.
          static_cast<Http2Pair*>(user)->closed[stream] = error;
          return 0;
        });
    nghttp2_session_client_new(&client, callbacks, this);
    // The session keeps its own copy of the callbacks, so the set can be freed here.
    nghttp2_session_callbacks_del(callbacks);
    // An empty SETTINGS frame is queued so the first exchange sends the client preface and
    // settings before any request.
    nghttp2_submit_settings(client, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~Http2Pair() { nghttp2_session_del(client); }

  std::int32_t request(const std::string& method, const std::string& path, const std::string* body = nullptr,
                       std::vector<std::pair<std::string, std::string>> extra = {}) {
    // The pseudo-headers come first, then an optional :authority, then the caller's extra fields
    // in the order given.
    std::vector<std::pair<std::string, std::string>> all = {{":method", method}, {":scheme", "http"}, {":path", path}};
    if (authority) all.emplace_back(":authority", *authority);
    all.insert(all.end(), extra.begin(), extra.end());
    // Each nghttp2_nv points into the strings of `all`, which live until nghttp2_submit_request
    // has copied them.
    std::vector<nghttp2_nv> fields;
    for (auto& [name, value] : all) {
      fields.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                        name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    // The body is read later, during exchange, not at submit time; the caller's string must
    // outlive the exchange that sends it.
    provider.source.ptr = const_cast<std::string*>(body);
    provider.read_callback = [](nghttp2_session*, std::int32_t stream, std::uint8_t* buffer, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source* source, void* user) -> ssize_t {
      auto* text = static_cast<const std::string*>(source->ptr);
      // The offset for the stream starts at zero on first use. For the 17-byte stop body and a
      // 16384-byte frame room, count is 17, the offset reaches 17 and EOF ends the stream in one
      // DATA frame.
      std::size_t& offset = static_cast<Http2Pair*>(user)->sent[stream];
      const std::size_t count = std::min(length, text->size() - offset);
      std::memcpy(buffer, text->data() + offset, count);
      offset += count;
      if (offset == text->size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(count);
    };
    // With no body the provider is left out, so the HEADERS frame itself ends the stream; the
    // result is the new stream id.
    return nghttp2_submit_request(client, nullptr, fields.data(), fields.size(), body ? &provider : nullptr, nullptr);
  }

  // Opens a stream whose body is sent later, a piece at a time, by drip():
  // its HEADERS go without END_STREAM.
  std::int32_t open_stream(const std::string& method, const std::string& path) {
    // The authority is fixed at "a" here and does not follow the pair's `authority` field.
    std::vector<std::pair<std::string, std::string>> all = {
        {":method", method}, {":scheme", "http"}, {":path", path}, {":authority", "a"}};
    std::vector<nghttp2_nv> fields;
    for (auto& [name, value] : all) {
      fields.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                        name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.read_callback = [](nghttp2_session*, std::int32_t stream, std::uint8_t* buffer, std::size_t length,
                                std::uint32_t* flags, nghttp2_data_source*, void* user) -> ssize_t {
      auto& self = *static_cast<Http2Pair*>(user);
      std::string& pending = self.dripping[stream];
      // With no bytes waiting and no end marked, the stream is paused; nghttp2 asks again only
      // after nghttp2_session_resume_data.
      if (pending.empty() && !self.drip_ended.contains(stream)) return NGHTTP2_ERR_DEFERRED;
      const std::size_t count = std::min(length, pending.size());
      std::memcpy(buffer, pending.data(), count);
      pending.erase(0, count);
      // END_STREAM is set only when the end has been marked and every dripped byte has been handed
      // over.
      if (pending.empty() && self.drip_ended.contains(stream)) *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(count);
    };
    return nghttp2_submit_request(client, nullptr, fields.data(), fields.size(), &provider, nullptr);
  }
  // Queues bytes for a stream opened by open_stream, marks its end if asked, wakes the paused
  // stream and runs the exchange so the bytes reach the server at once.
  void drip(std::int32_t stream, const std::string& bytes, bool end = false) {
    dripping[stream] += bytes;
    if (end) drip_ended.insert(stream);
    nghttp2_session_resume_data(client, stream);
    exchange();
  }

  // Moves bytes both ways until neither side has anything to say.
  void exchange() {
    // The exchange is capped at 100 rounds so two sessions that never fall silent fail the test
    // instead of hanging it.
    for (int round = 0; round < 100; ++round) {
      std::string to_server;
      // Drains everything the client has queued; a negative size is an nghttp2 error and fails the
      // test.
      for (;;) {
        const std::uint8_t* data = nullptr;
        const auto size = nghttp2_session_mem_send(client, &data);
        ASSERT_GE(size, 0);
        if (size == 0) break;
        to_server.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(size));
      }
      std::string to_client;
      // A refusal from the server is remembered: server_ok stays false once receive has failed,
      // while the exchange goes on so the client can read what the server says.
      if (!to_server.empty()) server_ok = server.receive(to_server) && server_ok;
      // produce writes up to 1 MiB (1 << 20 bytes) of the server's pending frames into to_client.
      ASSERT_TRUE(server.produce(to_client, 1 << 20));
      // The exchange ends when neither side wrote anything in a round.
      if (to_server.empty() && to_client.empty()) return;
      if (!to_client.empty()) {
        // The client must consume every byte the server produced; a shorter count means it
        // rejected the server's frames.
        ASSERT_EQ(nghttp2_session_mem_recv(client, reinterpret_cast<const std::uint8_t*>(to_client.data()),
                                           to_client.size()),
                  static_cast<ssize_t>(to_client.size()));
      }
    }
    FAIL() << "the sessions kept talking";
  }

  // The server's clock, moved by the test.
  detail::TimePoint now = detail::TimePoint{} + std::chrono::hours(1);
  // The clock lambda captures this and reads `now` on each call, so moving `now` moves the
  // server's time. `now` is declared first, so it is set before the server is built.
  Http2Session server{[this] { return now; }};
  nghttp2_session* client = nullptr;
  // Setting this to nullopt before request leaves :authority out, as the caller-check cases need.
  std::optional<std::string> authority = "a";  // on the requests made from now on
  bool server_ok = true;
  std::map<std::int32_t, std::map<std::string, std::string>> headers;
  std::map<std::int32_t, std::string> bodies;
  std::map<std::int32_t, std::uint32_t> closed;
  std::map<std::int32_t, std::size_t> sent;
  std::map<std::int32_t, std::string> dripping;
  std::set<std::int32_t> drip_ended;
  std::vector<std::int32_t> goaways;
};

TEST(Http2Session, CarriesRequestsAndRepliesOnSeveralStreams) {
  Http2Pair pair;
  const std::string body = R"({"sessionId":"x"})";
  const auto logs = pair.request("GET", "/logs");
  const auto stop = pair.request("POST", "/stop?q", &body, {{"content-type", "application/json"}});
  pair.exchange();
  // Requests are handed out as pairs of stream id and request, in the order the streams were
  // opened.
  auto requests = pair.server.take_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].first, logs);
  EXPECT_EQ(requests[0].second.method, "GET");
  EXPECT_EQ(requests[0].second.target, "/logs");
  EXPECT_FALSE(requests[0].second.content_type);
  EXPECT_EQ(requests[1].first, stop);
  EXPECT_EQ(requests[1].second.target, "/stop?q");
  EXPECT_EQ(requests[1].second.content_type, "application/json");
  EXPECT_EQ(requests[1].second.body, body);
  // Both streams stay open until each gets a reply.
  EXPECT_EQ(pair.server.open_streams(), 2u);

  // Answered out of order, as blocking work finishes.
  pair.server.reply(stop, with_protocol_header(text_response(409, "second")));
  pair.server.reply(logs, logs_response("first"));
  pair.exchange();
  EXPECT_EQ(pair.headers[logs][":status"], "200");
  EXPECT_EQ(pair.headers[logs]["cache-control"], "no-store");
  EXPECT_EQ(pair.headers[logs]["content-length"], "5");
  EXPECT_FALSE(pair.headers[logs]["date"].empty());
  EXPECT_EQ(pair.bodies[logs], "first");
  EXPECT_EQ(pair.headers[stop][":status"], "409");
  // with_protocol_header adds the helper protocol header; the test expects its value "6".
  EXPECT_EQ(pair.headers[stop]["x-tessarn-helper-protocol"], "6");
  EXPECT_EQ(pair.bodies[stop], "second");
  // Once both replies are sent, no stream is open.
  EXPECT_EQ(pair.server.open_streams(), 0u);
  // A reply for a stream that has gone is dropped.
  pair.server.reply(logs, text_response(200, "late"));
  pair.exchange();
  EXPECT_EQ(pair.bodies[logs], "first");
}

TEST(Http2Session, RefusesAnOversizedBodyWith413OnThatStreamOnly) {
  Http2Pair pair;
  // The body is 100 bytes over the cap, so the server must refuse it part way through.
  const std::string body(MAX_REQUEST_BODY + 100, 'x');
  const auto refused = pair.request("POST", "/start", &body);
  const auto logs = pair.request("GET", "/logs");
  // Flow control lets the client send 64 KiB before the server's window
  // updates; the stream is refused as soon as the cap is passed.
  pair.exchange();
  auto requests = pair.server.take_requests();
  // The refused stream is never handed out; only the GET on the second stream reaches
  // take_requests.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].first, logs);
  pair.server.reply(logs, logs_response("logs"));
  pair.exchange();
  EXPECT_EQ(pair.headers[refused][":status"], "413");
  EXPECT_EQ(pair.bodies[refused], "request body too large");
  EXPECT_TRUE(pair.closed.count(refused));
  EXPECT_EQ(pair.headers[logs][":status"], "200");
  EXPECT_EQ(pair.bodies[logs], "logs");
}

TEST(Http2Session, AnswersAStreamWithTooLargeAHeaderListWith431) {
  Http2Pair pair;
  // The one header value alone is MAX_REQUEST_HEAD bytes, so this header list is over the limit
  // whatever else it holds.
  const auto big = pair.request("GET", "/logs", nullptr, {{"x-big", std::string(MAX_REQUEST_HEAD, 'a')}});
  const auto small = pair.request("GET", "/logs");
  pair.exchange();
  auto requests = pair.server.take_requests();
  // The stream with the large header list gets its 431 and is closed by the server alone; the
  // small request on the next stream is still handed out.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].first, small);
  EXPECT_EQ(pair.headers[big][":status"], "431");
  EXPECT_EQ(pair.bodies[big], "request head too large");
  EXPECT_TRUE(pair.closed.count(big));
}

TEST(Http2Session, ShutsDownInTwoStepsAndFinishesOpenStreams) {
  Http2Pair pair;
  const auto open = pair.request("GET", "/ping?coreSha256=a");
  pair.exchange();
  ASSERT_EQ(pair.server.take_requests().size(), 1u);

  // The shutdown starts while one stream is still open and unanswered.
  pair.server.begin_shutdown();
  pair.exchange();
  // The notice (last stream 2^31-1), then, after the PING round trip, the
  // final GOAWAY naming the last stream taken.
  ASSERT_EQ(pair.goaways.size(), 2u);
  // (1u << 31) - 1 is 2147483647, the largest stream id, so the first GOAWAY refuses nothing yet.
  EXPECT_EQ(pair.goaways[0], (1u << 31) - 1);
  EXPECT_EQ(pair.goaways[1], open);
  // The connection is not finished while the stream it took is still waiting for its reply.
  EXPECT_FALSE(pair.server.finished());

  pair.server.reply(open, text_response(200, "done"));
  pair.exchange();
  EXPECT_EQ(pair.bodies[open], "done");
  // Once the last taken stream is answered and sent, nothing is left and the session reports
  // finished.
  EXPECT_TRUE(pair.server.finished());
}

// Every stream that waits on the client has a deadline: the head, the pace
// of its body, the taking of its reply. One that passes is reset (CANCEL);
// a stream the server works on has none.
TEST(Http2Session, EndsStreamsThatStallWithoutAStop) {
  using detail::NO_DEADLINE;
  // A step moves the clock, lets the server expire what is due and exchanges frames, then drips
  // bytes if the stream is still open.
  struct Step {
    std::chrono::milliseconds advance;
    std::size_t bytes = 0;  // dripped after the advance
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool reset;  // at the end
  } cases[] = {
      {"a head and then nothing", {{4900ms}}, false},
      {"a head and then nothing, past the body's grace", {{5100ms}}, true},
      {"a byte every 4 s", {{4s, 1}, {4s, 1}}, true},
      {"2 KiB a second for 20 s", std::vector<Step>(20, Step{1s, 2048}), false},
      {"a fast start, then a pause of 19 s", {{0ms, 60000}, {19s}}, false},
      {"a fast start, then a pause of 21 s", {{0ms, 60000}, {21s}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Http2Pair pair;
    const auto stream = pair.open_stream("POST", "/stop");
    pair.exchange();
    EXPECT_EQ(pair.server.state(), detail::ConnectionState::ReceivingBody);
    for (const auto& step : c.steps) {
      pair.now += step.advance;
      // expire only marks streams for reset; the exchange after it carries the RST_STREAM to the
      // client.
      pair.server.expire(pair.now, {});
      pair.exchange();
      // No bytes are dripped onto a stream already reset, since the client could no longer send
      // them.
      if (step.bytes != 0 && !pair.closed.contains(stream)) pair.drip(stream, std::string(step.bytes, 'x'));
    }
    EXPECT_EQ(pair.closed.contains(stream), c.reset);
    if (c.reset) {
      EXPECT_EQ(pair.closed[stream], static_cast<std::uint32_t>(NGHTTP2_CANCEL));
      EXPECT_TRUE(pair.server.take_requests().empty());
      EXPECT_EQ(pair.server.state(), detail::ConnectionState::Idle);
      // After the reset no stream waits on anything, so the server has no deadline left.
      EXPECT_EQ(pair.server.next_deadline({}), NO_DEADLINE);
    } else {
      // A stream still receiving its body keeps a finite deadline.
      EXPECT_LT(pair.server.next_deadline({}), NO_DEADLINE);
    }
  }
}

TEST(Http2Session, AStreamTheServerWorksOnHasNoDeadlineAndAReplyNotTakenHasOne) {
  Http2Pair pair;
  const auto stream = pair.open_stream("POST", "/stop");
  pair.exchange();
  // The body "{}" is sent with its end, so the request is complete and handed out.
  pair.drip(stream, "{}", true);
  ASSERT_EQ(pair.server.take_requests().size(), 1u);
  EXPECT_EQ(pair.server.state(), detail::ConnectionState::Dispatched);
  // While the request is being worked on no deadline runs, and even an hour later nothing expires.
  EXPECT_EQ(pair.server.next_deadline({}), detail::NO_DEADLINE);
  pair.now += std::chrono::hours(1);
  EXPECT_EQ(pair.server.expire(pair.now, {}), 0u);

  // A reply larger than the client's window, and a client that never reads
  // what has been sent, so it never opens the window again.
  pair.server.reply(stream, text_reply(std::string(200000, 'r')));
  std::string unread;
  // The produced frames go into `unread` and never reach the client, which therefore sends no
  // WINDOW_UPDATE and the rest of the reply stalls.
  ASSERT_TRUE(pair.server.produce(unread, 1 << 20));
  EXPECT_EQ(pair.server.state(), detail::ConnectionState::Replying);
  // One second before TRANSFER_TIMEOUT nothing expires; two seconds later, one second past it, the
  // stalled stream is the one stream expired.
  pair.now += detail::TRANSFER_TIMEOUT - 1s;
  EXPECT_EQ(pair.server.expire(pair.now, {}), 0u);
  pair.now += 2s;
  EXPECT_EQ(pair.server.expire(pair.now, {}), 1u);
  unread.clear();
  ASSERT_TRUE(pair.server.produce(unread, 1 << 20));
  // The frames the server produced after the expiry are parsed; the last must be a RST_STREAM for
  // the stalled stream.
  const auto frames = tessarn::hub::testing::h2::take_frames(unread);
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().type, tessarn::hub::testing::h2::RST_STREAM);
  EXPECT_EQ(frames.back().stream, static_cast<std::uint32_t>(stream));
}

// A stop cuts the waits on the client to what is left of its grace.
TEST(Http2Session, AStopCutsTheWaitOfAStreamStillArriving) {
  Http2Pair pair;
  const auto stream = pair.open_stream("POST", "/stop");
  pair.exchange();
  detail::StopBound stop;
  pair.now += 1s;
  // The stop begins one second after the stream opened; from then on the stream's deadline is the
  // stop time plus STOP_GRACE.
  stop.begin(pair.now);
  EXPECT_EQ(pair.server.next_deadline(stop), pair.now + detail::STOP_GRACE);
  // Still allowed to finish within the grace.
  pair.now += detail::STOP_GRACE - 100ms;
  // 100 ms before the grace ends nothing expires; 100 ms after it, the one stream still arriving
  // is expired.
  EXPECT_EQ(pair.server.expire(pair.now, stop), 0u);
  pair.now += 200ms;
  EXPECT_EQ(pair.server.expire(pair.now, stop), 1u);
  pair.exchange();
  EXPECT_EQ(pair.closed[stream], static_cast<std::uint32_t>(NGHTTP2_CANCEL));
}

TEST(Http2Session, CarriesTheAuthorityAndOriginToTheCallerCheck) {
  struct Case {
    const char* name;
    std::optional<std::string> authority;
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::string> host;  // as handed out; nothing handed out when `refused`
    std::optional<std::string> origin;
    bool refused = false;
    std::optional<std::string> sec_fetch_site = std::nullopt;
  };
  // Host and :authority naming the same value pass as one; repeated origin or sec-fetch-site
  // fields are joined with ", "; differing authorities, two hosts or none at all refuse the
  // stream.
  const Case cases[] = {
      {"authority", "localhost:47990", {{"origin", "app://shell"}}, "localhost:47990", "app://shell"},
      {"host instead of authority", std::nullopt, {{"host", "127.0.0.1"}}, "127.0.0.1", std::nullopt},
      {"both the same", "127.0.0.1", {{"host", "127.0.0.1"}}, "127.0.0.1", std::nullopt},
      {"origins joined", "127.0.0.1", {{"origin", "app://shell"}, {"origin", "https://evil.example"}}, "127.0.0.1",
       "app://shell, https://evil.example"},
      {"fetch sites joined", "127.0.0.1", {{"sec-fetch-site", "none"}, {"sec-fetch-site", "cross-site"}},
       "127.0.0.1", std::nullopt, false, "none, cross-site"},
      // Which authority would the caller check weigh? Neither.
      {"host differs from authority", "127.0.0.1", {{"host", "evil.example"}}, std::nullopt, std::nullopt, true},
      {"two hosts", std::nullopt, {{"host", "127.0.0.1"}, {"host", "evil.example"}}, std::nullopt, std::nullopt,
       true},
      // HTTP/2 requires one of the two; nghttp2 resets a request without.
      {"no authority at all", std::nullopt, {}, std::nullopt, std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Http2Pair pair;
    pair.authority = c.authority;
    const auto stream = pair.request("GET", "/logs", nullptr, c.fields);
    pair.exchange();
    auto requests = pair.server.take_requests();
    if (c.refused) {
      EXPECT_TRUE(requests.empty());
      EXPECT_TRUE(pair.closed.count(stream));
      // A refused stream may be reset with no reply or answered first; when a status came, it must
      // be 400.
      if (pair.headers[stream].count(":status")) {
        EXPECT_EQ(pair.headers[stream][":status"], "400");
      }
      continue;
    }
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].second.host, c.host);
    EXPECT_EQ(requests[0].second.origin, c.origin);
    EXPECT_EQ(requests[0].second.sec_fetch_site, c.sec_fetch_site);
  }
}

// A new stream must have a higher identifier than every stream the client
// opened before; anything else ends the connection with PROTOCOL_ERROR.
// nghttp2 alone would drop such a HEADERS frame without a word.
TEST(Http2Session, EndsTheConnectionOnAStreamOpenedOutOfOrder) {
  namespace h2 = tessarn::hub::testing::h2;
  // Stream 1 opened without its end, for a trailer to close it later.
  const std::string open_one = h2::frame(h2::HEADERS, h2::END_HEADERS, 1, h2::request_block("POST", "/stop", "a"));
  const std::string trailer_one =
      h2::frame(h2::HEADERS, h2::END_STREAM | h2::END_HEADERS, 1, std::string("\0\x03x-t\x01" "1", 7));
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::vector<std::int32_t> handed_out;
    std::optional<std::uint32_t> goaway_last_stream;  // PROTOCOL_ERROR naming this stream; none: no GOAWAY
  };
  // Each case lists the byte pieces sent, the stream ids the session hands out, and the last
  // stream id its PROTOCOL_ERROR GOAWAY must name, if any.
  const Case cases[] = {
      {"rising, with a gap", {h2::get(1, "/logs") + h2::get(5, "/logs")}, {1, 5}, std::nullopt},
      {"into the gap", {h2::get(1, "/logs") + h2::get(5, "/logs"), h2::get(3, "/logs")}, {1, 5}, 5},
      {"below the first", {h2::get(5, "/logs"), h2::get(3, "/logs")}, {5}, 5},
      {"stream 1 below the first", {h2::get(3, "/logs"), h2::get(1, "/logs")}, {3}, 3},
      {"stream 1 below a second gap", {h2::get(3, "/logs") + h2::get(7, "/logs"), h2::get(1, "/logs")}, {3, 7}, 7},
      {"in one piece, nothing after it taken",
       {h2::get(1, "/logs") + h2::get(5, "/logs") + h2::get(3, "/logs") + h2::get(7, "/logs")},
       {1, 5},
       5},
      {"a trailer on a stream still open is no new stream", {open_one, h2::get(3, "/logs"), trailer_one}, {3, 1},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Http2Session session;
    // client_start supplies the client preface and settings, so each case begins on an open
    // connection.
    ASSERT_TRUE(session.receive(h2::client_start()));
    std::vector<std::int32_t> handed_out;
    bool usable = true;
    for (const std::string& piece : c.pieces) {
      // Pieces stop at the first refusal, but requests taken before it are still collected.
      usable = session.receive(piece);
      for (const auto& [stream, request] : session.take_requests()) handed_out.push_back(stream);
      if (!usable) break;
    }
    // Streams accepted before the out-of-order one keep their place; with all four in one piece,
    // streams 1 and 5 are handed out and 3 and 7 are not.
    EXPECT_EQ(handed_out, c.handed_out);
    std::string out;
    ASSERT_TRUE(session.produce(out, 1 << 20));
    std::vector<h2::Frame> goaways;
    for (h2::Frame& frame : h2::take_frames(out)) {
      if (frame.type == h2::GOAWAY) goaways.push_back(std::move(frame));
    }
    if (!c.goaway_last_stream) {
      EXPECT_TRUE(usable);
      EXPECT_TRUE(goaways.empty());
      continue;
    }
    EXPECT_FALSE(usable);
    ASSERT_EQ(goaways.size(), 1u);
    // The GOAWAY payload holds the last stream id in its first four bytes and the error code in
    // the next four.
    EXPECT_EQ(h2::read_u32(goaways[0].payload), *c.goaway_last_stream);
    EXPECT_EQ(h2::read_u32(std::string_view(goaways[0].payload).substr(4)), h2::GOAWAY_PROTOCOL_ERROR);
    // Said and done: the connection may close, and takes nothing more.
    EXPECT_TRUE(session.finished());
    // After the GOAWAY the session refuses any further bytes and hands out no request from them.
    EXPECT_FALSE(session.receive(h2::get(9, "/logs")));
    EXPECT_TRUE(session.take_requests().empty());
  }
}

TEST(Http2Session, RefusesABadPreface) {
  Http2Session session;
  // The bytes match the HTTP/2 client preface except that its "SM" is replaced by "XX", so receive
  // refuses them.
  EXPECT_FALSE(session.receive("PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n"));
  // After a bad preface the session wants no more input.
  EXPECT_FALSE(session.want_read());
}

}  // namespace
}  // namespace tessarn::hub::http
