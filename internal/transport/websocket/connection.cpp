#include "internal/transport/websocket/connection.h"

#include <boost/beast/websocket/error.hpp>
#include <deque>
#include <optional>
#include <thread>

#include "internal/base/sync.h"
#include "internal/transport/websocket/stream.h"
#include "internal/transport/websocket/tls.h"

namespace tarvex::websocket {

using base::Error;
using base::Fail;
using base::TimePoint;

namespace {

Error FromCode(const ErrorCode& ec) { return Error(ec.message()); }

ErrorCode Aborted() { return asio::error::operation_aborted; }

// A received message as an envelope, or why it is not one.
Result<v1::Envelope> Decode(bool binary, const beast::flat_buffer& buf) {
  if (!binary) return Fail("only binary protobuf messages are accepted");
  auto data = buf.cdata();
  v1::Envelope env;
  auto st = protocol::Unmarshal(std::string_view(static_cast<const char*>(data.data()), data.size()), &env);
  if (!st) return Fail(Error::Context("decode envelope", st.error()));
  if (auto vst = protocol::Validate(&env); !vst) return Fail(vst.error());
  return env;
}

// Ends a coroutine: one that failed with an exception hands it on to the
// I/O thread's loop, which fails the connection (Impl::RunIo).
constexpr auto kRethrow = [](std::exception_ptr e) {
  if (e) std::rethrow_exception(e);
};

// A read buffer that grew past this is let go once its message is handled,
// so that one large message does not hold its memory for the day.
constexpr std::size_t kKeptReadBuffer = 64 << 10;

}  // namespace

// One queued write: a message, or the close frame. The I/O thread sets `err`
// (on failure) and then closes `done`; the sender waits on `done`.
struct Outgoing {
  std::string bytes;
  bool close_frame = false;
  TimePoint deadline;
  std::optional<Error> err;
  base::Event done;
};

// Everything below runs on the I/O thread unless it says otherwise.
struct Connection::Impl {
  asio::io_context ioc{1};  // one thread runs it: posts from that thread take no lock
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  std::optional<ssl::context> ssl_context;  // wss only: ws never touches OpenSSL
  Tcp::resolver resolver{ioc};
  std::unique_ptr<Transport> transport;
  asio::steady_timer deadline_timer{ioc};  // the dial's, then each write's
  asio::steady_timer rearm_timer{ioc};
  bool timed_out = false;
  std::uint64_t deadlines = 0;  // counts the deadline's waits, to tell them apart
  std::optional<Error> dial_failure;
  Duration write_timeout{};
  std::atomic<bool> closed{false};  // any thread: Close has begun

  Receiver* receiver = nullptr;
  bool shut = false;   // Close ran: the receiver hears nothing more
  bool ended = false;  // the receiver heard OnEnd
  beast::flat_buffer read_buffer;
  std::deque<std::shared_ptr<Outgoing>> outgoing;
  std::shared_ptr<Outgoing> in_flight;
  bool writing = false;
  std::optional<Error> write_err;

  std::thread thread;  // last: it starts once everything above stands

  Impl() : thread([this] { RunIo(); }) {}

  // Stops the I/O thread, then finishes here what was still on its way: with
  // the socket closed and the timers cancelled every operation ends at once,
  // and frees what it holds (a pending operation of the WebSocket keeps the
  // stream's state alive, and that state keeps the operation).
  ~Impl() {
    work.reset();
    ioc.stop();
    if (thread.joinable()) thread.join();
    shut = true;
    CloseSocket();
    deadline_timer.cancel();
    rearm_timer.cancel();
    ioc.restart();
    for (int round = 0; round < 64 && ioc.poll() > 0; ++round) {
    }
  }

  // A handler that throws (out of memory, say) fails the connection; it never
  // ends the process.
  void RunIo() {
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const boost::system::system_error& e) {
        Fault(e.code().message());  // what() would name the library's source file
      } catch (const std::exception& e) {
        Fault(e.what());
      } catch (...) {
        Fault("unknown exception");
      }
    }
  }

  // After a failure of the loop or of a coroutine: reading ends with it, and
  // every write, queued or to come, fails with it.
  void Fault(const std::string& what) {
    const Error err("connection failed: " + what);
    CloseSocket();
    End(err);
    FailWrites(err);
  }

  // Any thread: runs `fn` on the I/O thread and waits until it has run.
  template <class Fn>
  void Call(Fn fn) {
    if (ioc.get_executor().running_in_this_thread()) return fn();
    auto ran = std::make_shared<base::Event>();
    asio::post(ioc, [fn, ran]() mutable {
      fn();
      ran->Close();
    });
    ran->Wait();
  }

  // Closes the socket when `deadline` passes, unless EndDeadline comes first.
  void CloseAt(TimePoint deadline) {
    timed_out = false;
    const std::uint64_t armed = ++deadlines;
    deadline_timer.expires_at(deadline);
    deadline_timer.async_wait([this, armed](ErrorCode ec) {
      // A wait that expired just as its work finished is not the next one's.
      if (ec || armed != deadlines) return;
      timed_out = true;
      CloseSocket();
    });
  }

  // Ends the deadline's wait. Asio leaves its timer descriptor set for a
  // cancelled wait and would wake the idle thread when that time comes; a far
  // wait scheduled and cancelled at once makes it set the descriptor again
  // from the waits still live.
  void EndDeadline() {
    ++deadlines;
    deadline_timer.cancel();
    rearm_timer.expires_after(std::chrono::hours(1));
    rearm_timer.async_wait([](ErrorCode) {});
    rearm_timer.cancel();
  }

  ErrorCode CloseSocket() {
    ErrorCode ec;
    resolver.cancel();
    if (transport) transport->Lowest().socket().close(ec);
    return ec;
  }

  void End(const Error& err) {
    if (shut || std::exchange(ended, true) || receiver == nullptr) return;
    receiver->OnEnd(err);
  }

  ErrorCode CloseNow() {
    ErrorCode ec = CloseSocket();
    End(FromCode(Aborted()));
    shut = true;
    FailWrites(FromCode(Aborted()));
    return ec;
  }

  // The read loop: each message goes to the receiver as it arrives.
  asio::awaitable<void> Read() {
    for (;;) {
      auto [ec, binary] = co_await transport->Read(read_buffer);
      if (shut || ended) co_return;
      if (ec) {
        End(FromCode(ec));
        co_return;
      }
      receiver->OnMessage(Decode(binary, read_buffer));
      if (read_buffer.capacity() > kKeptReadBuffer) {
        read_buffer = beast::flat_buffer();
      } else {
        read_buffer.clear();
      }
    }
  }

  void Enqueue(std::shared_ptr<Outgoing> op) {
    if (shut && !write_err) write_err = FromCode(Aborted());
    if (write_err) return Finish(*op, write_err);
    outgoing.push_back(std::move(op));
    if (std::exchange(writing, true)) return;
    asio::co_spawn(ioc, Write(), kRethrow);
  }

  // The write loop: runs while writes are queued, one at a time.
  asio::awaitable<void> Write() {
    while (!outgoing.empty()) {
      // The loop keeps its own reference: Close may finish the write early.
      in_flight = std::move(outgoing.front());
      outgoing.pop_front();
      const std::shared_ptr<Outgoing> held = in_flight;
      Outgoing& op = *held;
      if (write_err) {
        Finish(op, write_err);
        continue;
      }
      CloseAt(op.deadline);
      if (op.close_frame) {
        co_await transport->CloseFrame();
        EndDeadline();
        Finish(op, std::nullopt);
        continue;
      }
      ErrorCode ec = co_await transport->Write(op.bytes);
      EndDeadline();
      if (ec && timed_out) ec = beast::error::timeout;
      if (ec && !write_err) write_err = FromCode(ec);
      Finish(op, ec ? write_err : std::nullopt);
    }
    writing = false;
  }

  void Finish(Outgoing& op, const std::optional<Error>& err) {
    if (op.done.IsClosed()) return;
    op.err = err;
    op.done.Close();
    if (&op == in_flight.get()) in_flight.reset();
  }

  void FailWrites(const Error& err) {
    if (!write_err) write_err = err;
    if (in_flight) Finish(*in_flight, write_err);
    for (auto& op : std::exchange(outgoing, {})) Finish(*op, write_err);
  }

  // Any thread but the I/O thread: queues `op` and waits until it is done,
  // or until `until`. Every write ends by its deadline (the socket is closed
  // then), so for a write that bound only guards against a lost completion.
  std::optional<Error> Submit(const std::shared_ptr<Outgoing>& op, TimePoint until) {
    asio::post(ioc, [this, op] { Enqueue(op); });
    if (!base::WaitUntil(op->done, until)) return FromCode(beast::error::timeout);
    return op->err;
  }
};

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
  ssl::context* tls = nullptr;
  if (target->tls) {
    tls = &impl->ssl_context.emplace(ssl::context::tls_client);
    if (auto st = TrustRoots(tls->native_handle(), options.extra_roots_pem); !st) return Fail(st.error());
  }
  impl->transport = NewTransport(impl->ioc, tls);
  impl->transport->Lowest().rate_policy().grace = options.close_grace;

  TimePoint deadline = base::After(options.handshake_timeout);
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  Impl* raw = impl.get();
  // Cancellation and the time limit both end the dial by closing the socket.
  auto reg = ctx.OnCancel([raw] { asio::post(raw->ioc, [raw] { raw->CloseSocket(); }); });
  struct Outcome {
    ErrorCode ec;
    base::Event done;
  };
  auto outcome = std::make_shared<Outcome>();
  asio::post(raw->ioc, [raw, deadline, outcome, t = *target, options] {
    raw->CloseAt(deadline);
    asio::co_spawn(raw->ioc, DialSteps(*raw->transport, raw->resolver, t, options, &raw->dial_failure),
                   [raw, outcome](std::exception_ptr e, ErrorCode result) {
                     raw->EndDeadline();
                     ErrorCode ec = e ? boost::system::errc::make_error_code(boost::system::errc::io_error) : result;
                     if (ec && raw->timed_out) ec = beast::error::timeout;
                     outcome->ec = ec;
                     outcome->done.Close();
                   });
  });
  outcome->done.Wait();  // bounded by the deadline, which closes the socket
  if (const ErrorCode ec = outcome->ec) {
    if (auto err = ctx.Err(); err && ec != beast::error::timeout) return Fail(*err);
    if (raw->dial_failure) return Fail(*raw->dial_failure);
    return Fail(FromCode(ec));
  }
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

void Connection::Start(Receiver* receiver) {
  Impl* impl = impl_.get();
  asio::post(impl->ioc, [impl, receiver] {
    if (impl->shut) return;
    impl->receiver = receiver;
    asio::co_spawn(impl->ioc, impl->Read(), kRethrow);
  });
}

void Connection::Post(std::function<void()> fn) {
  Impl* impl = impl_.get();
  asio::post(impl->ioc, [impl, fn = std::move(fn)] {
    if (!impl->shut) fn();
  });
}

Status Connection::Send(const Context& ctx, const v1::Envelope& env) {
  // A caller that has given up must not change the room any more.
  if (auto err = ctx.Err()) return Fail(*err);
  if (auto st = protocol::Validate(&env); !st) return st;
  auto bytes = protocol::Marshal(env);
  if (!bytes) return Fail(Error::Context("encode envelope", bytes.error()));
  auto op = std::make_shared<Outgoing>();
  op->bytes = std::move(*bytes);
  op->deadline = base::After(impl_->write_timeout);
  if (auto d = ctx.Deadline(); d && *d < op->deadline) op->deadline = *d;
  if (auto err = impl_->Submit(op, op->deadline + std::chrono::seconds(5))) return Fail(*err);
  return base::Ok();
}

void Connection::Leave(TimePoint until) {
  if (impl_ == nullptr || impl_->closed) return;
  auto op = std::make_shared<Outgoing>();
  op->close_frame = true;
  op->deadline = until;
  impl_->Submit(op, until);
  Close();
}

Status Connection::Close() {
  if (impl_ == nullptr || impl_->closed.exchange(true)) return base::Ok();
  ErrorCode ec;
  impl_->Call([impl = impl_.get(), &ec] { ec = impl->CloseNow(); });
  if (ec) return Fail(FromCode(ec));
  return base::Ok();
}

}  // namespace tarvex::websocket
