#include "internal/transport/websocket/connection.h"

#include <boost/beast/websocket/error.hpp>
#include <deque>
#include <optional>

#include "internal/base/sync.h"
#include "internal/transport/ioloop/loop_impl.h"
#include "internal/transport/websocket/stream.h"
#include "internal/transport/websocket/tls.h"

namespace tarvex::websocket {

namespace ws = beast::websocket;

using base::Context;
using base::Result;
using base::Status;

using base::Error;
using base::Fail;
using base::TimePoint;

namespace {

ErrorCode Aborted() { return asio::error::operation_aborted; }

// A received message decoded into `env`, or why it is not an envelope.
Result<v1::Envelope*> Decode(bool binary, std::string_view data, v1::Envelope* env) {
  if (!binary) return Fail("only binary protobuf messages are accepted");
  auto st = protocol::Unmarshal(data, env);
  if (!st) return Fail(Error::Context("decode envelope", st.error()));
  if (auto vst = protocol::Validate(env); !vst) return Fail(vst.error());
  return env;
}

// What an exception that ended a coroutine says.
std::string Describe(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& err) {
    return err.code().message();  // what() would name the library's source file
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return "unknown exception";
  }
}

// A message larger than this lets go of the memory it made reading take
// once it is handled, so that one large message does not hold it for the
// day.
constexpr std::size_t kKeptReadBuffer = 64 << 10;

}  // namespace

// One queued write: a message, an answer to a control frame, or the close
// that leaves. The I/O thread sets `err` (on failure), runs `then` if there
// is one, and then closes `done`; a sender that waits, waits on `done`.
struct Outgoing {
  enum class Kind {
    kMessage,      // a binary message
    kPong,         // the answer to a ping
    kCloseAnswer,  // the close frame that answers the server's, or a fault
    kLeave,        // "going away", then the wait for the server's answer
  };
  Kind kind = Kind::kMessage;
  std::string bytes;  // whole frames
  TimePoint deadline;
  std::optional<Error> err;
  std::function<void(const std::optional<Error>&)> then;
  base::Event done;
};

// Everything below runs on the I/O thread unless it says otherwise. The
// coroutines and waits in progress hold the connection's insides, so these
// are let go on the I/O thread, after the last of them.
struct Connection::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(ioloop::Loop::Impl& loop) : ioc(loop.ioc) {}

  asio::io_context& ioc;
  std::optional<ssl::context> ssl_context;  // wss only: ws never touches OpenSSL
  Tcp::resolver resolver{ioc};
  std::unique_ptr<Transport> transport;
  asio::steady_timer deadline_timer{ioc};  // the dial's, then each write's
  asio::steady_timer rearm_timer{ioc};
  asio::steady_timer grace_timer{ioc};  // the closing handshake's wait for the server's end
  asio::steady_timer answer_wait{ioc};  // Leave's wait for the server's close
  bool timed_out = false;
  std::uint64_t deadlines = 0;  // counts the deadline's waits, to tell them apart
  DialOptions options;
  std::atomic<bool> closed{false};  // any thread: Close has begun

  Receiver* receiver = nullptr;
  bool closing = false;     // CloseNow ran
  bool shut = false;        // Close ran: the receiver hears nothing more
  bool ended = false;       // the receiver heard OnEnd
  bool close_sent = false;  // a close frame is queued or gone: no message follows it
  bool read_done = false;   // the read loop has ended
  v1::Envelope incoming;    // each message decoded in turn, its memory kept for the next
  std::deque<std::shared_ptr<Outgoing>> outgoing;
  std::shared_ptr<Outgoing> in_flight;
  std::shared_ptr<Outgoing> queued_pong;  // a pong in `outgoing`, not yet taken by the write loop
  bool writing = false;
  std::optional<Error> write_err;

  // Ends a coroutine of the connection: one that failed with an exception
  // (out of memory, say) fails the connection; it never ends the process.
  auto Ended() {
    return [self = shared_from_this()](std::exception_ptr e) {
      if (e) self->Fault(Describe(e));
    };
  }

  // After the failure of a coroutine: reading ends with it, and every
  // write, queued or to come, fails with it.
  void Fault(const std::string& what) {
    const Error err("connection failed: " + what);
    CloseSocket();
    End(err);
    FailWrites(err);
  }

  bool InLoop() const { return ioc.get_executor().running_in_this_thread(); }

  // Closes the socket when `deadline` passes, unless EndDeadline comes first.
  void CloseAt(TimePoint deadline) {
    timed_out = false;
    const std::uint64_t armed = ++deadlines;
    deadline_timer.expires_at(deadline);
    deadline_timer.async_wait([self = shared_from_this(), armed](ErrorCode ec) {
      // A wait that expired just as its work finished is not the next one's.
      if (ec || armed != self->deadlines) return;
      self->timed_out = true;
      self->CloseSocket();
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
    if (transport) {
      // Cancelled first: Wine's close alone leaves a write that waits for
      // the peer waiting.
      ErrorCode ignored;
      transport->Lowest().socket().cancel(ignored);
      transport->Lowest().socket().close(ec);
    }
    return ec;
  }

  void End(const Error& err) {
    if (shut || std::exchange(ended, true) || receiver == nullptr) return;
    receiver->OnEnd(err);
  }

  ErrorCode CloseNow() {
    if (std::exchange(closing, true)) return {};
    ErrorCode ec = CloseSocket();
    End(ErrorFromCode(Aborted()));
    shut = true;
    FailWrites(ErrorFromCode(Aborted()));
    return ec;
  }

  // The read loop: each message goes to the receiver as it arrives, and
  // each control frame is answered in turn with the writes.
  asio::awaitable<void> ReadLoop() {
    for (;;) {
      FrameReader::Item item = transport->Next();
      switch (item.kind) {
        case FrameReader::Kind::kNeedMore: {
          ErrorCode ec = co_await transport->Fill();
          if (shut || ended) co_return ReadDone();
          if (ec) {
            End(ErrorFromCode(ec));
            co_return ReadDone();
          }
          break;
        }
        case FrameReader::Kind::kMessage:
          receiver->OnMessage(Decode(item.binary, item.payload, &incoming));
          if (shut || ended) co_return ReadDone();
          if (item.payload.size() > kKeptReadBuffer) {
            transport->Shrink();
            incoming = v1::Envelope();
          }
          break;
        case FrameReader::Kind::kPing:
          if (!close_sent) Pong(item.payload);
          break;
        case FrameReader::Kind::kClose:
          co_await Closing(ClientCloseFrame(item.code, item.reason), ws::error::closed);
          co_return;
        case FrameReader::Kind::kFault:
          co_await Closing(ClientCloseFrame(item.answer, ""), FaultCode(item.fault));
          co_return;
      }
    }
  }

  // Reading has ended: a Leave that waits for the server's close waits no
  // more.
  void ReadDone() {
    read_done = true;
    answer_wait.cancel();
  }

  std::shared_ptr<Outgoing> ControlOp(Outgoing::Kind kind, std::string frame) {
    auto op = std::make_shared<Outgoing>();
    op->kind = kind;
    op->bytes = std::move(frame);
    op->deadline = base::After(options.write_timeout);
    return op;
  }

  void Control(Outgoing::Kind kind, std::string frame) { Enqueue(ControlOp(kind, std::move(frame))); }

  // Answers a ping. While a pong waits in the queue, a newer ping's payload
  // takes its place rather than a second pong joining it (the protocol lets
  // the latest ping be the one answered), so that pings that come faster
  // than the writes go out do not fill the queue. The pong is known as
  // waiting before it is queued: the write loop may take it at once.
  void Pong(std::string_view payload) {
    std::string frame = ClientFrame(Opcode::kPong, payload);
    if (queued_pong && !queued_pong->done.IsClosed()) {
      queued_pong->bytes = std::move(frame);
      return;
    }
    queued_pong = ControlOp(Outgoing::Kind::kPong, std::move(frame));
    Enqueue(queued_pong);
  }

  // The closing handshake, once the server has sent its close frame or
  // broken the protocol: `answer` goes out (unless a close frame has gone
  // already), the server ends the connection, and reading fails with `why`.
  // A server that keeps the connection open is cut off after the grace.
  asio::awaitable<void> Closing(std::string answer, ErrorCode why) {
    if (!std::exchange(close_sent, true)) Control(Outgoing::Kind::kCloseAnswer, std::move(answer));
    grace_timer.expires_after(options.close_grace);
    grace_timer.async_wait([self = shared_from_this()](ErrorCode ec) {
      if (!ec) self->CloseSocket();
    });
    co_await transport->DrainToEnd();
    grace_timer.cancel();
    if (!shut && !ended) {
      CloseSocket();
      End(ErrorFromCode(why));
    }
    ReadDone();
  }

  void Enqueue(std::shared_ptr<Outgoing> op) {
    if (shut && !write_err) write_err = ErrorFromCode(Aborted());
    if (write_err) return Finish(*op, write_err);
    outgoing.push_back(std::move(op));
    if (std::exchange(writing, true)) return;
    asio::co_spawn(ioc, WriteLoop(), Ended());
  }

  // The write loop: runs while writes are queued, one at a time.
  asio::awaitable<void> WriteLoop() {
    while (!outgoing.empty()) {
      // The loop keeps its own reference: Close may finish the write early.
      in_flight = std::move(outgoing.front());
      outgoing.pop_front();
      if (in_flight == queued_pong) queued_pong.reset();
      const std::shared_ptr<Outgoing> held = in_flight;
      Outgoing& op = *held;
      if (write_err) {
        Finish(op, write_err);
        continue;
      }
      CloseAt(op.deadline);
      if (op.kind == Outgoing::Kind::kLeave) {
        co_await Leaving(op);
        EndDeadline();
        Finish(op, std::nullopt);
        continue;
      }
      ErrorCode ec;
      if (close_sent && op.kind != Outgoing::Kind::kCloseAnswer) {
        // Nothing follows a close frame: a write after it fails as one
        // after a close here does.
        if (op.kind == Outgoing::Kind::kPong) {
          EndDeadline();
          Finish(op, std::nullopt);
          continue;
        }
        ec = Aborted();
      } else {
        ec = co_await transport->WriteFrames(op.bytes);
      }
      EndDeadline();
      if (ec && timed_out) ec = beast::error::timeout;
      if (ec && !write_err) write_err = ErrorFromCode(ec);
      Finish(op, ec ? write_err : std::nullopt);
    }
    writing = false;
  }

  // Sends "going away" (unless a close frame has gone already) and waits
  // for the server's close, until reading ends or the op's deadline.
  asio::awaitable<void> Leaving(Outgoing& op) {
    if (!std::exchange(close_sent, true)) {
      if (ErrorCode ec = co_await transport->WriteFrames(ClientCloseFrame(kCloseGoingAway, ""))) co_return;
    }
    if (read_done) co_return;
    answer_wait.expires_at(op.deadline);
    co_await answer_wait.async_wait(kTuple);
  }

  void Finish(Outgoing& op, const std::optional<Error>& err) {
    if (op.done.IsClosed()) return;
    op.err = err;
    if (&op == in_flight.get()) in_flight.reset();
    if (auto then = std::exchange(op.then, nullptr)) then(err);
    op.done.Close();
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
    asio::post(ioc, [self = shared_from_this(), op] { self->Enqueue(op); });
    if (!base::WaitUntil(op->done, until)) return ErrorFromCode(beast::error::timeout);
    return op->err;
  }
};

namespace {

// The outgoing form of `env`, or why it has none.
Result<std::shared_ptr<Outgoing>> Prepare(const v1::Envelope& env, TimePoint deadline) {
  if (auto st = protocol::Validate(&env); !st) return Fail(st.error());
  auto bytes = protocol::Marshal(env);
  if (!bytes) return Fail(Error::Context("encode envelope", bytes.error()));
  auto op = std::make_shared<Outgoing>();
  op->bytes = ClientFrame(Opcode::kBinary, *bytes);
  op->deadline = deadline;
  return op;
}

}  // namespace

Connection::Connection(const ioloop::Loop& loop, std::shared_ptr<Impl> impl) : loop_(loop), impl_(std::move(impl)) {}

Connection::~Connection() {
  (void)Close();  // only the first close can fail, and nobody is left to tell
  // The insides go on the I/O thread, after whatever still holds them (here
  // once that thread has ended).
  loop_.Post([impl = std::move(impl_)] {});
}

std::unique_ptr<Connection> Connection::Open(const ioloop::Loop& loop, const DialOptions& options) {
  auto impl = std::make_shared<Impl>(loop.impl());
  impl->options = options;
  return std::unique_ptr<Connection>(new Connection(loop, std::move(impl)));
}

void Connection::Connect(const std::string& url, TimePoint deadline, std::function<void(Status)> done) {
  TimePoint limit = base::After(impl_->options.handshake_timeout);
  if (deadline < limit) limit = deadline;
  asio::post(impl_->ioc, [impl = impl_, url, limit, done = std::move(done)]() mutable {
    auto fail = [&](const Error& err) { done(Fail(err)); };
    if (impl->closing) return fail(ErrorFromCode(Aborted()));
    auto target = ParseTarget(url);
    if (!target) return fail(target.error());
    ssl::context* tls = nullptr;
    if (target->tls) {
      tls = &impl->ssl_context.emplace(ssl::context::tls_client);
      if (auto st = TrustRoots(tls->native_handle(), impl->options.extra_roots_pem); !st) return fail(st.error());
    }
    impl->transport = NewTransport(impl->ioc, tls);
    impl->CloseAt(limit);
    asio::co_spawn(impl->ioc, DialSteps(*impl->transport, impl->resolver, *target, impl->options),
                   [impl, done = std::move(done)](std::exception_ptr e, Status result) {
                     impl->EndDeadline();
                     if (e) return done(Fail(Error("connection failed: " + Describe(e))));
                     // The deadline closed the socket under a network step.
                     if (!result && impl->timed_out && result.error().kind() != base::ErrorKind::kOther) {
                       return done(Fail(ErrorFromCode(beast::error::timeout)));
                     }
                     done(std::move(result));
                   });
  });
}

Result<std::unique_ptr<Connection>> Connection::Dial(const Context& ctx, const std::string& url,
                                                     const DialOptions& options) {
  if (auto target = ParseTarget(url); !target) return Fail(target.error());
  if (auto err = ctx.Err()) return Fail(*err);
  auto thread = std::make_unique<ioloop::LoopThread>();
  auto conn = Open(thread->loop(), options);
  conn->own_thread_ = std::move(thread);
  TimePoint deadline = base::After(options.handshake_timeout);
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  struct Outcome {
    Status status = base::Ok();
    base::Event done;
  };
  auto outcome = std::make_shared<Outcome>();
  // Cancellation ends the dial by closing the socket.
  auto reg = ctx.OnCancel([impl = conn->impl_] { asio::post(impl->ioc, [impl] { impl->CloseSocket(); }); });
  conn->Connect(url, deadline, [outcome](Status st) {
    outcome->status = std::move(st);
    outcome->done.Close();
  });
  outcome->done.Wait();  // bounded by the deadline, which closes the socket
  if (!outcome->status) {
    if (auto err = ctx.Err(); err && !conn->impl_->timed_out) return Fail(*err);
    return Fail(outcome->status.error());
  }
  return conn;
}

void Connection::Start(Receiver* receiver) {
  auto start = [impl = impl_, receiver] {
    if (impl->shut) return;
    impl->receiver = receiver;
    asio::co_spawn(impl->ioc, impl->ReadLoop(), impl->Ended());
  };
  if (impl_->InLoop()) return start();
  asio::post(impl_->ioc, std::move(start));
}

void Connection::Post(std::function<void()> fn) {
  asio::post(impl_->ioc, [impl = impl_, fn = std::move(fn)] {
    if (!impl->shut) fn();
  });
}

Status Connection::Send(const Context& ctx, const v1::Envelope& env) {
  // A caller that has given up must not change the room any more.
  if (auto err = ctx.Err()) return Fail(*err);
  TimePoint deadline = base::After(impl_->options.write_timeout);
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  auto op = Prepare(env, deadline);
  if (!op) return Fail(op.error());
  if (auto err = impl_->Submit(*op, deadline + std::chrono::seconds(5))) return Fail(*err);
  return base::Ok();
}

void Connection::Write(const v1::Envelope& env, std::function<void(Status)> done) {
  auto op = Prepare(env, base::After(impl_->options.write_timeout));
  if (!op) {
    asio::post(impl_->ioc, [done = std::move(done), err = op.error()] { done(Fail(err)); });
    return;
  }
  (*op)->then = [done = std::move(done)](const std::optional<Error>& err) {
    done(err ? Status(Fail(*err)) : base::Ok());
  };
  // On the I/O thread already (a tool call, say): no hand-over.
  if (loop_.InLoop()) return impl_->Enqueue(*op);
  asio::post(impl_->ioc, [impl = impl_, op = *op] { impl->Enqueue(op); });
}

void Connection::Leave(TimePoint until, std::function<void()> done) {
  auto op = std::make_shared<Outgoing>();
  op->kind = Outgoing::Kind::kLeave;
  op->deadline = until;
  op->then = [impl = impl_, done = std::move(done)](const std::optional<Error>&) {
    impl->closed = true;
    impl->CloseNow();
    done();
  };
  asio::post(impl_->ioc, [impl = impl_, op] { impl->Enqueue(op); });
}

Status Connection::Close() {
  if (impl_ == nullptr || impl_->closed.exchange(true)) return base::Ok();
  ErrorCode ec;
  loop_.Call([impl = impl_.get(), &ec] { ec = impl->CloseNow(); });
  if (ec) return Fail(ErrorFromCode(ec));
  return base::Ok();
}

}  // namespace tarvex::websocket
