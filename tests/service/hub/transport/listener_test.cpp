// The listener on its own, against the system's real sockets (wine's, for the
// Windows build).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string_view>
#include <tuple>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "service/hub/transport/listener.hpp"

namespace tessarn::hub::detail {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using namespace std::chrono_literals;

// A connection that its client resets before the server has taken it fails
// that connection's accept, not the listener: the accept loop goes on at once.
// Were it taken for a failure of the listener, each such reset would pause the
// loop for a second, and a local program resetting connections in a loop
// would lock every other client out.
TEST(Listener, ConnectionsResetBeforeTheyAreTakenAreConnectionErrors) {
  asio::io_context io;
  tcp::acceptor acceptor(io);
  ASSERT_TRUE(open_listener(acceptor, 0));
  const tcp::endpoint address(asio::ip::address_v4::loopback(), acceptor.local_endpoint().port());
  constexpr int reset_clients = 8;
  for (int i = 0; i < reset_clients; ++i) {
    tcp::socket client(io);
    client.connect(address);
    asio::write(client, asio::buffer(std::string_view("GET /logs HTTP/1.1\r\nHo")));
    client.set_option(asio::socket_base::linger(true, 0));
    client.close();
  }
  tcp::socket waiting(io);
  waiting.connect(address);

  bool taken = false;
  for (int attempt = 0; attempt <= reset_clients && !taken; ++attempt) {
    std::optional<std::tuple<error_code, tcp::socket>> accepted;
    auto take = [&]() -> asio::awaitable<void> {
      accepted.emplace(co_await accept_connection(acceptor, io.get_executor()));
    };
    asio::co_spawn(io, take(), asio::detached);
    io.restart();
    io.run_for(10s);
    ASSERT_TRUE(accepted) << "no accept completed";
    auto& [ec, socket] = *accepted;
    if (ec) {
      EXPECT_TRUE(is_connection_error(ec)) << "accept failed with " << ec.value() << ": " << ec.message();
      continue;
    }
    error_code ignored;
    taken = socket.remote_endpoint(ignored) == waiting.local_endpoint();
  }
  EXPECT_TRUE(taken) << "the client that stayed was not taken";
}

}  // namespace
}  // namespace tessarn::hub::detail
