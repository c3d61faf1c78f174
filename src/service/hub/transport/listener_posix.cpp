#include "service/hub/transport/listener.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/unique_handle.hpp"
#include "service/hub/transport/server.hpp"

namespace tessarn::hub::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

Result<void> open_listener(tcp::acceptor& acceptor, std::uint16_t port) {
  UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return fail(listener_error(last_os_error_code()));
  // On Linux this only lets a restarted helper bind over connections of its
  // predecessor still in TIME_WAIT; it never lets two listeners share the port.
  const int on = 1;
  if (::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return fail(listener_error(last_os_error_code()));
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket.get(), LISTEN_BACKLOG) != 0) {
    return fail(listener_error(last_os_error_code()));
  }
  const int flags = ::fcntl(socket.get(), F_GETFL);
  if (flags < 0 || ::fcntl(socket.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return fail(listener_error(last_os_error_code()));
  }
  return adopt_listener(acceptor, std::move(socket));
}

asio::awaitable<std::tuple<error_code, tcp::socket>> accept_connection(tcp::acceptor& acceptor,
                                                                       asio::any_io_executor executor) {
  for (;;) {
    // accept4 gives the descriptor close-on-exec from its first moment; a
    // plain accept would leave a window in which a Core launch inherits it.
    UniqueFd accepted(::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (accepted) {
      tcp::socket socket(executor);
      error_code ec;
      socket.assign(tcp::v4(), accepted.get(), ec);
      if (!ec) ignore_result(accepted.release(), "the socket owns the descriptor now");
      co_return std::tuple{ec, std::move(socket)};
    }
    const int code = errno;
    if (code == EINTR) continue;
    if (code != EAGAIN && code != EWOULDBLOCK) {
      co_return std::tuple{error_code(code, boost::system::system_category()), tcp::socket(executor)};
    }
    auto [ec] = co_await acceptor.async_wait(tcp::acceptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::tuple{ec, tcp::socket(executor)};
  }
}

bool is_connection_error(const error_code& error) {
  if (error.category() != boost::system::system_category()) return false;
  switch (error.value()) {
    // accept(2) passes on pending network errors of the new socket; they
    // belong to that connection, not to the listener.
    case ECONNABORTED:
    case ECONNRESET:
    case ECONNREFUSED:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case ENETDOWN:
    case ENETUNREACH:
    case EOPNOTSUPP:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

bool is_out_of_room(const error_code& error) {
  if (error.category() != boost::system::system_category()) return false;
  switch (error.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return true;
    default:
      return false;
  }
}

}  // namespace tessarn::hub::detail
