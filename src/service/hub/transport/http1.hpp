// HTTP/1.x on one connection, without sockets: bytes go in, requests come
// out, replies go back in and leave as bytes. The connection task drives it
// from the socket; tests and the fuzzer drive it from buffers.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "service/hub/api/replies.hpp"
#include "service/hub/api/routes.hpp"
#include "service/hub/transport/request_head.hpp"

namespace tessarn::hub::http {

class Http1Session {
 public:
  enum class Step {
    NeedMore,  // read more bytes (and first send output(), which may hold a 100 Continue)
    Request,   // a request is ready: take_request(), then reply()
    Failed,    // output() holds the error reply (400, 403, 413, 431, 505); send it, then close
  };

  // `port`: the one a request's Host may name. A caller the routes would
  // refuse (403) is answered from the head, without 100 Continue and
  // without waiting for the body, and the connection then closes.
  explicit Http1Session(std::uint16_t port = HELPER_LISTEN_PORT);
  ~Http1Session();
  Http1Session(const Http1Session&) = delete;
  Http1Session& operator=(const Http1Session&) = delete;

  // Room for the next read; commit() what was read into it.
  boost::asio::mutable_buffer prepare(std::size_t size);
  void commit(std::size_t size);
  // prepare() + copy + commit(), for callers that hold the bytes already.
  void receive(std::string_view bytes);

  Step step();
  Request take_request();

  // Serializes the reply to the request last taken into output(). Returns
  // true when the connection stays open for another request: the client
  // asked for persistence and `closing` is false.
  bool reply(const Reply& reply, bool closing);

  // Bytes to send; the caller clears it once they are sent.
  std::string& output() { return output_; }

  // No byte of a next request has arrived.
  bool idle() const;
  // The current request's head is complete and its body is still arriving.
  bool reading_body() const;
  // Body bytes of the current request received so far.
  std::size_t body_received() const;
  // The client took too long over its request: output() gets the 408 reply
  // and the session ends, as after Step::Failed.
  void time_out();

 private:
  class Parser;
  struct ParserSlot;

  void fail(std::uint16_t status);
  void fail_with(const Reply& reply, bool head_request = false);
  void drop_parser();

  boost::beast::flat_buffer input_;
  // A parser serves one request; each new one is built in the same slot, so
  // that a request costs no allocation for it.
  std::unique_ptr<ParserSlot> slot_;
  Parser* parser_ = nullptr;  // the current request's, in slot_; null between requests
  std::string output_;
  std::uint16_t port_;
  bool continue_sent_ = false;
  bool keep_alive_ = false;
  bool version_10_ = false;
  bool head_request_ = false;
  bool failed_ = false;
};

}  // namespace tessarn::hub::http
