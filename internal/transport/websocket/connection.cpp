#include "internal/transport/websocket/connection.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url.hpp>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/platform/console.h"
#include "internal/platform/net.h"
#include "internal/transport/websocket/proxy.h"
#include "internal/transport/websocket/tls.h"
#include "internal/formats/text.h"

namespace tarvex::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using Tcp = asio::ip::tcp;
using base::Error;
using base::Fail;
using base::TimePoint;

namespace {

const char* kMalformedURL = "malformed ws or wss URL";

struct Target {
  bool tls = false;
  std::string scheme;
  std::string host;        // for resolving, SNI and certificate checks
  std::string port;
  std::string host_header;  // host[:port] as written in the URL
  std::string resource;    // path and query
};

Result<Target> ParseTarget(const std::string& text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return Fail(kMalformedURL);
  Target t;
  t.scheme = formats::ToLower(std::string(parsed->scheme()));
  if (t.scheme != "ws" && t.scheme != "wss") return Fail(kMalformedURL);
  t.tls = t.scheme == "wss";
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return Fail(kMalformedURL);
  if (parsed->host_type() == boost::urls::host_type::ipv6) {
    t.host = parsed->host_ipv6_address().to_string();
  } else {
    t.host = std::string(parsed->host_address());
  }
  t.port = parsed->has_port() ? std::string(parsed->port()) : (t.tls ? "443" : "80");
  t.host_header = std::string(parsed->encoded_host_and_port());
  t.resource = std::string(parsed->encoded_target());
  if (t.resource.empty() || t.resource[0] != '/') t.resource = "/" + t.resource;
  return t;
}

void SetSocketOptions(Tcp::socket& s, const DialOptions& o) {
  auto secs = [](Duration d) { return std::max(1, static_cast<int>(std::chrono::ceil<std::chrono::seconds>(d).count())); };
  int idle = secs(o.keep_alive_idle), interval = secs(o.keep_alive_interval), count = std::max(1, o.keep_alive_probes);
  platform::SetNoInherit(static_cast<std::uintptr_t>(s.native_handle()));
  platform::SetTcpKeepAlive(static_cast<std::uintptr_t>(s.native_handle()), idle, interval, count);
  boost::system::error_code ec;
  s.set_option(Tcp::no_delay(true), ec);
}

Error FromCode(const boost::system::error_code& ec) { return Error(ec.message()); }

// The TCP stream under the WebSocket. Its own type (an unlimited rate policy
// of ours) lets the closing handshake below be ours too, and the policy
// carries how long that handshake may wait for the server.
class CloseGracePolicy {
 public:
  Duration grace = std::chrono::seconds(1);

 private:
  friend class beast::rate_policy_access;
  static constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
  std::size_t available_read_bytes() const noexcept { return kAll; }
  std::size_t available_write_bytes() const noexcept { return kAll; }
  void transfer_read_bytes(std::size_t) const noexcept {}
  void transfer_write_bytes(std::size_t) const noexcept {}
  void on_timer() const noexcept {}
};
using TcpStream = beast::basic_stream<Tcp, asio::any_io_executor, CloseGracePolicy>;

// After a close frame has gone out (an answer to the server's close, or the
// close that a protocol error sends), the WebSocket waits for the server to
// end the connection. A server that keeps it open must not hold the reader:
// after the grace the socket is closed, and the read fails with the reason
// the connection was closing for.
template <class Teardown, class Handler>
void TeardownWithGrace(TcpStream& lowest, Teardown teardown, Handler&& handler) {
  auto timer = std::make_shared<asio::steady_timer>(lowest.get_executor(), lowest.rate_policy().grace);
  auto expired = std::make_shared<bool>(false);
  timer->async_wait([&lowest, expired](boost::system::error_code ec) {
    if (ec) return;
    *expired = true;
    lowest.socket().close(ec);
  });
  teardown([timer, expired, h = std::forward<Handler>(handler)](boost::system::error_code ec) mutable {
    timer->cancel();
    std::move(h)(*expired ? boost::system::error_code() : ec);
  });
}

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

constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// The WebSocket over one kind of stream; all calls run on the I/O thread.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual TcpStream& Lowest() = 0;
  virtual asio::awaitable<boost::system::error_code> Handshake(const Target& t, const DialOptions& o) = 0;
  virtual void Write(const std::string& data, std::function<void(boost::system::error_code)> done) = 0;
  virtual void Read(beast::flat_buffer& buf, std::function<void(boost::system::error_code, bool)> done) = 0;
  // Sends a close frame ("going away") and waits for the server's answer.
  virtual void CloseFrame(std::function<void()> done) = 0;
};

template <class Next>
class WsTransport : public Transport {
 public:
  template <class... Args>
  explicit WsTransport(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  TcpStream& Lowest() override { return beast::get_lowest_layer(ws_); }

  asio::awaitable<boost::system::error_code> Handshake(const Target& t, const DialOptions& o) override {
    if constexpr (!std::is_same_v<Next, TcpStream>) {
      boost::system::error_code ip_err;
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

  void Write(const std::string& data, std::function<void(boost::system::error_code)> done) override {
    ws_.binary(true);
    ws_.async_write(asio::buffer(data), [done](boost::system::error_code ec, std::size_t) { done(ec); });
  }

  void Read(beast::flat_buffer& buf, std::function<void(boost::system::error_code, bool)> done) override {
    ws_.async_read(buf, [this, done](boost::system::error_code ec, std::size_t) { done(ec, ws_.got_binary()); });
  }

  void CloseFrame(std::function<void()> done) override {
    ws_.async_close(ws::close_code::going_away, [done](boost::system::error_code) { done(); });
  }

 private:
  ws::stream<Next> ws_;
};

}  // namespace

struct Connection::Impl {
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::thread thread;
  std::optional<ssl::context> ssl_context;  // wss only: ws never touches OpenSSL
  Tcp::resolver resolver{ioc};
  std::unique_ptr<Transport> transport;
  asio::steady_timer dial_timer{ioc};
  asio::steady_timer write_timer{ioc};
  asio::steady_timer rearm_timer{ioc};
  asio::steady_timer leave_timer{ioc};
  bool dial_timed_out = false;  // I/O thread only
  std::optional<Error> dial_failure;  // a failure with its own text, set on the I/O thread
  bool write_timed_out = false;
  bool write_pending = false;

  Duration write_timeout{};
  std::mutex write_mu;                 // one write at a time
  std::optional<Error> write_err;      // guarded by write_mu
  std::optional<Error> read_err;       // touched only by the one receiver
  std::atomic<bool> closed{false};

  // Read-ahead: the I/O thread reads messages into `inbox` as they come, up
  // to kReadAhead of them or kReadAheadBytes, whichever comes first, so a
  // busy receiver takes several without a round trip to the I/O thread each.
  // Pausing at either limit keeps memory bounded without losing anything.
  // The receiver takes the whole inbox at once into `taken` and works
  // through it without the lock; the limits count both until it comes back
  // for more. The I/O thread wakes the receiver only when it sleeps.
  struct Inbound {
    boost::system::error_code ec;
    bool binary = false;
    beast::flat_buffer data;
    std::optional<Error> failure;  // the I/O thread itself failed
  };
  static constexpr std::size_t kReadAhead = 64;
  static constexpr std::size_t kReadAheadBytes = kMaxMessageBytes;
  std::mutex inbox_mu;
  std::condition_variable inbox_cv;
  std::deque<Inbound> inbox;      // guarded by inbox_mu
  std::size_t held = 0;            // messages in inbox and taken; guarded by inbox_mu
  std::size_t held_bytes = 0;      // their bytes; guarded by inbox_mu
  bool read_paused = false;        // guarded by inbox_mu
  bool receiver_waiting = false;   // guarded by inbox_mu
  std::deque<Inbound> taken;       // the receiver's batch; the receiver only
  std::size_t taken_count = 0;     // how many of it came in its batch
  std::size_t taken_bytes = 0;
  bool read_ended = false;       // I/O thread only
  beast::flat_buffer read_buffer;  // I/O thread only

  Impl() {
    thread = std::thread([this] { RunIo(); });
  }

  // The I/O thread. A handler that throws (out of memory, say) fails the
  // connection; it never ends the process.
  void RunIo() {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const boost::system::system_error& e) {
        FailIo(e.code().message());  // what() would name the library's source file
      } catch (const std::exception& e) {
        FailIo(e.what());
      } catch (...) {
        FailIo("unknown exception");
      }
    }
  }

  void FailIo(const std::string& what) {
    CloseSocket();
    read_ended = true;
    {
      std::lock_guard<std::mutex> lock(inbox_mu);
      ++held;
      inbox.push_back(Inbound{boost::system::errc::make_error_code(boost::system::errc::io_error), false, {},
                              Error("connection failed: " + what)});
    }
    inbox_cv.notify_all();
  }

  bool InboxFull() const { return held >= kReadAhead || held_bytes >= kReadAheadBytes; }

  ~Impl() {
    work.reset();
    ioc.stop();
    if (thread.joinable()) thread.join();
  }

  // Runs fn on the I/O thread and waits for it to report.
  template <class T, class Fn>
  T OnIo(Fn fn) {
    auto p = std::make_shared<std::promise<T>>();
    auto f = p->get_future();
    asio::post(ioc, [p, fn]() mutable { fn(p); });
    try {
      return f.get();
    } catch (const std::future_error&) {
      // The I/O thread failed before it could report.
      return boost::system::errc::make_error_code(boost::system::errc::io_error);
    }
  }

  // Ends a deadline's wait (I/O thread). Asio leaves its timer descriptor set
  // for a cancelled wait and would wake the idle thread when that time comes;
  // a far wait scheduled and cancelled at once makes it set the descriptor
  // again from the waits still live.
  void EndWait(asio::steady_timer& timer) {
    timer.cancel();
    rearm_timer.expires_after(std::chrono::hours(1));
    rearm_timer.async_wait([](boost::system::error_code) {});
    rearm_timer.cancel();
  }

  boost::system::error_code CloseSocket() {
    boost::system::error_code ec;
    resolver.cancel();
    if (transport) transport->Lowest().socket().close(ec);
    return ec;
  }

  // Wakes a receiver (after a close or a cancellation).
  void WakeReceiver() {
    { std::lock_guard<std::mutex> lock(inbox_mu); }
    inbox_cv.notify_all();
  }

  // Reads the next message unless the inbox is full (I/O thread only).
  void StartRead() {
    if (read_ended) return;
    {
      std::lock_guard<std::mutex> lock(inbox_mu);
      if (InboxFull()) {
        read_paused = true;
        return;
      }
    }
    read_buffer.clear();
    transport->Read(read_buffer, [this](boost::system::error_code ec, bool binary) {
      Inbound in{ec, binary, std::move(read_buffer), std::nullopt};
      read_buffer = beast::flat_buffer();
      if (ec) read_ended = true;
      bool wake = false;
      {
        std::lock_guard<std::mutex> lock(inbox_mu);
        ++held;
        held_bytes += in.data.size();
        inbox.push_back(std::move(in));
        wake = receiver_waiting;
      }
      if (wake) inbox_cv.notify_one();
      StartRead();
    });
  }

  // Waits for messages and moves them all into `taken` (receiver only). An
  // error once the connection is closed or `ctx` ends first; like a read
  // that timed out, the end of `ctx` ends the connection's reading for good.
  Status TakeInbox(const Context& ctx) {
    std::unique_lock<std::mutex> lock(inbox_mu);
    // The batch just worked through leaves the read-ahead.
    held -= taken_count;
    held_bytes -= taken_bytes;
    taken_count = taken_bytes = 0;
    if (read_paused && !InboxFull()) {
      read_paused = false;
      asio::post(ioc, [this] { StartRead(); });
    }
    if (inbox.empty() && !closed) {
      lock.unlock();
      if (auto ended = WaitInbox(ctx)) {
        asio::post(ioc, [this] { CloseSocket(); });
        return Fail(*ended);
      }
      lock.lock();
    }
    if (closed) return Fail(FromCode(asio::error::operation_aborted));
    taken.swap(inbox);
    taken_count = taken.size();
    for (const auto& in : taken) taken_bytes += in.data.size();
    return base::Ok();
  }

  // Sleeps until the inbox holds a message or the connection is closed. When
  // `ctx` ends first: its error if it was cancelled, a timeout if its
  // deadline passed.
  std::optional<Error> WaitInbox(const Context& ctx) {
    bool canceled = false;  // guarded by inbox_mu
    auto on_cancel = ctx.OnCancel([this, &canceled] {
      {
        std::lock_guard<std::mutex> lock(inbox_mu);
        canceled = true;
      }
      inbox_cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(inbox_mu);
    auto ready = [&] { return !inbox.empty() || canceled || closed; };
    receiver_waiting = true;
    if (auto deadline = ctx.Deadline()) {
      inbox_cv.wait_until(lock, *deadline, ready);
    } else {
      inbox_cv.wait(lock, ready);
    }
    receiver_waiting = false;
    if (!inbox.empty() || closed) return std::nullopt;
    return canceled ? *ctx.Err() : FromCode(beast::error::timeout);
  }

  asio::awaitable<boost::system::error_code> DialSteps(Target t, DialOptions o) {
    std::string connect_host = t.host, connect_port = t.port;
    std::optional<Proxy> proxy;
    if (std::string p = ProxyFor(ProxyEnvFromProcess(), t.scheme, t.host, t.port); !p.empty()) {
      auto parsed = ParseProxy(p);
      if (!parsed) {
        dial_failure = parsed.error();
        co_return boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
      }
      proxy = *parsed;
      connect_host = proxy->host;
      connect_port = proxy->port;
    }
    auto [rec, endpoints] = co_await resolver.async_resolve(connect_host, connect_port, kTuple);
    if (rec) co_return rec;
    auto [cec, ep] = co_await transport->Lowest().async_connect(endpoints, kTuple);
    if (cec) co_return cec;
    SetSocketOptions(transport->Lowest().socket(), o);
    if (proxy) {
      auto [wec, wn] =
          co_await asio::async_write(transport->Lowest(), asio::buffer(ConnectRequest(*proxy, t.host, t.port)), kTuple);
      if (wec) co_return wec;
      beast::flat_buffer buf;
      http::response_parser<http::empty_body> parser;
      parser.skip(true);
      auto [hec, hn] = co_await http::async_read_header(transport->Lowest(), buf, parser, kTuple);
      if (hec) co_return hec;
      if (parser.get().result_int() != 200) {
        dial_failure = Error(std::to_string(parser.get().result_int()) + " " + std::string(parser.get().reason()));
        co_return boost::system::errc::make_error_code(boost::system::errc::connection_refused);
      }
    }
    auto ec = co_await transport->Handshake(t, o);
    if (ec == boost::system::errc::protocol_not_supported) {
      dial_failure = Error("upgrade response names an extension or subprotocol that was not offered");
    }
    co_return ec;
  }
};

Status CheckURL(const std::string& url) {
  if (auto target = ParseTarget(url); !target) return Fail(target.error());
  return base::Ok();
}

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  Close();
  impl_.reset();
}

Result<std::unique_ptr<Connection>> Connection::Dial(const Context& ctx, const std::string& url,
                                                     const DialOptions& options) {
  auto target = ParseTarget(url);
  if (!target) return Fail(target.error());
  if (auto err = ctx.Err()) return Fail(*err);
  auto impl = std::make_unique<Impl>();
  impl->write_timeout = options.write_timeout;
  if (target->tls) {
    impl->ssl_context.emplace(ssl::context::tls_client);
    if (auto st = TrustRoots(impl->ssl_context->native_handle(), options.extra_roots_pem); !st) return Fail(st.error());
    impl->transport = std::make_unique<WsTransport<beast::ssl_stream<TcpStream>>>(impl->ioc, *impl->ssl_context);
  } else {
    impl->transport = std::make_unique<WsTransport<TcpStream>>(impl->ioc);
  }
  impl->transport->Lowest().rate_policy().grace = options.close_grace;

  TimePoint deadline = base::After(options.handshake_timeout);
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  Impl* raw = impl.get();
  // Cancellation and the time limit both end the dial by closing the socket.
  auto reg = ctx.OnCancel([raw] { asio::post(raw->ioc, [raw] { raw->CloseSocket(); }); });
  auto p = std::make_shared<std::promise<boost::system::error_code>>();
  auto f = p->get_future();
  asio::post(raw->ioc, [raw, deadline, p, t = *target, options] {
    raw->dial_timer.expires_at(deadline);
    raw->dial_timer.async_wait([raw](boost::system::error_code ec) {
      if (ec) return;
      raw->dial_timed_out = true;
      raw->CloseSocket();
    });
    asio::co_spawn(raw->ioc, raw->DialSteps(t, options),
                   [raw, p](std::exception_ptr e, boost::system::error_code ec) {
                     raw->EndWait(raw->dial_timer);
                     if (e) ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
                     if (ec && raw->dial_timed_out) ec = beast::error::timeout;
                     p->set_value(ec);
                   });
  });
  boost::system::error_code ec = f.get();
  if (ec) {
    if (auto err = ctx.Err(); err && ec != beast::error::timeout) return Fail(*err);
    if (raw->dial_failure) return Fail(*raw->dial_failure);
    return Fail(FromCode(ec));
  }
  asio::post(raw->ioc, [raw] { raw->StartRead(); });
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

Status Connection::Send(const Context& ctx, const v1::Envelope& env) {
  // A caller that has given up must not change the room any more.
  if (auto err = ctx.Err()) return Fail(*err);
  if (auto st = protocol::Validate(&env); !st) return st;
  auto bytes = protocol::Marshal(env);
  if (!bytes) return Fail(Error::Context("encode envelope", bytes.error()));
  std::lock_guard<std::mutex> lock(impl_->write_mu);
  if (impl_->write_err) return Fail(*impl_->write_err);
  TimePoint deadline = base::After(impl_->write_timeout);
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  Impl* impl = impl_.get();
  const std::string* data = &*bytes;
  auto ec = impl->OnIo<boost::system::error_code>([impl, data, deadline](auto p) {
    impl->write_timed_out = false;
    impl->write_pending = true;
    impl->write_timer.expires_at(deadline);
    impl->write_timer.async_wait([impl](boost::system::error_code tec) {
      if (tec || !impl->write_pending) return;
      impl->write_timed_out = true;
      impl->CloseSocket();
    });
    impl->transport->Write(*data, [impl, p](boost::system::error_code wec) {
      impl->write_pending = false;
      impl->EndWait(impl->write_timer);
      if (wec && impl->write_timed_out) wec = beast::error::timeout;
      p->set_value(wec);
    });
  });
  if (ec) {
    impl_->write_err = FromCode(ec);
    return Fail(*impl_->write_err);
  }
  return base::Ok();
}

Result<v1::Envelope> Connection::Receive(const Context& ctx) {
  if (impl_->read_err) return Fail(*impl_->read_err);
  Impl* impl = impl_.get();
  if (impl->taken.empty()) {
    if (auto st = impl->TakeInbox(ctx); !st) {
      impl->read_err = st.error();
      return Fail(*impl->read_err);
    }
  }
  // What was read ahead is not handed out after Close.
  if (impl->closed) {
    impl->read_err = FromCode(asio::error::operation_aborted);
    return Fail(*impl->read_err);
  }
  Impl::Inbound in = std::move(impl->taken.front());
  impl->taken.pop_front();
  if (in.failure) {
    impl_->read_err = in.failure;
    return Fail(*impl_->read_err);
  }
  if (in.ec) {
    impl_->read_err = FromCode(in.ec);
    return Fail(*impl_->read_err);
  }
  if (!in.binary) return Fail("only binary protobuf messages are accepted");
  auto data = in.data.cdata();
  v1::Envelope env;
  auto st = protocol::Unmarshal(std::string_view(static_cast<const char*>(data.data()), data.size()), &env);
  if (!st) return Fail(Error::Context("decode envelope", st.error()));
  if (auto vst = protocol::Validate(&env); !vst) return Fail(vst.error());
  return env;
}

void Connection::Leave(TimePoint until) {
  if (impl_ == nullptr || impl_->closed) return;
  Impl* impl = impl_.get();
  {
    // The close frame is a write like any other: never beside one.
    std::lock_guard<std::mutex> lock(impl->write_mu);
    if (!impl->write_err) {
      impl->OnIo<boost::system::error_code>([impl, until](auto p) {
        auto reported = std::make_shared<bool>(false);
        auto report = [impl, p, reported] {
          if (std::exchange(*reported, true)) return;
          impl->EndWait(impl->leave_timer);
          p->set_value(boost::system::error_code());
        };
        impl->leave_timer.expires_at(until);
        impl->leave_timer.async_wait([impl, report](boost::system::error_code ec) {
          if (ec) return;
          impl->CloseSocket();
          report();
        });
        impl->transport->CloseFrame(report);
      });
    }
  }
  Close();
}

Status Connection::Close() {
  if (impl_ == nullptr || impl_->closed.exchange(true)) return base::Ok();
  Impl* impl = impl_.get();
  impl->WakeReceiver();
  auto ec = impl->OnIo<boost::system::error_code>([impl](auto p) { p->set_value(impl->CloseSocket()); });
  if (ec) return Fail(FromCode(ec));
  return base::Ok();
}

}  // namespace tarvex::websocket
