/*
 * Runs a WebSocket server on one I/O thread and bridges it to blocking calls made by tests. Each
 * accepted socket gets a coroutine that does the optional TLS handshake and the HTTP upgrade, then
 * a read loop that parses envelopes, stores them in the connection's inbox and passes them to a
 * script handler if one is set. Sends from other threads are posted to the I/O thread, while waits
 * block on a mutex and condition variable that the I/O thread signals. Construction opens the port
 * before the thread starts; Stop closes the sockets, joins the thread and then lets go of the
 * connections.
 */
#include "internal/testing/fake_room.h"

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/platform/net.h"

namespace tarvex::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
namespace ssl = asio::ssl;
using Tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

// Makes co_await yield the error code as a tuple element instead of throwing, so the coroutines
// below unpack it and branch on it.
constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

// One server-side WebSocket over a plain or TLS stream (I/O thread only).
class ServerWs {
 public:
  virtual ~ServerWs() = default;
  virtual asio::awaitable<ErrorCode> Handshake(bool refuse, std::string* path) = 0;
  virtual void Read(beast::flat_buffer& buf, std::function<void(ErrorCode, bool)> done) = 0;
  // The data is taken by reference and not copied, so the caller must keep it alive until done
  // runs; Pump does this by letting its callback share the entry. The same holds for WriteFrames.
  virtual void Write(const std::string& data, bool binary, std::function<void(ErrorCode)> done) = 0;
  virtual void Ping(const std::string& payload, std::function<void(ErrorCode)> done) = 0;
  // Writes bytes that are already WebSocket frames below the WebSocket layer.
  virtual void WriteFrames(const std::string& bytes, std::function<void(ErrorCode)> done) = 0;
  virtual void CloseFrame(std::function<void(ErrorCode)> done) = 0;
  virtual void OnPong(std::function<void(std::string)> fn) = 0;
  virtual void CloseSocket() = 0;
};

// Next is the stream under the WebSocket: a plain tcp_stream, or an ssl_stream around one. The
// template lets both share this code behind the virtual interface.
template <class Next>
class ServerWsImpl : public ServerWs {
 public:
  template <class... Args>
  explicit ServerWsImpl(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  // Reads the HTTP request itself rather than leaving that to the WebSocket accept, because it
  // needs the target for the path and must be able to answer with a plain HTTP response. An error
  // is returned, not thrown, and Session then closes the socket.
  asio::awaitable<ErrorCode> Handshake(bool refuse, std::string* path) override {
    // Only a TLS stream has async_handshake, so the branch must be dropped at compile time for the
    // plain stream.
    if constexpr (!std::is_same_v<Next, beast::tcp_stream>) {
      auto [ec] = co_await ws_.next_layer().async_handshake(ssl::stream_base::server, kTuple);
      if (ec) co_return ec;
    }
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [rec, n] = co_await http::async_read(ws_.next_layer(), buf, req, kTuple);
    if (rec) co_return rec;
    *path = std::string(req.target());
    if (refuse) {
      http::response<http::string_body> res{http::status::forbidden, 11};
      res.body() = "refused";
      res.prepare_payload();
      co_await http::async_write(ws_.next_layer(), res, kTuple);
      // The answer goes out before the connection ends (closed at once, a
      // socket may drop what it has not sent yet, as Wine's does): the room
      // stops sending and waits for the client to go.
      auto& socket = beast::get_lowest_layer(ws_).socket();
      ErrorCode ignored;
      socket.shutdown(Tcp::socket::shutdown_send, ignored);
      char byte;
      // Ends when the client closes its side, fails, or sends a byte; the result does not matter,
      // since the error below is returned either way.
      co_await socket.async_read_some(asio::buffer(&byte, 1), kTuple);
      // The refusal was delivered as intended, but it is reported as an error so that Session does
      // not count the connection or start reading from it.
      co_return make_error_code(boost::system::errc::connection_refused);
    }
    // Zero lifts Beast's limit on the size of an incoming message, so large envelopes reach the
    // parser.
    ws_.read_message_max(0);
    // The request has already been consumed from the stream, so it is handed over here; an accept
    // without it would wait for a second one.
    auto [aec] = co_await ws_.async_accept(req, kTuple);
    co_return aec;
  }

  void Read(beast::flat_buffer& buf, std::function<void(ErrorCode, bool)> done) override {
    // got_binary describes the message just read, so it is taken in the completion, before another
    // read can start.
    ws_.async_read(buf, [this, done](ErrorCode ec, std::size_t) { done(ec, ws_.got_binary()); });
  }
  void Write(const std::string& data, bool binary, std::function<void(ErrorCode)> done) override {
    ws_.binary(binary);
    ws_.async_write(asio::buffer(data), [done](ErrorCode ec, std::size_t) { done(ec); });
  }
  void WriteFrames(const std::string& bytes, std::function<void(ErrorCode)> done) override {
    // Goes to the layer below the WebSocket, so Beast adds no header and checks nothing. It must
    // not overlap a WebSocket write, or the bytes of two frames would mix; Pump's one-at-a-time
    // rule ensures that.
    asio::async_write(ws_.next_layer(), asio::buffer(bytes), [done](ErrorCode ec, std::size_t) { done(ec); });
  }
  void Ping(const std::string& payload, std::function<void(ErrorCode)> done) override {
    ws_.async_ping(ws::ping_data(payload.c_str()), [done](ErrorCode ec) { done(ec); });
  }
  void CloseFrame(std::function<void(ErrorCode)> done) override {
    ws_.async_close(ws::close_code::normal, [done](ErrorCode ec) { done(ec); });
  }
  void OnPong(std::function<void(std::string)> fn) override {
    // Beast runs this callback from within read operations, so pongs are noticed only while a read
    // is pending and wait while reading is paused. Pings and close frames arrive here too and are
    // filtered out.
    ws_.control_callback([fn](ws::frame_type kind, beast::string_view payload) {
      if (kind == ws::frame_type::pong) fn(std::string(payload));
    });
  }
  void CloseSocket() override {
    ErrorCode ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  ws::stream<Next> ws_;
};

// One queued write. The binary flag matters only for kData; the other kinds ignore it.
struct Out {
  enum Kind { kData, kFrames, kPing, kClose } kind;
  std::string data;
  bool binary = true;
};

}  // namespace

// The shared state behind RoomConn handles. The fields from inbox to close_frame are guarded by mu
// because test threads read them; the group further down belongs to the I/O thread and has no
// lock. Pending operations hold a shared_ptr to it, so it outlives the handles while work is under
// way.
struct RoomConn::Impl : std::enable_shared_from_this<RoomConn::Impl> {
  // Refers to the room's io_context, so sending, dropping or pausing through a handle needs the
  // room to exist still.
  asio::io_context& ioc;
  std::unique_ptr<ServerWs> ws;
  std::function<void(RoomConn&, const v1::Envelope&)> handler;  // I/O thread only
  std::function<void(RoomConn&)> on_close;                      // I/O thread only

  mutable std::mutex mu;
  std::condition_variable cv;
  std::deque<v1::Envelope> inbox;
  std::vector<v1::Envelope> all;
  std::vector<std::string> pongs;
  std::string path;
  bool closed = false;
  bool close_frame = false;       // the client ended with a close frame
  // Set once after the upgrade and not reset on close; Broadcast reads it from other threads.
  // Writes to a closed connection are stopped by dead in Pump instead.
  std::atomic<bool> open{false};  // the upgrade has been accepted

  // I/O thread only.
  std::deque<Out> outq;
  bool writing = false;
  bool paused = false;
  bool reading = false;
  bool dead = false;
  beast::flat_buffer buf;

  explicit Impl(asio::io_context& io) : ioc(io) {}

  // May run several times for one connection, for example from Drop and again when the aborted
  // read completes. The dead flag makes on_close run only the first time. The callback runs
  // without mu held, so it may call methods of the connection that take the lock.
  void MarkClosed() {
    if (!dead && on_close) {
      RoomConn conn(shared_from_this());
      on_close(conn);
    }
    dead = true;
    {
      std::lock_guard<std::mutex> lock(mu);
      closed = true;
    }
    cv.notify_all();
  }

  // Starts a read unless one is pending. The reading flag keeps it to one read at a time, as Beast
  // requires, even when PauseReading(false) is called twice.
  void StartRead() {
    if (dead || paused || reading) return;
    reading = true;
    // Beast appends to the buffer, so the previous message must be removed or it would be parsed
    // together with the next.
    buf.clear();
    auto self = shared_from_this();
    ws->Read(buf, [self](ErrorCode ec, bool binary) {
      self->reading = false;
      if (ec) {
        // This error means a close handshake took place; a dropped connection gives another error
        // and leaves close_frame false.
        if (ec == ws::error::closed) {
          std::lock_guard<std::mutex> lock(self->mu);
          self->close_frame = true;
        }
        // The client has gone (or broke the protocol): its socket is
        // closed here, not left half-open until the room stops.
        self->ws->CloseSocket();
        // Frees the storage now, since the room keeps the connection's state until Stop.
        self->buf = beast::flat_buffer();
        self->MarkClosed();
        return;
      }
      v1::Envelope env;
      auto data = self->buf.cdata();
      // Text messages and binary ones that do not parse are skipped: they are not recorded, the
      // handler does not see them, and reading goes on.
      if (binary && env.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
        {
          std::lock_guard<std::mutex> lock(self->mu);
          self->inbox.push_back(env);
          self->all.push_back(env);
        }
        self->cv.notify_all();
        // Runs after the envelope is recorded and with mu released, so a handler may call Received
        // or Send. The next read starts only when it returns, so a slow handler holds up the whole
        // room's I/O thread.
        if (self->handler) {
          RoomConn conn(self);
          self->handler(conn, env);
        }
      }
      self->StartRead();
    });
  }

  void Enqueue(Out out) {
    // A handler's reply goes out before anything a test thread sends later.
    if (ioc.get_executor().running_in_this_thread()) {
      outq.push_back(std::move(out));
      Pump();
      return;
    }
    auto self = shared_from_this();
    asio::post(ioc, [self, out = std::move(out)]() mutable {
      self->outq.push_back(std::move(out));
      self->Pump();
    });
  }

  // Writes one entry at a time, in queue order, since Beast allows only one write in progress.
  // Each completion clears writing and calls this again, whatever the error; once the connection
  // is dead the chain stops and what is left in the queue is not sent.
  void Pump() {
    if (writing || outq.empty() || dead) return;
    writing = true;
    auto self = shared_from_this();
    // The entry is moved to shared storage because the write only refers to its bytes; the
    // callback's copy of the pointer keeps them alive until it finishes.
    auto out = std::make_shared<Out>(std::move(outq.front()));
    outq.pop_front();
    auto done = [self, out](ErrorCode) {
      self->writing = false;
      self->Pump();
    };
    switch (out->kind) {
      case Out::kData:
        ws->Write(out->data, out->binary, done);
        break;
      case Out::kFrames:
        ws->WriteFrames(out->data, done);
        break;
      case Out::kPing:
        ws->Ping(out->data, done);
        break;
      case Out::kClose:
        ws->CloseFrame(done);
        break;
    }
  }
};

void RoomConn::Send(const v1::Envelope& env) { SendRaw(env.SerializeAsString(), true); }
void RoomConn::SendRaw(std::string bytes, bool binary) { impl_->Enqueue(Out{Out::kData, std::move(bytes), binary}); }
void RoomConn::SendFramed(const std::vector<std::string>& payloads) {
  std::string bytes;
  for (const auto& p : payloads) {
    // A server's frames are not masked: FIN + binary opcode, then the length.
    bytes.push_back(static_cast<char>(0x82));
    // The length takes the shortest form the WebSocket format allows. A payload of 100 bytes gets
    // the single byte 100; one of 300 gets 126, then 0x01 0x2C; one of 65536 gets 127, then eight
    // bytes, high byte first: 0 0 0 0 0 1 0 0.
    const std::uint64_t n = p.size();
    if (n < 126) {
      bytes.push_back(static_cast<char>(n));
    } else if (n < 65536) {
      bytes.push_back(126);
      for (int shift = 8; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((n >> shift) & 0xff));
    } else {
      bytes.push_back(127);
      for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<char>((n >> shift) & 0xff));
    }
    bytes += p;
  }
  // All the frames form one queue entry, so no other message can come between them.
  impl_->Enqueue(Out{Out::kFrames, std::move(bytes), true});
}
void RoomConn::SendBytes(std::string bytes) { impl_->Enqueue(Out{Out::kFrames, std::move(bytes), true}); }
void RoomConn::SendClose() { impl_->Enqueue(Out{Out::kClose, "", true}); }
void RoomConn::SendPing(std::string payload) { impl_->Enqueue(Out{Out::kPing, std::move(payload), true}); }

// Posted because the socket belongs to the I/O thread, so the connection may still be open on
// return; WaitClosed tells when it has ended. The lambda owns the state, so the handle may be
// destroyed at once.
void RoomConn::Drop() {
  auto impl = impl_;
  asio::post(impl->ioc, [impl] {
    impl->ws->CloseSocket();
    impl->MarkClosed();
  });
}

void RoomConn::PauseReading(bool paused) {
  auto impl = impl_;
  asio::post(impl->ioc, [impl, paused] {
    impl->paused = paused;
    // Does nothing when pausing. A read already pending is not cancelled, so one more message may
    // still be received after a pause.
    impl->StartRead();
  });
}

// Takes the envelope out of the inbox, so each is returned once; Received still lists it. Returns
// nullopt on timeout, also when the connection closes while waiting, which does not cut the wait
// short.
std::optional<v1::Envelope> RoomConn::Next(Millis timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->inbox.empty(); })) return std::nullopt;
  v1::Envelope env = std::move(impl_->inbox.front());
  impl_->inbox.pop_front();
  return env;
}

// Envelopes of other kinds are taken from the inbox and dropped, so a later Next does not see
// them.
std::optional<v1::Envelope> RoomConn::NextOfKind(v1::EnvelopeKind kind, Millis timeout) {
  // One deadline covers all the rounds, so a stream of other kinds cannot stretch the wait. What
  // is left is cut to whole milliseconds: 0.8 ms counts as 0 and ends it.
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<Millis>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto env = Next(left);
    if (!env) return std::nullopt;
    if (env->kind() == kind) return env;
  }
}

std::vector<v1::Envelope> RoomConn::Received() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->all;
}

bool RoomConn::WaitClosed(Millis timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  return impl_->cv.wait_for(lock, timeout, [&] { return impl_->closed; });
}

bool RoomConn::ClosedWithFrame() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->close_frame;
}

bool RoomConn::WaitPong(const std::string& payload, Millis timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // Pongs are searched, not consumed, so one that came before the call satisfies it at once, and a
  // repeated payload cannot be told from the earlier one.
  return impl_->cv.wait_for(lock, timeout, [&] {
    return std::find(impl_->pongs.begin(), impl_->pongs.end(), payload) != impl_->pongs.end();
  });
}

std::vector<std::string> RoomConn::Pongs() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->pongs;
}

std::string RoomConn::Path() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->path;
}

// The room's state. The fields from mu down to stopped are shared with test threads under mu; the
// options and the port are set before the thread starts and only read afterwards.
struct FakeRoom::Impl : std::enable_shared_from_this<FakeRoom::Impl> {
  asio::io_context ioc;
  Tcp::acceptor acceptor{ioc};
  ssl::context ssl_context{ssl::context::tls_server};
  Options options;
  std::thread thread;
  int port = 0;

  std::mutex mu;
  std::condition_variable cv;
  // fresh holds accepted connections not yet returned by WaitConnection, while conns holds every
  // one that reached Session, refused ones included, so that Stop can close them.
  std::deque<std::shared_ptr<RoomConn>> fresh;
  std::vector<std::shared_ptr<RoomConn::Impl>> conns;
  int accepted = 0;
  bool refuse = false;
  std::shared_ptr<Script> script;
  bool stopped = false;

  // Runs once per socket: picks the stream type, does the handshake, installs the callbacks,
  // announces the connection and starts reading. It then ends, and the read loop keeps the
  // connection going.
  asio::awaitable<void> Session(Tcp::socket socket) {
    ErrorCode nec;
    // Turns off Nagle's algorithm, so small envelopes are not held back to be merged.
    socket.set_option(Tcp::no_delay(true), nec);
    auto conn = std::make_shared<RoomConn::Impl>(ioc);
    if (options.tls) {
      conn->ws = std::make_unique<ServerWsImpl<beast::ssl_stream<beast::tcp_stream>>>(std::move(socket), ssl_context);
    } else {
      conn->ws = std::make_unique<ServerWsImpl<beast::tcp_stream>>(std::move(socket));
    }
    bool refuse_now;
    std::shared_ptr<Script> s;
    {
      // Refusal and script are fixed here, before the handshake, so a later SetRefuse or Serve
      // affects only connections that come after. The connection is listed now so that Stop can
      // also close one still in its handshake.
      std::lock_guard<std::mutex> lock(mu);
      refuse_now = refuse;
      s = script;
      conns.push_back(conn);
    }
    std::string path;
    ErrorCode ec = co_await conn->ws->Handshake(refuse_now, &path);
    if (ec) {
      // No callbacks are installed yet, so a failed or refused upgrade does not trigger on_close.
      conn->ws->CloseSocket();
      conn->MarkClosed();
      co_return;
    }
    KeepPongs(conn);
    {
      std::lock_guard<std::mutex> lock(conn->mu);
      conn->path = path;
    }
    if (s) {
      // on_envelope replaces the built-in answers entirely. The callbacks must be in place before
      // StartRead, or the first envelope could miss them.
      conn->handler = s->on_envelope ? s->on_envelope : ScriptHandler(s);
      conn->on_close = s->on_close;
    }
    {
      std::lock_guard<std::mutex> lock(mu);
      ++accepted;
      fresh.push_back(std::make_shared<RoomConn>(conn));
    }
    cv.notify_all();
    conn->open = true;
    conn->StartRead();
  }

  // Records the payload of every pong the connection receives.
  static void KeepPongs(const std::shared_ptr<RoomConn::Impl>& conn) {
    // The connection owns the WebSocket, which owns this callback; a shared_ptr here would form a
    // cycle and neither would be freed.
    std::weak_ptr<RoomConn::Impl> weak = conn;
    conn->ws->OnPong([weak](std::string payload) {
      if (auto c = weak.lock()) {
        {
          std::lock_guard<std::mutex> lock(c->mu);
          c->pongs.push_back(std::move(payload));
        }
        c->cv.notify_all();
      }
    });
  }

  // Answers hello and join as a room would, with the script's principal and
  // snapshot, and anything else with the script's on_request.
  static std::function<void(RoomConn&, const v1::Envelope&)> ScriptHandler(std::shared_ptr<Script> s) {
    return [s](RoomConn& c, const v1::Envelope& env) {
      switch (env.kind()) {
        case v1::ENVELOPE_KIND_HELLO_REQUEST: {
          v1::HelloResponse r;
          r.mutable_principal()->set_principal_id(s->principal_id);
          r.mutable_principal()->set_subject_type(v1::SUBJECT_TYPE_AGENT);
          c.Send(ReplyTo(env, v1::ENVELOPE_KIND_HELLO_RESPONSE, r));
          return;
        }
        case v1::ENVELOPE_KIND_JOIN_ROOM_REQUEST:
          // snapshot is called for each join, so a script can return a state that changes during
          // the test.
          c.Send(ReplyTo(env, v1::ENVELOPE_KIND_ROOM_SNAPSHOT, s->snapshot ? s->snapshot() : v1::RoomSnapshot()));
          return;
        default:
          if (s->on_request) {
            // A nullopt reply sends nothing; the script may also send through the connection
            // itself, now or later.
            if (auto reply = s->on_request(c, env)) c.Send(*reply);
          }
      }
    };
  }

  void Accept() {
    acceptor.async_accept([self = shared_from_this()](ErrorCode ec, Tcp::socket socket) {
      // Closing the acceptor in Stop completes the pending accept with an error, and not starting
      // another lets the I/O thread finish.
      if (ec) return;
      asio::co_spawn(self->ioc, self->Session(std::move(socket)), asio::detached);
      self->Accept();
    });
  }
};

FakeRoom::FakeRoom() : FakeRoom(Options{}) {}

FakeRoom::FakeRoom(Options options) : FakeRoom(std::move(options), nullptr) {}

// The other constructors and Open end up here. The steps are ordered: the script is stored before
// accepting starts, so the first connection sees it, and the Asio calls that can fail throw before
// the thread exists.
FakeRoom::FakeRoom(Options options, std::shared_ptr<Script> script) : impl_(std::make_shared<Impl>()) {
  impl_->options = options;
  impl_->script = std::move(script);
  if (options.tls) {
    impl_->ssl_context.use_certificate_chain(asio::buffer(options.cert_pem));
    impl_->ssl_context.use_private_key(asio::buffer(options.key_pem), ssl::context::pem);
  }
  Tcp::endpoint ep(asio::ip::make_address(options.host), static_cast<unsigned short>(options.port));
  impl_->acceptor.open(ep.protocol());
  if (platform::ListenReusesAddress()) impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  // Asked of the socket after binding, because with port 0 the system has chosen the number.
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Queues the first accept before the thread starts; with no work pending, run() would return at
  // once.
  impl_->Accept();
  // The thread holds its own reference, so the state lives for as long as run() does.
  impl_->thread = std::thread([impl = impl_] { impl->ioc.run(); });
}

FakeRoom::~FakeRoom() { Stop(); }

const base::Error& ErrAddressInUse() {
  static const base::Error kErr("address already in use");
  return kErr;
}

base::Result<std::unique_ptr<FakeRoom>> FakeRoom::Open(Options options, Script script) {
  try {
    return std::unique_ptr<FakeRoom>(new FakeRoom(std::move(options), std::make_shared<Script>(std::move(script))));
  } catch (const boost::system::system_error& e) {
    // code().message(), not what(): the latter names the library's source.
    if (e.code() == asio::error::address_in_use) return base::Fail(ErrAddressInUse());
    return base::Fail(e.code().message());
  } catch (const std::exception& e) {
    return base::Fail(e.what());
  }
}

// Only the first call does the work; later ones, such as the destructor's after an explicit Stop,
// return early. It joins the I/O thread, so it must not be called from a script callback.
void FakeRoom::Stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
  }
  auto impl = impl_;
  // Closing happens on the I/O thread, where the sockets and flags are used without a lock.
  // MarkClosed also wakes tests blocked in WaitClosed.
  asio::post(impl->ioc, [impl] {
    ErrorCode ec;
    impl->acceptor.close(ec);
    for (auto& c : impl->conns) {
      c->ws->CloseSocket();
      c->MarkClosed();
    }
  });
  // With the acceptor and every socket closed, the pending operations end
  // with errors and the I/O thread runs out of work.
  if (impl->thread.joinable()) impl->thread.join();
  // Done after the join, when the I/O thread can no longer touch the list.
  impl->conns.clear();
}

std::string FakeRoom::URL() const {
  return std::string(impl_->options.tls ? "wss" : "ws") + "://" + impl_->options.host + ":" +
         std::to_string(impl_->port) + "/v1/connect";
}

int FakeRoom::Port() const { return impl_->port; }

// Hands out each connection once; returns null on timeout. Refused connections do not appear here,
// nor in Accepted.
std::shared_ptr<RoomConn> FakeRoom::WaitConnection(Millis timeout) {
  std::unique_lock<std::mutex> lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, timeout, [&] { return !impl_->fresh.empty(); })) return nullptr;
  auto c = impl_->fresh.front();
  impl_->fresh.pop_front();
  return c;
}

int FakeRoom::Accepted() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->accepted;
}

void FakeRoom::SetRefuse(bool refuse) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->refuse = refuse;
}

void FakeRoom::Serve(Script script) {
  // Replaces the pointer, not the object it refers to, so connections already served go on with
  // the script they started with.
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->script = std::make_shared<Script>(std::move(script));
}

void FakeRoom::Broadcast(const v1::Envelope& env) {
  std::vector<std::shared_ptr<RoomConn::Impl>> conns;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Works on a copy, so mu is not held while sending.
    conns = impl_->conns;
  }
  for (auto& c : conns) {
    // Skips connections whose upgrade has not finished, since they cannot carry WebSocket messages
    // yet.
    if (c->open) RoomConn(c).Send(env);
  }
}

v1::Envelope MakeEnvelope(v1::EnvelopeKind kind, const google::protobuf::Message& payload) {
  auto env = protocol::NewEnvelope(kind, payload);
  // When NewEnvelope rejects the kind or payload, the envelope is built by hand, so a test can
  // still send it. Such envelopes share the fixed id msg_raw, so the id does not tell them apart.
  if (!env) {
    v1::Envelope raw;
    raw.set_message_id("msg_raw");
    raw.set_protocol_major(1);
    raw.set_kind(kind);
    raw.set_payload(payload.SerializeAsString());
    return raw;
  }
  return *env;
}

v1::Envelope ReplyTo(const v1::Envelope& request, v1::EnvelopeKind kind, const google::protobuf::Message& payload) {
  v1::Envelope env = MakeEnvelope(kind, payload);
  // The request's message id becomes the reply's correlation id, which ties the two together; the
  // room id is copied along.
  env.set_correlation_id(request.message_id());
  env.set_room_id(request.room_id());
  return env;
}

v1::Envelope ErrorReply(const v1::Envelope& request, const std::string& code, const std::string& message) {
  v1::ErrorResponse err;
  err.set_code(code);
  err.set_message(message);
  return ReplyTo(request, v1::ENVELOPE_KIND_ERROR, err);
}

// Carries no correlation id, since it is given no request; where the reply must match one, use
// ReplyTo.
v1::Envelope HelloReply(const std::string& principal_id) {
  v1::HelloResponse r;
  r.mutable_principal()->set_principal_id(principal_id);
  return MakeEnvelope(v1::ENVELOPE_KIND_HELLO_RESPONSE, r);
}

v1::Envelope TaskChanged(const v1::Task& task, const std::string& actor, std::uint64_t sequence) {
  v1::RoomEvent ev;
  ev.set_type(v1::ROOM_EVENT_TYPE_TASK_CHANGED);
  // The event's room is taken from the task, so the two agree; a task without a room id gives an
  // event without one.
  ev.set_room_id(task.room_id());
  ev.set_sequence(sequence);
  *ev.mutable_task_event()->mutable_task() = task;
  ev.mutable_task_event()->set_actor_principal_id(actor);
  return MakeEnvelope(v1::ENVELOPE_KIND_ROOM_EVENT, ev);
}

// Room id and sequence stay unset in the event, unlike in TaskChanged.
v1::Envelope MessagePosted(const std::string& sender, const std::string& text, const std::string& message_id) {
  v1::RoomEvent ev;
  ev.set_type(v1::ROOM_EVENT_TYPE_MESSAGE_POSTED);
  ev.mutable_message()->set_sender_principal_id(sender);
  ev.mutable_message()->set_text(text);
  ev.mutable_message()->set_message_id(message_id);
  return MakeEnvelope(v1::ENVELOPE_KIND_ROOM_EVENT, ev);
}

std::string Encode(const v1::Envelope& env) { return env.SerializeAsString(); }

}  // namespace tarvex::testing
