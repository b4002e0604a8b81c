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

// Runs a completion where it is handed over instead of queueing it. Beast
// queues the completion of a read that found its message already in its own
// buffer, and Asio then polls the reactor (a system call) before it runs the
// queued completion: one poll per message. Bound to the read's handler, this
// executor runs that completion at once, so only a read that waits for the
// socket goes through the reactor. The I/O thread is the only one that reads,
// so at once is on that thread. Reads that complete at once nest; past a few
// levels the completion is queued after all, which bounds the stack.
class InlineExecutor {
 public:
  explicit InlineExecutor(asio::io_context::executor_type inner) : inner_(inner) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept { return inner_.context(); }
  static constexpr asio::execution::blocking_t query(asio::execution::blocking_t) noexcept {
    return asio::execution::blocking.possibly;
  }
  // Asked of any executor a completion is posted through.
  InlineExecutor require(asio::execution::blocking_t::never_t) const { return *this; }

  template <class Fn>
  void execute(Fn&& fn) const {
    int& depth = Depth();
    if (depth >= kMaxDepth) {
      // Straight to the loop's queue: not back through this executor.
      asio::require(inner_, asio::execution::blocking.never)
          .execute([fn = std::decay_t<Fn>(std::forward<Fn>(fn))]() mutable { std::move(fn)(); });
      return;
    }
    ++depth;
    struct Leave {
      int& depth;
      ~Leave() { --depth; }
    } leave{depth};
    std::forward<Fn>(fn)();
  }

  bool operator==(const InlineExecutor& other) const noexcept { return inner_ == other.inner_; }
  bool operator!=(const InlineExecutor& other) const noexcept { return inner_ != other.inner_; }

 private:
  static constexpr int kMaxDepth = 16;
  // How deep this thread is in completions run at once.
  static int& Depth() {
    static thread_local int depth = 0;
    return depth;
  }

  asio::io_context::executor_type inner_;
};

template <class Next>
class WsTransport : public Transport {
 public:
  template <class... Args>
  explicit WsTransport(asio::io_context& ioc, Args&&... args)
      : ws_(ioc, std::forward<Args>(args)...), inline_(ioc.get_executor()) {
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
    if (!ec &&
        (res.count(http::field::sec_websocket_extensions) > 0 || res.count(http::field::sec_websocket_protocol) > 0)) {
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
    auto [ec, n] = co_await ws_.async_read(buf, asio::bind_executor(inline_, kTuple));
    co_return std::pair<ErrorCode, bool>(ec, ws_.got_binary());
  }

  asio::awaitable<void> CloseFrame() override { co_await ws_.async_close(ws::close_code::going_away, kTuple); }

 private:
  ws::stream<Next> ws_;
  InlineExecutor inline_;
};

}  // namespace

std::unique_ptr<Transport> NewTransport(asio::io_context& ioc, ssl::context* tls) {
  if (tls != nullptr) return std::make_unique<WsTransport<beast::ssl_stream<TcpStream>>>(ioc, *tls);
  return std::make_unique<WsTransport<TcpStream>>(ioc);
}

}  // namespace tarvex::websocket
