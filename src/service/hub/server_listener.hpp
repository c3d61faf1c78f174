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

}  // namespace tessarn::hub::detail
