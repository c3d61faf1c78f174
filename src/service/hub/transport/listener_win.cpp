#include "service/hub/transport/listener.hpp"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/unique_handle.hpp"
#include "service/hub/transport/server.hpp"

namespace tessarn::hub::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

struct SocketTraits {
  using Native = SOCKET;
  static Native invalid() noexcept { return INVALID_SOCKET; }
  static bool is_valid(Native s) noexcept { return s != INVALID_SOCKET; }
  static void close(Native s) noexcept { ::closesocket(s); }
};
using UniqueSocket = UniqueHandle<SocketTraits>;

Error last_socket_error() { return listener_error(static_cast<std::uint32_t>(::WSAGetLastError())); }

}  // namespace

Result<void> open_listener(tcp::acceptor& acceptor, std::uint16_t port) {
  // The acceptor's io_context has started Winsock already.
  UniqueSocket socket(
      ::WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (!socket && ::WSAGetLastError() == WSAEINVAL) {
    // A system that predates the flag: clear the inherit flag right after.
    socket.reset(::WSASocketW(AF_INET, SOCK_STREAM, 0, nullptr, 0, WSA_FLAG_OVERLAPPED));
    if (socket && !::SetHandleInformation(reinterpret_cast<HANDLE>(socket.get()), HANDLE_FLAG_INHERIT, 0)) {
      return fail(listener_error(::GetLastError()));
    }
  }
  if (!socket) return fail(last_socket_error());
  // No SO_REUSEADDR and no SO_EXCLUSIVEADDRUSE: on Windows the first would let
  // another program take over the port.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = ::htons(port);
  address.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == SOCKET_ERROR ||
      ::listen(socket.get(), LISTEN_BACKLOG) == SOCKET_ERROR) {
    return fail(last_socket_error());
  }
  u_long non_blocking = 1;
  if (::ioctlsocket(socket.get(), FIONBIO, &non_blocking) == SOCKET_ERROR) return fail(last_socket_error());
  return adopt_listener(acceptor, std::move(socket));
}

asio::awaitable<std::tuple<error_code, tcp::socket>> accept_connection(tcp::acceptor& acceptor,
                                                                       asio::any_io_executor executor) {
  auto [ec, socket] = co_await acceptor.async_accept(executor, asio::as_tuple(asio::use_awaitable));
  if (!ec) {
    // The runtime makes the accepted socket itself, inheritable. Launches name
    // the handles they pass explicitly, so the short window before this call
    // leaks nothing; clearing the flag keeps other launches from taking it.
    ignore_result(::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<SOCKET>(socket.native_handle())), HANDLE_FLAG_INHERIT, 0),
                  "only a second line of defence");
  }
  co_return std::tuple{ec, std::move(socket)};
}

bool is_connection_error(const error_code& error) {
  if (error.category() != boost::system::system_category()) return false;
  switch (error.value()) {
    case WSAECONNRESET:
    case WSAECONNABORTED:
    case WSAECONNREFUSED:
    case WSAETIMEDOUT:
    case WSAENETDOWN:
    case WSAENETUNREACH:
    case WSAEHOSTUNREACH:
    case ERROR_NETNAME_DELETED:
    case ERROR_CONNECTION_ABORTED:
    case ERROR_CONNECTION_REFUSED:
    // How wine's AcceptEx reports a connection that its client reset before
    // it was taken; the listener itself is fine.
    case ERROR_UNEXP_NET_ERR:
      return true;
    default:
      return false;
  }
}

bool is_out_of_room(const error_code& error) {
  if (error.category() != boost::system::system_category()) return false;
  switch (error.value()) {
    // The runtime makes the socket that AcceptEx fills, so a process out of
    // sockets fails there; the kernel's own shortages come as buffers or
    // system resources.
    case WSAEMFILE:
    case WSAENOBUFS:
    case ERROR_TOO_MANY_OPEN_FILES:
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_NO_SYSTEM_RESOURCES:
      return true;
    default:
      return false;
  }
}

}  // namespace tessarn::hub::detail
