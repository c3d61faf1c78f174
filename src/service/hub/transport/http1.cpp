#include "service/hub/transport/http1.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <ctime>
#include <optional>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/optional.hpp>

namespace tessarn::hub::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::beast::error_code;

namespace {

void append_number(std::string& out, std::uint64_t value) {
  std::array<char, 24> digits;
  const auto end = std::to_chars(digits.data(), digits.data() + digits.size(), value).ptr;
  out.append(digits.data(), end);
}

void append_two_digits(char* at, int value) {
  at[0] = static_cast<char>('0' + value / 10);
  at[1] = static_cast<char>('0' + value % 10);
}

// "HTTP/1.1 200 ": the status line up to its reason phrase, a three-digit
// status written in place.
void append_status_start(std::string& out, unsigned status) {
  if (status < 100 || status > 999) {
    out.append("HTTP/1.1 ");
    append_number(out, status);
    out.push_back(' ');
    return;
  }
  char text[] = "HTTP/1.1 000 ";
  text[9] = static_cast<char>(text[9] + status / 100);
  text[10] = static_cast<char>(text[10] + status / 10 % 10);
  text[11] = static_cast<char>(text[11] + status % 10);
  out.append(text, sizeof text - 1);
}

// A header line made of our own reply data must not be able to split the head.
// strcspn stops at the first CR or LF, or at a NUL, the terminator included:
// only a text free of all three runs to its end. It scans a block at a time,
// where a search per byte would cost a call for each one.
bool is_safe_header_text(const std::string& text) { return std::strcspn(text.c_str(), "\r\n") == text.size(); }

constexpr std::string_view CONTINUE_REPLY = "HTTP/1.1 100 Continue\r\n\r\n";

}  // namespace

std::string_view current_http_date() {
  // One formatting per second and thread; replies within it share the text.
  thread_local std::time_t cached_second = -1;
  thread_local std::array<char, 29> text;
  const std::time_t now = std::time(nullptr);
  if (now != cached_second) {
    std::tm tm{};
#ifdef _WIN32
    gmtime_s(&tm, &now);
#else
    gmtime_r(&now, &tm);
#endif
    static constexpr const char* DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    char* p = text.data();
    std::memcpy(p, DAYS[tm.tm_wday % 7], 3);
    p[3] = ',';
    p[4] = ' ';
    append_two_digits(p + 5, tm.tm_mday);
    p[7] = ' ';
    std::memcpy(p + 8, MONTHS[tm.tm_mon % 12], 3);
    p[11] = ' ';
    const int year = (tm.tm_year + 1900) % 10000;
    append_two_digits(p + 12, year / 100);
    append_two_digits(p + 14, year % 100);
    p[16] = ' ';
    append_two_digits(p + 17, tm.tm_hour);
    p[19] = ':';
    append_two_digits(p + 20, tm.tm_min);
    p[22] = ':';
    append_two_digits(p + 23, tm.tm_sec);
    std::memcpy(p + 25, " GMT", 4);
    cached_second = now;
  }
  return {text.data(), text.size()};
}

// Keeps only what the routes read (method, target, Content-Type, body, and
// Host and Origin for the caller check) and what the connection needs
// (version, persistence, Expect), so a request costs no field container.
class Http1Session::Parser final : public bhttp::basic_parser<true> {
 public:
  Request request;
  int version = 11;
  bool expect_continue = false;
  bool head = false;

 private:
  void on_request_impl(bhttp::verb method, beast::string_view method_text, beast::string_view target,
                       int http_version, error_code& ec) override {
    if (http_version != 10 && http_version != 11) {
      ec = bhttp::error::bad_version;
      return;
    }
    request.method.assign(method_text.data(), method_text.size());
    request.target.assign(target.data(), target.size());
    version = http_version;
    head = method == bhttp::verb::head;
  }

  void on_response_impl(int, beast::string_view, int, error_code& ec) override {
    ec = bhttp::error::bad_method;
  }

  void on_field_impl(bhttp::field name, beast::string_view, beast::string_view value,
                     error_code& ec) override {
    if (name == bhttp::field::content_type) {
      // Two media types for one body leave the route nothing sound to check.
      if (request.content_type) {
        ec = bhttp::error::bad_value;
        return;
      }
      request.content_type.emplace(value.data(), value.size());
    } else if (name == bhttp::field::host) {
      // Two authorities for one request: HTTP/1.1 asks for a 400.
      if (request.host) {
        ec = bhttp::error::bad_value;
        return;
      }
      request.host.emplace(value.data(), value.size());
    } else if (name == bhttp::field::origin) {
      if (request.origin) {
        request.origin->append(", ").append(value.data(), value.size());
      } else {
        request.origin.emplace(value.data(), value.size());
      }
    } else if (name == bhttp::field::expect) {
      if (beast::iequals(value, "100-continue")) expect_continue = true;
    }
  }

  void on_header_impl(error_code&) override {}

  void on_body_init_impl(boost::optional<std::uint64_t> const& length, error_code& ec) override {
    if (!length) return;
    if (*length > MAX_REQUEST_BODY) {
      overflow(ec);
      return;
    }
    request.body.reserve(static_cast<std::size_t>(*length));
  }

  std::size_t on_body_impl(beast::string_view body, error_code& ec) override { return append(body, ec); }

  void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return append(body, ec);
  }

  std::size_t append(beast::string_view body, error_code& ec) {
    if (request.body.size() + body.size() > MAX_REQUEST_BODY) {
      overflow(ec);
      return 0;
    }
    request.body.append(body.data(), body.size());
    return body.size();
  }

  // The rest of the body is never read: the connection ends with a 413.
  void overflow(error_code& ec) {
    request.body.clear();
    request.body.shrink_to_fit();
    ec = bhttp::error::body_limit;
  }

  void on_finish_impl(error_code&) override {}
};

struct Http1Session::ParserSlot {
  std::optional<Parser> parser;
};

Http1Session::Http1Session() : slot_(std::make_unique<ParserSlot>()) {}
Http1Session::~Http1Session() = default;

boost::asio::mutable_buffer Http1Session::prepare(std::size_t size) { return input_.prepare(size); }

void Http1Session::commit(std::size_t size) { input_.commit(size); }

void Http1Session::receive(std::string_view bytes) {
  const auto room = input_.prepare(bytes.size());
  if (!bytes.empty()) std::memcpy(room.data(), bytes.data(), bytes.size());
  input_.commit(bytes.size());
}

Http1Session::Step Http1Session::step() {
  if (failed_) return Step::Failed;
  if (!parser_) {
    parser_ = &slot_->parser.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(MAX_REQUEST_HEAD));
    // The body is capped in the callbacks, which keep the request.
    parser_->body_limit(boost::none);
    parser_->eager(true);
    continue_sent_ = false;
  }
  for (;;) {
    error_code ec;
    const std::size_t used = parser_->put(input_.data(), ec);
    input_.consume(used);
    if (ec == bhttp::error::need_more) break;
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        fail(431, "request head too large");
      } else if (ec == bhttp::error::body_limit) {
        fail(413, "request body too large");
      } else if (ec == bhttp::error::bad_version) {
        fail(505, "HTTP version not supported");
      } else {
        fail(400, "malformed HTTP request");
      }
      return Step::Failed;
    }
    if (parser_->is_done()) return Step::Request;
    if (used == 0) break;
  }
  // A client that waits for leave to send its body gets it at once; one that
  // has sent the whole body already needs no interim reply.
  if (parser_->is_header_done() && parser_->expect_continue && !continue_sent_) {
    output_.append(CONTINUE_REPLY);
    continue_sent_ = true;
  }
  return Step::NeedMore;
}

Request Http1Session::take_request() {
  keep_alive_ = parser_->keep_alive();
  version_10_ = parser_->version == 10;
  head_request_ = parser_->head;
  Request request = std::move(parser_->request);
  drop_parser();
  return request;
}

bool Http1Session::reply(const Reply& reply, bool closing) {
  const bool keep = keep_alive_ && !closing;
  std::string& out = output_;
  out.reserve(out.size() + 160 + reply.body.size());
  append_status_start(out, reply.status);
  const auto reason = bhttp::obsolete_reason(static_cast<bhttp::status>(reply.status));
  out.append(reason.data(), reason.size());
  out.append("\r\n");
  for (const auto& [name, value] : reply.headers) {
    if (name.empty() || !is_safe_header_text(name) || !is_safe_header_text(value)) continue;
    out.append(name).append(": ").append(value).append("\r\n");
  }
  out.append("Content-Length: ");
  append_number(out, reply.body.size());
  out.append("\r\nDate: ");
  append_http_date(out);
  out.append("\r\n");
  if (!keep) {
    out.append("Connection: close\r\n");
  } else if (version_10_) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
  if (!head_request_) out.append(reply.body);
  return keep;
}

void Http1Session::drop_parser() {
  slot_->parser.reset();
  parser_ = nullptr;
}

bool Http1Session::idle() const {
  return input_.size() == 0 && !(parser_ && parser_->got_some());
}

bool Http1Session::reading_body() const {
  return parser_ && parser_->is_header_done() && !parser_->is_done();
}

std::size_t Http1Session::body_received() const {
  return parser_ && parser_->is_header_done() ? parser_->request.body.size() : 0;
}

void Http1Session::time_out() { fail(408, "request timed out"); }

void Http1Session::fail(unsigned status, std::string_view text) {
  failed_ = true;
  drop_parser();
  input_.consume(input_.size());
  keep_alive_ = false;
  version_10_ = false;
  head_request_ = false;
  Reply reply;
  reply.status = static_cast<std::uint16_t>(status);
  reply.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  reply.body = text;
  this->reply(reply, true);
}

}  // namespace tessarn::hub::http
