#include "service/hub/transport/http1.hpp"

#include <cstring>
#include <optional>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/optional.hpp>

#include "base/http_text.hpp"
#include "base/text.hpp"

namespace tessarn::hub::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using boost::beast::error_code;

namespace {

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

// Keeps only what the routes and the caller check read (method, target, the
// head fields of HeadReader, body) and what the connection needs (version,
// persistence, Expect), so a request costs no field container.
class Http1Session::Parser final : public bhttp::basic_parser<true> {
 public:
  explicit Parser(std::uint16_t port) : port_(port) {}

  Request request;
  int version = 11;
  bool expect_continue = false;
  bool head = false;
  // A caller refused from the head alone: the reply to send instead.
  std::optional<Reply> refusal;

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

  void on_field_impl(bhttp::field name, beast::string_view name_text, beast::string_view value,
                     error_code& ec) override {
    if (is_header_done()) {
      // A trailer: nothing in it is read, and it counts against the head.
      trailer_bytes_ += name_text.size() + value.size() + 4;
      if (trailer_bytes_ > MAX_REQUEST_HEAD) ec = bhttp::error::header_limit;
      return;
    }
    switch (name) {
      case bhttp::field::content_type:
        return check(reader_.add(HeadField::ContentType, value), ec);
      case bhttp::field::host:
        return check(reader_.add(HeadField::Host, value), ec);
      case bhttp::field::origin:
        return check(reader_.add(HeadField::Origin, value), ec);
      case bhttp::field::expect:
        if (beast::iequals(value, "100-continue")) expect_continue = true;
        return;
      case bhttp::field::transfer_encoding:
        // A body framed by anything but chunked as its final coding has no
        // end the parser can find; read on, its bytes would be taken for
        // the next request.
        if (!ends_with_chunked(value)) ec = bhttp::error::bad_transfer_encoding;
        return;
      case bhttp::field::sec_fetch_site:
        return check(reader_.add(HeadField::SecFetchSite, value), ec);
      default:
        return;
    }
  }

  void on_header_impl(error_code& ec) override {
    if (!reader_.take_absolute_target()) {
      ec = bhttp::error::bad_target;
      return;
    }
    if ((refusal = refuse_caller(request, port_))) ec = bhttp::error::bad_value;
  }

  void on_body_init_impl(boost::optional<std::uint64_t> const& length, error_code& ec) override {
    if (!length) return;
    if (*length > MAX_REQUEST_BODY) {
      overflow(ec);
      return;
    }
    request.body.reserve(static_cast<std::size_t>(*length));
  }

  std::size_t on_body_impl(beast::string_view body, error_code& ec) override { return append(body, ec); }

  void on_chunk_header_impl(std::uint64_t, beast::string_view extensions, error_code& ec) override {
    // Chunk extensions are read past, not kept, but they are bytes of the
    // body all the same.
    framing_bytes_ += extensions.size();
    if (request.body.size() + framing_bytes_ > MAX_REQUEST_BODY) overflow(ec);
  }

  std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code& ec) override {
    return append(body, ec);
  }

  std::size_t append(beast::string_view body, error_code& ec) {
    if (request.body.size() + framing_bytes_ + body.size() > MAX_REQUEST_BODY) {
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

  static bool ends_with_chunked(beast::string_view value) {
    const std::string_view codings(value.data(), value.size());
    const std::size_t comma = codings.rfind(',');
    const std::string_view last = comma == std::string_view::npos ? codings : codings.substr(comma + 1);
    return ascii_iequals(trim_optional_whitespace(last), "chunked");
  }

  static void check(bool sound, error_code& ec) {
    if (!sound) ec = bhttp::error::bad_value;
  }

  HeadReader reader_{request};
  std::uint16_t port_;
  std::size_t framing_bytes_ = 0;
  std::size_t trailer_bytes_ = 0;
};

struct Http1Session::ParserSlot {
  std::optional<Parser> parser;
};

Http1Session::Http1Session(std::uint16_t port) : slot_(std::make_unique<ParserSlot>()), port_(port) {}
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
    parser_ = &slot_->parser.emplace(port_);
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
      if (parser_->refusal) {
        const Reply refusal = std::move(*parser_->refusal);
        fail_with(refusal, parser_->head);
      } else if (ec == bhttp::error::header_limit) {
        fail(431);
      } else if (ec == bhttp::error::body_limit) {
        fail(413);
      } else if (ec == bhttp::error::bad_version) {
        fail(505);
      } else {
        fail(400);
      }
      return Step::Failed;
    }
    if (parser_->is_done()) return Step::Request;
    if (used == 0) break;
  }
  // Before the head is whole the parser bounds what waits; after it, only a
  // chunk line or a trailer can, and neither may grow without end.
  if (parser_->is_header_done() && input_.size() > MAX_REQUEST_HEAD) {
    fail(413);
    return Step::Failed;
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

void Http1Session::time_out() { fail(408); }

void Http1Session::fail(std::uint16_t status) { fail_with(protocol_error_reply(status)); }

void Http1Session::fail_with(const Reply& reply, bool head_request) {
  failed_ = true;
  drop_parser();
  input_.consume(input_.size());
  keep_alive_ = false;
  version_10_ = false;
  head_request_ = head_request;
  this->reply(reply, true);
}

}  // namespace tessarn::hub::http
