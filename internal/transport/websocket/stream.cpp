#include "internal/transport/websocket/stream.h"

#include <openssl/ssl.h>

#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "internal/transport/websocket/tls.h"

namespace tarvex::websocket {

namespace http = beast::http;
namespace ws = beast::websocket;

namespace {

// After a close frame has gone out (an answer to the server's close, or the
// close that a protocol error sends), the WebSocket waits for the server to
// end the connection. A server that keeps it open must not hold the reader:
// after the grace the socket is closed, and the read fails with the reason
// the connection was closing for.
template <class Teardown, class Handler>
void TeardownWithGrace(TcpStream& lowest, Teardown teardown, Handler&& handler) {
  auto timer = std::make_shared<asio::steady_timer>(lowest.get_executor(), lowest.rate_policy().grace);
  auto expired = std::make_shared<bool>(false);
  timer->async_wait([&lowest, expired](ErrorCode ec) {
    if (ec) return;
    *expired = true;
    lowest.socket().close(ec);
  });
  teardown([timer, expired, h = std::forward<Handler>(handler)](ErrorCode ec) mutable {
    timer->cancel();
    std::move(h)(*expired ? ErrorCode() : ec);
  });
}

}  // namespace

// Found by argument-dependent lookup from the WebSocket's closing handshake.
template <class Handler>
void async_teardown(beast::role_type role, TcpStream& stream, Handler&& handler) {
  TeardownWithGrace(
      stream, [role, &stream](auto done) { ws::async_teardown(role, stream.socket(), std::move(done)); },
      std::forward<Handler>(handler));
}

template <class Handler>
void async_teardown(beast::role_type role, beast::ssl_stream<TcpStream>& stream, Handler&& handler) {
  TeardownWithGrace(
      beast::get_lowest_layer(stream),
      [role, &stream](auto done) { boost::beast::async_teardown(role, stream, std::move(done)); },
      std::forward<Handler>(handler));
}

namespace {

template <class Next>
class WsTransport : public Transport {
 public:
  template <class... Args>
  explicit WsTransport(Args&&... args) : ws_(std::forward<Args>(args)...) {
    ws_.binary(true);
  }

  TcpStream& Lowest() override { return beast::get_lowest_layer(ws_); }

  asio::awaitable<ErrorCode> Handshake(const Target& t, const DialOptions& o) override {
    if constexpr (!std::is_same_v<Next, TcpStream>) {
      ErrorCode ip_err;
      asio::ip::make_address(t.host, ip_err);
      ExpectPeer(ws_.next_layer().native_handle(), t.host, !ip_err);
      ws_.next_layer().set_verify_mode(ssl::verify_peer);
      auto [ec] = co_await ws_.next_layer().async_handshake(ssl::stream_base::client, kTuple);
      if (ec) co_return ec;
    }
    auto headers = o.headers;
    ws_.set_option(ws::stream_base::decorator([headers](ws::request_type& req) {
      for (const auto& [k, v] : headers) req.set(k, v);
    }));
    ws_.read_message_max(kMaxMessageBytes);
    ws::response_type res;
    auto [ec] = co_await ws_.async_handshake(res, t.host_header, t.resource, kTuple);
    if (!ec && (res.count(http::field::sec_websocket_extensions) > 0 ||
                res.count(http::field::sec_websocket_protocol) > 0)) {
      // The client offers neither, so the server may not choose one.
      co_return boost::system::errc::make_error_code(boost::system::errc::protocol_not_supported);
    }
    co_return ec;
  }

  asio::awaitable<ErrorCode> Write(const std::string& data) override {
    auto [ec, n] = co_await ws_.async_write(asio::buffer(data), kTuple);
    co_return ec;
  }

  asio::awaitable<std::pair<ErrorCode, bool>> Read(beast::flat_buffer& buf) override {
    auto [ec, n] = co_await ws_.async_read(buf, kTuple);
    co_return std::pair<ErrorCode, bool>(ec, ws_.got_binary());
  }

  asio::awaitable<void> CloseFrame() override {
    co_await ws_.async_close(ws::close_code::going_away, kTuple);
  }

 private:
  ws::stream<Next> ws_;
};

}  // namespace

std::unique_ptr<Transport> NewTransport(asio::io_context& ioc, ssl::context* tls) {
  if (tls != nullptr) return std::make_unique<WsTransport<beast::ssl_stream<TcpStream>>>(ioc, *tls);
  return std::make_unique<WsTransport<TcpStream>>(ioc);
}

}  // namespace tarvex::websocket
