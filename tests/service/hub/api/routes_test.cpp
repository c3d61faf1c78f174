/*
 * Tests for request routing against a FakeCore that counts calls, records the parameters it
 * received and returns canned results. route_request turns a Request into either a finished Reply
 * or a BlockingOperation whose run callback calls the Core later. handle_request_inline returns
 * the final Reply for a request and applies the Host, Origin and Sec-Fetch-Site checks against a
 * served port. expect_reply compares status, Content-Type, body and the protocol header, which the
 * tables expect only on replies made by the ping route. A fresh FakeCore per case lets each case
 * check that refusals never reached the Core.
 */
#include "service/hub/api/routes.hpp"

#include <gtest/gtest.h>

#include "fake_core.hpp"
#include "service/hub/core/helper_log.hpp"

namespace tessarn::hub {
namespace {

using testing::FakeCore;

// Content-Type values are compared as whole strings, so the charset parameter and its spacing must
// match exactly.
constexpr std::string_view JSON = "application/json";
constexpr std::string_view TEXT = "text/plain; charset=utf-8";
// The 32-character session id carried by START_BODY and returned by the fake's canned replies.
constexpr std::string_view SESSION = "0123456789abcdef0123456789abcdef";
const std::string START_BODY = R"({"address":"\\\\.\\pipe\\TessarnCore_0123456789abcdef0123456789abcdef",)"
                               R"("sessionId":"0123456789abcdef0123456789abcdef"})";

Request request(std::string method, std::string target, std::optional<std::string> content_type = std::nullopt,
                std::string body = {}) {
  // Host, Origin and Sec-Fetch-Site keep Request's default-constructed values. Tests that need
  // caller headers set them afterwards.
  Request made;
  made.method = std::move(method);
  made.target = std::move(target);
  made.content_type = std::move(content_type);
  made.body = std::move(body);
  return made;
}

std::string describe(const Request& r) {
  // "(none)" marks an absent Content-Type, so a trace can tell it apart from an empty one, which
  // routing treats differently.
  return r.method + " " + r.target + " [" + r.content_type.value_or("(none)") + "] " + r.body;
}

// Status, Content-Type, body, and whether the protocol header is there with "6".
void expect_reply(const Reply& reply, std::uint16_t status, std::string_view content_type, std::string_view body,
                  bool protocol_header) {
  EXPECT_EQ(reply.status, status);
  // header returns nullptr when the reply lacks the header. This ASSERT returns only from this
  // helper, so the calling test goes on to its next check.
  const std::string* type = reply.header("Content-Type");
  ASSERT_NE(type, nullptr);
  EXPECT_EQ(*type, content_type);
  EXPECT_EQ(reply.body, body);
  const std::string* protocol = reply.header(HELPER_PROTOCOL_HEADER);
  // A ping reply must carry the header, and every other reply must not carry it at all.
  if (protocol_header) {
    ASSERT_NE(protocol, nullptr);
    EXPECT_EQ(*protocol, "6");
  } else {
    EXPECT_EQ(protocol, nullptr);
  }
}

// A request that route_request must answer by itself, with the expected status and error body, and
// whether the protocol header must be present.
struct Refused {
  Request request;
  std::uint16_t status;
  std::string_view body;
  bool protocol_header;
};

// Error bodies are compared byte for byte, so member order and spacing are part of the expected
// reply.
constexpr std::string_view NOT_FOUND = R"({"code":"notFound","message":"Helper endpoint not found"})";
constexpr std::string_view WRONG_METHOD =
    R"({"code":"invalidRequest","message":"Helper endpoint does not accept this method"})";
constexpr std::string_view BAD_QUERY = R"({"code":"invalidRequest","message":"invalid ping query"})";
constexpr std::string_view BAD_BODY = R"({"code":"invalidRequest","message":"invalid JSON request body"})";
constexpr std::string_view UNHANDLED = R"({"code":"internalError","message":"unhandled Helper request rejection"})";

TEST(RoutesTest, Refusals) {
  // The groups follow the order of the checks. Path matching comes first, before the method is
  // looked at; it is exact, case-sensitive, not percent-decoded and allows one trailing slash, and
  // a miss gives 404. The method is checked next, case-sensitively, so HEAD and lowercase get are
  // refused with 405 before any query or body is read. After that come the ping query (400 with
  // the protocol header), the body (400), and the media type. An absent Content-Type is accepted
  // but an empty or different one gives 500, even when the body itself is not JSON.
  const Refused cases[] = {
      // no route
      {request("GET", "/"), 404, NOT_FOUND, false},
      {request("GET", ""), 404, NOT_FOUND, false},
      {request("GET", "*"), 404, NOT_FOUND, false},
      {request("GET", "ping?coreSha256=a"), 404, NOT_FOUND, false},
      {request("GET", "http://127.0.0.1:47990/logs"), 404, NOT_FOUND, false},
      {request("GET", "/status"), 404, NOT_FOUND, false},
      {request("GET", "/ping/extra?coreSha256=a"), 404, NOT_FOUND, false},
      {request("GET", "/ping//?coreSha256=a"), 404, NOT_FOUND, false},
      {request("GET", "//ping?coreSha256=a"), 404, NOT_FOUND, false},
      {request("GET", "/PING?coreSha256=a"), 404, NOT_FOUND, false},
      {request("GET", "/%70ing?coreSha256=a"), 404, NOT_FOUND, false},
      {request("GET", "/pingx?coreSha256=a"), 404, NOT_FOUND, false},
      {request("GET", "/logs/x"), 404, NOT_FOUND, false},
      {request("DELETE", "/nothing"), 404, NOT_FOUND, false},
      {request("POST", "/start/x", "text/plain", "garbage"), 404, NOT_FOUND, false},
      // wrong method, before any input is read
      {request("POST", "/ping?x"), 405, WRONG_METHOD, false},
      {request("HEAD", "/ping?coreSha256=a"), 405, WRONG_METHOD, false},
      {request("get", "/ping?coreSha256=a"), 405, WRONG_METHOD, false},
      {request("HEAD", "/logs"), 405, WRONG_METHOD, false},
      {request("POST", "/logs"), 405, WRONG_METHOD, false},
      {request("GET", "/start"), 405, WRONG_METHOD, false},
      {request("OPTIONS", "/start", "text/plain", "garbage"), 405, WRONG_METHOD, false},
      {request("PUT", "/stop/", std::nullopt, R"({"sessionId":"s"})"), 405, WRONG_METHOD, false},
      {request("GET", "/stop"), 405, WRONG_METHOD, false},
      // malformed ping query
      {request("GET", "/ping"), 400, BAD_QUERY, true},
      {request("GET", "/ping/"), 400, BAD_QUERY, true},
      {request("GET", "/ping?"), 400, BAD_QUERY, true},
      {request("GET", "/ping?&&"), 400, BAD_QUERY, true},
      {request("GET", "/ping?coreSha256=a&coreSha256=a"), 400, BAD_QUERY, true},
      {request("GET", "/ping?coreSha256=a&x"), 400, BAD_QUERY, true},
      {request("GET", "/ping?coresha256=a"), 400, BAD_QUERY, true},
      // malformed body
      {request("POST", "/start", std::nullopt, ""), 400, BAD_BODY, false},
      {request("POST", "/start", std::nullopt, R"({"Address":"a","sessionId":"s"})"), 400, BAD_BODY, false},
      {request("POST", "/start", std::nullopt, R"({"address":"a","sessionId":7})"), 400, BAD_BODY, false},
      {request("POST", "/start", std::nullopt, R"({"address":"a","sessionId":"s"}{"address":"a","sessionId":"s"})"),
       400, BAD_BODY, false},
      {request("POST", "/start", std::nullopt, R"({"address":"a","sessionId":"s","x":"y"})"), 400, BAD_BODY, false},
      {request("POST", "/start", std::nullopt, R"({"address":"a","sessionId":"s","address":"a"})"), 400, BAD_BODY,
       false},
      {request("POST", "/start", "application/json", R"(["s","a","x"])"), 400, BAD_BODY, false},
      {request("POST", "/stop", std::nullopt, R"({"sessionId":null})"), 400, BAD_BODY, false},
      {request("POST", "/stop", std::nullopt, R"(["a","s"])"), 400, BAD_BODY, false},
      {request("POST", "/stop?sessionId=s", std::nullopt, ""), 400, BAD_BODY, false},
      // unsupported media type, even with a valid body
      {request("POST", "/start", "text/plain", START_BODY), 500, UNHANDLED, false},
      {request("POST", "/start", "", START_BODY), 500, UNHANDLED, false},
      {request("POST", "/start", "application/json, text/plain", START_BODY), 500, UNHANDLED, false},
      {request("POST", "/start", "application/jsonx", START_BODY), 500, UNHANDLED, false},
      {request("POST", "/stop", "text/plain", "not JSON either"), 500, UNHANDLED, false},
  };
  for (const Refused& c : cases) {
    SCOPED_TRACE(describe(c.request));
    FakeCore core;
    // Refusals are answered at once, never handed to a worker.
    RouteDecision decision = route_request(c.request, core);
    // A BlockingOperation here would mean a refusal was sent to a worker.
    ASSERT_TRUE(std::holds_alternative<Reply>(decision));
    expect_reply(std::get<Reply>(decision), c.status, JSON, c.body, c.protocol_header);
    EXPECT_EQ(core.calls, 0);
  }
}

// Host refusals are answered before the Origin is read, as the last two host cases show.
constexpr std::string_view HOST_REFUSED =
    R"({"code":"hostNotAllowed","message":"Helper answers only requests addressed to the local machine"})";
constexpr std::string_view ORIGIN_REFUSED =
    R"({"code":"originNotAllowed","message":"Helper does not answer requests from web pages"})";

// An absent header.
constexpr std::nullopt_t NONE = std::nullopt;

// Caller headers for one case. nullopt means the header is absent, which differs from an empty
// value: an empty Host is refused, while an empty Sec-Fetch-Site is allowed.
struct CallerCase {
  std::optional<std::string> host;
  std::optional<std::string> origin;
  std::optional<std::string> sec_fetch_site;
  std::string_view refusal;  // empty: the request reaches the routes
};

std::string describe(const CallerCase& c) {
  return "Host " + c.host.value_or("(none)") + ", Origin " + c.origin.value_or("(none)") + ", Sec-Fetch-Site " +
         c.sec_fetch_site.value_or("(none)");
}

// Sends a request to every route, and to a path that names none, under the
// given Host, Origin and Sec-Fetch-Site. The start has no Content-Type
// (what a page's fetch with an untyped body sends). A refused caller gets
// the refusal everywhere and reaches no route and no Core operation, so
// not even a ping that fails leaves its line in the log.
void expect_caller(const CallerCase& c, std::uint16_t port = 47990) {
  SCOPED_TRACE(describe(c));
  FakeCore core;
  Request ping = request("GET", "/ping?coreSha256=abc");
  Request start = request("POST", "/start", std::nullopt, START_BODY);
  Request stop = request("POST", "/stop", std::nullopt, R"({"sessionId":"0123456789abcdef0123456789abcdef"})");
  Request logs = request("GET", "/logs");
  Request nothing = request("GET", "/nothing");
  // All five requests carry the same caller headers, so a refusal must not depend on the route.
  for (Request* r : {&ping, &start, &stop, &logs, &nothing}) {
    r->host = c.host;
    r->origin = c.origin;
    r->sec_fetch_site = c.sec_fetch_site;
  }
  const Reply ping_reply = handle_request_inline(ping, core, port);
  const Reply start_reply = handle_request_inline(start, core, port);
  const Reply stop_reply = handle_request_inline(stop, core, port);
  const Reply logs_reply = handle_request_inline(logs, core, port);
  const Reply nothing_reply = handle_request_inline(nothing, core, port);
  // A non-empty refusal text means every request must get that exact 403 body.
  if (!c.refusal.empty()) {
    // No route, so no protocol header even on the ping path.
    for (const Reply* reply : {&ping_reply, &start_reply, &stop_reply, &logs_reply, &nothing_reply}) {
      expect_reply(*reply, 403, JSON, c.refusal, false);
    }
    EXPECT_EQ(core.calls, 0);
    return;
  }
  // Accepted callers get the fake's canned results, and the unmatched path still gets its 404.
  expect_reply(ping_reply, 200, TEXT, "C:\\Helper\\TessarnHelper.exe", true);
  expect_reply(start_reply, 200, JSON, R"({"sessionId":"0123456789abcdef0123456789abcdef","pid":4242})", false);
  expect_reply(stop_reply, 200, JSON, R"({"sessionId":"0123456789abcdef0123456789abcdef","stopped":true})", false);
  expect_reply(logs_reply, 200, TEXT, "first line\n\nlast line", false);
  expect_reply(nothing_reply, 404, JSON, NOT_FOUND, false);
  // Each matched route makes one fake call, logs included, and the unmatched path makes none, so
  // five requests give four calls.
  EXPECT_EQ(core.calls, 4);
}

TEST(RoutesTest, AnswersOnlyRequestsAddressedToTheLocalMachine) {
  const CallerCase cases[] = {
      // A native client may name no authority at all (HTTP/1.0).
      {NONE, NONE, NONE, ""},
      {"127.0.0.1", NONE, NONE, ""},
      {"127.0.0.1:47990", NONE, NONE, ""},
      {"localhost", NONE, NONE, ""},
      {"LocalHost:47990", NONE, NONE, ""},
      {"[::1]", NONE, NONE, ""},
      {"[::1]:47990", NONE, NONE, ""},
      // Names under .localhost reach only the loopback, whatever DNS says.
      {"app.localhost", NONE, NONE, ""},
      {"app.localhost:47990", NONE, NONE, ""},
      {"My-App.LocalHost", NONE, NONE, ""},
      {"a.b-2.localhost:47990", NONE, NONE, ""},
      // A rebound name, another port, or another spelling of the loopback.
      {"evil.example", NONE, NONE, HOST_REFUSED},
      {"evil.example:47990", NONE, NONE, HOST_REFUSED},
      {"127.0.0.1:47991", NONE, NONE, HOST_REFUSED},
      {"localhost:80", NONE, NONE, HOST_REFUSED},
      {"localhost:", NONE, NONE, HOST_REFUSED},
      {"localhost:047990", NONE, NONE, HOST_REFUSED},
      {"localhost.", NONE, NONE, HOST_REFUSED},
      {"app.localhost:80", NONE, NONE, HOST_REFUSED},
      {"app.localhost:", NONE, NONE, HOST_REFUSED},
      {"app.localhost.", NONE, NONE, HOST_REFUSED},
      {".localhost", NONE, NONE, HOST_REFUSED},
      {"a..localhost", NONE, NONE, HOST_REFUSED},
      {".app.localhost", NONE, NONE, HOST_REFUSED},
      {"a_b.localhost", NONE, NONE, HOST_REFUSED},
      {"evillocalhost", NONE, NONE, HOST_REFUSED},
      {"app.localhost.evil.example", NONE, NONE, HOST_REFUSED},
      {"user@app.localhost", NONE, NONE, HOST_REFUSED},
      {"localhost.evil.example", NONE, NONE, HOST_REFUSED},
      {"127.0.0.2", NONE, NONE, HOST_REFUSED},
      {"127.1", NONE, NONE, HOST_REFUSED},
      {"::1", NONE, NONE, HOST_REFUSED},
      {"[::1", NONE, NONE, HOST_REFUSED},
      {"[0:0:0:0:0:0:0:1]", NONE, NONE, HOST_REFUSED},
      {"user@localhost", NONE, NONE, HOST_REFUSED},
      {"localhost, evil.example", NONE, NONE, HOST_REFUSED},
      {"", NONE, NONE, HOST_REFUSED},
      // The authority is checked first.
      {"evil.example", "https://evil.example", NONE, HOST_REFUSED},
      {"evil.example", NONE, "cross-site", HOST_REFUSED},
  };
  // Each case is tried on every route at the default port.
  for (const CallerCase& c : cases) expect_caller(c);
}

TEST(RoutesTest, DoesNotAnswerWebPages) {
  const CallerCase cases[] = {
      // Pages served from the local machine itself, on any port.
      {"127.0.0.1", "http://localhost:5173", NONE, ""},
      {"127.0.0.1", "https://127.0.0.1", NONE, ""},
      {"127.0.0.1", "http://[::1]:8080", NONE, ""},
      {"127.0.0.1", "HTTP://LOCALHOST", NONE, ""},
      {"127.0.0.1", "http://localhost:1", NONE, ""},
      {"127.0.0.1", "http://localhost:65535", NONE, ""},
      {"127.0.0.1", "http://app-name.localhost", NONE, ""},
      {"127.0.0.1", "https://a.b.localhost:8443", NONE, ""},
      {"127.0.0.1", "http://App.LocalHost:5173", NONE, ""},
      // Desktop shells.
      {"127.0.0.1", "app://tessarn", NONE, ""},
      {"127.0.0.1", "tauri://localhost", NONE, ""},
      {"localhost:47990", "file://", NONE, ""},
      {NONE, "vscode-webview://1234", NONE, ""},
      // Every other web origin, and the opaque one.
      {"127.0.0.1", "https://evil.example", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "http://evil.example:47990", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "http://localhost.evil.example", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "http://app.localhost.evil.example", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "http://evillocalhost", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "null", NONE, ORIGIN_REFUSED},
      {NONE, "null", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "ws://localhost", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "wss://127.0.0.1:47990", NONE, ORIGIN_REFUSED},
      // Browser extensions, whatever the vendor and letter case.
      {"127.0.0.1", "chrome-extension://abcdefghijklmnopabcdefghijklmnop", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "moz-extension://0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "safari-web-extension://0B1C2D3E", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "ms-browser-extension://x", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "edge-extension://x", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "Chrome-Extension://abc", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "Edge-Extension://x", NONE, ORIGIN_REFUSED},
      // The browser's own pages.
      {"127.0.0.1", "chrome://settings", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "chrome-untrusted://print", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "chrome-search://local-ntp", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "edge://settings", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "brave://settings", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "opera://settings", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "devtools://devtools", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "view-source:http://localhost", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "isolated-app://aerugqztij5biqquuk3mfwpsaibuegaqcitgfchwuosuofdjabzqaaic", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "CHROME://settings", NONE, ORIGIN_REFUSED},
      // Content a page made or opened, named by its pseudo-origin.
      {"127.0.0.1", "about:blank", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "blob:http://localhost:5173/0b1c2d3e", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "data:text/html,x", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "javascript:void(0)", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "filesystem:http://localhost/temporary", NONE, ORIGIN_REFUSED},
      // Nothing that is not one origin.
      {"127.0.0.1", "", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "localhost", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "http://localhost/", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "http://app.localhost/x", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "http://app.localhost?x", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "http://user@localhost", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "http://user@app.localhost", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "http://", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "https://:8443", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "http:localhost", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "http://.localhost", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "http://a..b.localhost", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "http://a_b.localhost", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "http://app.localhost.", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "http://localhost:", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "http://localhost:0", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "http://localhost:65536", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "http://localhost:99999", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "http://localhost:123456", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "http://localhost:18446744073709551617", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "http://localhost:+1", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "http://localhost:-1", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "http://app.localhost:0x50", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "1app://shell", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "app://shell\x7f", NONE, ORIGIN_REFUSED},
      // Repeated Origin lines, joined: no single origin, whatever comes first.
      {"127.0.0.1", "app://shell, https://evil.example", NONE, ORIGIN_REFUSED},
      {"127.0.0.1", "http://localhost, http://localhost", NONE, ORIGIN_REFUSED},
  };
  // Each case is tried on every route at the default port.
  for (const CallerCase& c : cases) expect_caller(c);
}

// Requests a browser makes without Origin (<img src=/ping?...>, <script
// src>, navigations): Sec-Fetch-Site tells whether a page of another origin
// asked. With an Origin, the Origin alone decides.
TEST(RoutesTest, DoesNotAnswerWebPagesThatSendNoOrigin) {
  // With no Origin, the header is split on commas and each member is trimmed of spaces and tabs
  // and compared without regard to case. Any cross-site or same-site member refuses the request,
  // and same-origin, none or an empty value lets it through. An accepted Origin makes even
  // cross-site pass, and a refused Origin stays refused even with same-origin or none.
  const CallerCase cases[] = {
      // Another site's page, or a page of the same site on another origin.
      {"127.0.0.1:47990", NONE, "cross-site", ORIGIN_REFUSED},
      {"127.0.0.1:47990", NONE, "same-site", ORIGIN_REFUSED},
      {"localhost:47990", NONE, "Cross-Site", ORIGIN_REFUSED},
      {NONE, NONE, "SAME-SITE", ORIGIN_REFUSED},
      {"app.localhost:47990", NONE, "cross-site", ORIGIN_REFUSED},
      // Repeated lines, joined: any member that names another site.
      {"127.0.0.1", NONE, "same-origin, cross-site", ORIGIN_REFUSED},
      {"127.0.0.1", NONE, "cross-site, none", ORIGIN_REFUSED},
      {"127.0.0.1", NONE, "none,same-site", ORIGIN_REFUSED},
      {"127.0.0.1", NONE, "same-origin,  Same-Site  ", ORIGIN_REFUSED},
      {"127.0.0.1", NONE, "\tcross-site\t", ORIGIN_REFUSED},
      // The helper's own pages, or what the user typed or bookmarked.
      {"127.0.0.1:47990", NONE, "same-origin", ""},
      {"127.0.0.1:47990", NONE, "none", ""},
      {"127.0.0.1:47990", NONE, "None", ""},
      {"127.0.0.1", NONE, "same-origin, none", ""},
      {"127.0.0.1", NONE, "", ""},
      // A desktop shell's web view sends its own origin, and "cross-site"
      // since the helper is another site to it.
      {"127.0.0.1:47990", "app://x", "cross-site", ""},
      {"127.0.0.1:47990", "tauri://localhost", "cross-site", ""},
      {"127.0.0.1:47990", "http://localhost:5173", "same-site", ""},
      {"127.0.0.1:47990", "http://app-name.localhost", "cross-site", ""},
      // And a web origin stays refused whatever the browser says of it.
      {"127.0.0.1:47990", "https://evil.example", "same-origin", ORIGIN_REFUSED},
      {"127.0.0.1:47990", "chrome-extension://abc", "none", ORIGIN_REFUSED},
      {"127.0.0.1:47990", "null", "cross-site", ORIGIN_REFUSED},
  };
  // Each case is tried on every route at the default port.
  for (const CallerCase& c : cases) expect_caller(c);
}

// A page's <img src="http://127.0.0.1:47990/ping?coreSha256=x">, against the
// real Core operations: refused, its digest mismatch writes nothing to the
// log ring a page could otherwise fill; the same GET from the helper's own
// origin shows the line it would have written.
TEST(RoutesTest, APageImageProbeLeavesNoLogLine) {
  Request probe = request("GET", "/ping?coreSha256=x");
  probe.host = "127.0.0.1:47990";
  probe.sec_fetch_site = "cross-site";
  // The log ring is shared process state that other tests may also write to. So the checks look
  // only at its tail, and this marker shows whether anything was appended after it.
  push_line("before the probe");
  expect_reply(handle_request_inline(probe, system_core_operations()), 403, JSON, ORIGIN_REFUSED, false);
  EXPECT_TRUE(snapshot_text().ends_with("before the probe"));

  // same-origin passes the caller checks, so the ping reaches the Core operation. The digest "x"
  // gives a 409 and appends one log line.
  probe.sec_fetch_site = "same-origin";
  expect_reply(handle_request_inline(probe, system_core_operations()), 409, JSON,
               R"({"code":"coreSha256Mismatch","message":"Core SHA256 mismatch"})", true);
  EXPECT_TRUE(snapshot_text().ends_with("before the probe\nHelper ping rejected a Core SHA256 mismatch"));
}

TEST(RoutesTest, TheHostMayNameOnlyThePortServed) {
  // A Host with no port is accepted whatever port is served. A Host with a port must name the
  // served port, so 47990 is refused when 50000 is served.
  const std::pair<CallerCase, std::uint16_t> cases[] = {
      {{"localhost:50000", NONE, NONE, ""}, 50000},
      {{"localhost:47990", NONE, NONE, HOST_REFUSED}, 50000},
      {{"localhost", NONE, NONE, ""}, 50000},
      {{"app.localhost:50000", NONE, NONE, ""}, 50000},
      {{"app.localhost:47990", NONE, NONE, HOST_REFUSED}, 50000},
  };
  for (const auto& [c, port] : cases) expect_caller(c, port);
}

TEST(RoutesTest, PingPassesTheQueryValue) {
  // Only the text after the first '?' is the query, so a later '?' and '/' stay in the value.
  // Lowercase hex escapes decode, "/ping/" routes like "/ping", and a lone trailing % stays
  // literal while %FF gives the same three bytes as in the parse test.
  const std::pair<std::string, std::string> cases[] = {
      {"/ping?coreSha256=abc", "abc"},
      {"/ping/?coreSha256=abc", "abc"},
      {"/ping?&&coreSha256=a&", "a"},
      {"/ping?coreSha256=", ""},
      {"/ping?coreSha256", ""},
      {"/ping?coreSha256=%41+b%2b/?", "A b+/?"},
      {"/ping?coreSha256=%FF%", "\xEF\xBF\xBD%"},
  };
  for (const auto& [target, digest] : cases) {
    SCOPED_TRACE(target);
    FakeCore core;
    // A body does not matter to ping.
    const Request r = request("GET", target, "text/plain", "ignored");
    expect_reply(handle_request_inline(r, core), 200, TEXT, "C:\\Helper\\TessarnHelper.exe", true);
    EXPECT_EQ(core.ping_digest, digest);
    EXPECT_EQ(core.calls, 1);
  }
}

TEST(RoutesTest, PingOutcomes) {
  // ping_result is an expected value. An ApiError becomes a JSON error, a check failure a
  // plain-text 409, and a helper path a plain-text 200. All three keep the protocol header.
  FakeCore core;
  const Request r = request("GET", "/ping?coreSha256=abc");

  core.ping_result = std::unexpected(ApiError::core_sha256_mismatch());
  expect_reply(handle_request_inline(r, core), 409, JSON,
               R"({"code":"coreSha256Mismatch","message":"Core SHA256 mismatch"})", true);

  core.ping_result = PingReply::check_failure("Core executable not found");
  expect_reply(handle_request_inline(r, core), 409, TEXT, "Core executable not found", true);

  core.ping_result = PingReply::helper_path("/opt/h\xC3\xA9lper");
  expect_reply(handle_request_inline(r, core), 200, TEXT, "/opt/h\xC3\xA9lper", true);
}

TEST(RoutesTest, StartAcceptsEveryBodyForm) {
  // Start accepts a trailing slash and ignores the query. It takes Content-Type in any letter case
  // with an optional charset, quoted or not, allows whitespace around the body, and accepts the
  // array form and reversed members. Each must reach the Core with the same decoded address and
  // session id.
  const Request cases[] = {
      request("POST", "/start", std::nullopt, START_BODY),
      request("POST", "/start/", "application/json", START_BODY),
      request("POST", "/start?address=x", "APPLICATION/JSON; CHARSET=UTF-8", START_BODY),
      request("POST", "/start", "application/json;charset=\"utf-8\"", "\n" + START_BODY + "\r\n"),
      request("POST", "/start", std::nullopt,
              R"(["\\\\.\\pipe\\TessarnCore_0123456789abcdef0123456789abcdef","0123456789abcdef0123456789abcdef"])"),
      request("POST", "/start", std::nullopt,
              R"({"sessionId":"0123456789abcdef0123456789abcdef",)"
              R"("address":"\\\\.\\pipe\\TessarnCore_0123456789abcdef0123456789abcdef"})"),
  };
  for (const Request& r : cases) {
    SCOPED_TRACE(describe(r));
    FakeCore core;
    expect_reply(handle_request_inline(r, core), 200, JSON,
                 R"({"sessionId":"0123456789abcdef0123456789abcdef","pid":4242})", false);
    ASSERT_TRUE(core.start_params);
    EXPECT_EQ(core.start_params->address, R"(\\.\pipe\TessarnCore_0123456789abcdef0123456789abcdef)");
    EXPECT_EQ(core.start_params->session_id, SESSION);
    EXPECT_EQ(core.calls, 1);
  }
}

TEST(RoutesTest, StartAndStopErrors) {
  FakeCore core;
  // The fake keeps a set result for every later call, so each assignment changes only the replies
  // that follow it.
  core.start_result = std::unexpected(ApiError::invalid_core_address());
  expect_reply(handle_request_inline(request("POST", "/start", std::nullopt, START_BODY), core), 400, JSON,
               R"({"code":"invalidRequest","message":"invalid Core address"})", false);

  // A launch failure adds details.osError from its second argument. The stop failure below has
  // only a message.
  core.start_result = std::unexpected(ApiError::process_launch_failed("Access is denied. (os error 5)", 5u));
  expect_reply(handle_request_inline(request("POST", "/start", std::nullopt, START_BODY), core), 500, JSON,
               R"j({"code":"processLaunchFailed","message":"Access is denied. (os error 5)","details":{"osError":5}})j",
               false);

  core.stop_result = std::unexpected(ApiError::core_stop_failed("Access is denied. (os error 5)"));
  expect_reply(handle_request_inline(request("POST", "/stop", std::nullopt, R"({"sessionId":"s"})"), core), 500,
               JSON, R"j({"code":"coreStopFailed","message":"Access is denied. (os error 5)"})j", false);
}

TEST(RoutesTest, StopSendsTheOutcomeStatus) {
  FakeCore core;
  // The default stop reply carries the fake's canned session id, not "abc", so the reply body
  // comes from the Core result rather than being echoed from the request.
  const Request r = request("POST", "/stop", "application/json", R"({"sessionId":"abc"})");
  expect_reply(handle_request_inline(r, core), 200, JSON,
               R"({"sessionId":"0123456789abcdef0123456789abcdef","stopped":true})", false);
  ASSERT_TRUE(core.stop_params);
  EXPECT_EQ(core.stop_params->session_id, "abc");

  // The braces here are session id, stopped flag, reason, then the HTTP status sent, as the
  // expected bodies show. The reason member appears only when one is set.
  core.stop_result = StopOutcome{{"abc", false, "sessionMismatch"}, 409};
  expect_reply(handle_request_inline(request("POST", "/stop/", std::nullopt, R"(["abc"])"), core), 409, JSON,
               R"({"sessionId":"abc","stopped":false,"reason":"sessionMismatch"})", false);

  core.stop_result = StopOutcome{{"abc", false, "notRunning"}, 200};
  expect_reply(handle_request_inline(r, core), 200, JSON,
               R"({"sessionId":"abc","stopped":false,"reason":"notRunning"})", false);
}

TEST(RoutesTest, LogsIgnoresQueryAndBody) {
  // Logs accepts a trailing slash, any query, any body and any Content-Type, including an empty
  // one. Every form must be answered directly and marked no-store.
  const Request cases[] = {
      request("GET", "/logs"),
      request("GET", "/logs/"),
      request("GET", "/logs?coreSha256=a&x"),
      request("GET", "/logs", "text/plain", "{not json"),
      request("GET", "/logs?", "", ""),
  };
  for (const Request& r : cases) {
    SCOPED_TRACE(describe(r));
    FakeCore core;
    // Answered on the connection's thread: no blocking operation.
    RouteDecision decision = route_request(r, core);
    ASSERT_TRUE(std::holds_alternative<Reply>(decision));
    const Reply& reply = std::get<Reply>(decision);
    expect_reply(reply, 200, TEXT, "first line\n\nlast line", false);
    const std::string* cache = reply.header("Cache-Control");
    ASSERT_NE(cache, nullptr);
    EXPECT_EQ(*cache, "no-store");
  }
}

// The operation runs only when the worker runs it, with the texts moved in.
TEST(RoutesTest, OperationsRunOnTheWorker) {
  FakeCore core;
  // The Request is a temporary that is destroyed at the end of this statement, so the session id
  // checked after run must be held by the operation itself.
  RouteDecision decision = route_request(request("POST", "/stop", std::nullopt, R"({"sessionId":"abc"})"), core);
  ASSERT_TRUE(std::holds_alternative<BlockingOperation>(decision));
  EXPECT_EQ(core.calls, 0);
  const Reply reply = run_blocking_operation(std::get<BlockingOperation>(decision));
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(core.calls, 1);
  EXPECT_EQ(core.stop_params->session_id, "abc");
}

TEST(RoutesTest, WorkerFailures) {
  FakeCore core;
  // With failure set, the fake's operation fails with this text. Each route adds its own prefix:
  // ping replies in plain text with 409 and the protocol header, while start and stop reply with
  // internalError JSON and 500.
  core.failure = "worker panicked: boom";
  expect_reply(handle_request_inline(request("GET", "/ping?coreSha256=a"), core), 409, TEXT,
               "Helper ping task failed: worker panicked: boom", true);
  expect_reply(handle_request_inline(request("POST", "/start", std::nullopt, START_BODY), core), 500, JSON,
               R"({"code":"internalError","message":"Core start task failed: worker panicked: boom"})", false);
  expect_reply(handle_request_inline(request("POST", "/stop", std::nullopt, R"({"sessionId":"s"})"), core), 500, JSON,
               R"({"code":"internalError","message":"Core stop task failed: worker panicked: boom"})", false);

  // A cancelled worker never ran `run`: the server reports it through on_failure.
  core.failure.reset();
  RouteDecision decision = route_request(request("POST", "/start", std::nullopt, START_BODY), core);
  // on_failure is called directly with a failure text, without run ever being called.
  expect_reply(std::get<BlockingOperation>(decision).on_failure("task was cancelled"), 500, JSON,
               R"({"code":"internalError","message":"Core start task failed: task was cancelled"})", false);
  // The three failed runs above each count one call, and on_failure adds none.
  EXPECT_EQ(core.calls, 3);
}

TEST(RoutesTest, UnknownThrownValue) {
  // run throws an int, which is not a std::exception and carries no message. The test requires
  // only a 500 with a non-empty body.
  BlockingOperation operation{
      .run = []() -> Reply { throw 42; },
      .on_failure = [](std::string_view failure) { return text_response(500, std::string(failure)); },
  };
  const Reply reply = run_blocking_operation(operation);
  EXPECT_EQ(reply.status, 500);
  EXPECT_FALSE(reply.body.empty());
}

}  // namespace
}  // namespace tessarn::hub
