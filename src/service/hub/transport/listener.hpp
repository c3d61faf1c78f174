// The listening socket and the taking of connections, the two places where
// the server meets the OS's socket calls directly.
#pragma once

#include <cstdint>
#include <tuple>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "base/error.hpp"

namespace tessarn::hub::detail {

inline Error listener_error(std::uint32_t code) {
  return Error("error creating server listener: " + os_error_text(code));
}

// Hands a bound, listening, non-blocking socket to `acceptor`, which owns it
// from then on, and reads its local address back to confirm it is usable.
// On failure the socket is closed.
template <class OwnedSocket>
Result<void> adopt_listener(boost::asio::ip::tcp::acceptor& acceptor, OwnedSocket socket) {
  boost::system::error_code ec;
  acceptor.assign(boost::asio::ip::tcp::v4(), socket.get(), ec);
  if (ec) return fail(listener_error(static_cast<std::uint32_t>(ec.value())));
  ignore_result(socket.release(), "the acceptor owns the socket now");
  ignore_result(acceptor.local_endpoint(ec), "read back only to confirm the socket is usable");
  if (ec) {
    const auto code = static_cast<std::uint32_t>(ec.value());
    acceptor.close(ec);
    return fail(listener_error(code));
  }
  return {};
}

// A listening socket on 127.0.0.1:`port` that no child process inherits,
// with a backlog of LISTEN_BACKLOG, non-blocking and registered with the
// acceptor's I/O driver. The error reads "error creating server listener: "
// and the OS error text.
Result<void> open_listener(boost::asio::ip::tcp::acceptor& acceptor, std::uint16_t port);

// Takes one connection: a socket that no child process inherits, served on
// `executor`.
boost::asio::awaitable<std::tuple<boost::system::error_code, boost::asio::ip::tcp::socket>> accept_connection(
    boost::asio::ip::tcp::acceptor& acceptor, boost::asio::any_io_executor executor);

// An accept failure caused by the peer (reset, aborted, refused before it
// was taken): the next accept may follow at once.
bool is_connection_error(const boost::system::error_code& error);

// An accept failure for want of descriptors or memory, in the process or
// the system: closing connections makes room.
bool is_out_of_room(const boost::system::error_code& error);

}  // namespace tessarn::hub::detail
