#include "internal/transport/websocket/connection.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include "internal/testing/fake_room.h"
#include "internal/testing/os.h"
#include "internal/testing/socket.h"
#include "internal/testing/tls_cert.h"
#include "internal/testing/ws_accept.h"

namespace tarvex::websocket {

using base::Context;
using base::Result;
namespace {

using testing::CloseSocket;
using testing::kNoSocket;
using testing::ReadSocket;
using testing::ShutdownSocket;
using testing::Socket;
using testing::WriteSocket;

using namespace std::chrono_literals;
using base::Clock;
using testing::FakeRoom;

v1::Envelope Message(const std::string& text) {
  v1::RoomMessage m;
  m.set_text(text);
  return testing::MakeEnvelope(v1::ENVELOPE_KIND_ROOM_MESSAGE, m);
}

// A Receiver that keeps what the connection hands it, for the test to take
// one at a time: Next gives the next message, or once they are all taken the
// error the connection ended with.
class Inbox : public Receiver {
 public:
  void OnMessage(Result<v1::Envelope*> envelope) override {
    EXPECT_FALSE(ended_.IsClosed()) << "a message after the end";
    if (!envelope) {
      messages_.TryPush(base::Fail(envelope.error()));
      return;
    }
    messages_.TryPush(**envelope);
  }
  void OnEnd(const base::Error& err) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ++ends_;
      end_ = err;
    }
    ended_.Close();
  }
  Result<v1::Envelope> Next(base::Duration limit = 10s) {
    const base::Waitable* ready = base::Select({&messages_, &ended_}, base::After(limit));
    if (ready == nullptr) return base::Fail("test: nothing in time");
    if (auto message = messages_.TryPop()) return std::move(*message);
    std::lock_guard<std::mutex> lock(mu_);
    return base::Fail(*end_);
  }
  bool Ended() const { return ended_.IsClosed(); }
  int Ends() {
    std::lock_guard<std::mutex> lock(mu_);
    return ends_;
  }
  std::size_t Waiting() const { return messages_.Size(); }

 private:
  base::Queue<Result<v1::Envelope>> messages_{1024};
  base::Event ended_;
  std::mutex mu_;
  std::optional<base::Error> end_;
  int ends_ = 0;
};

struct Connected {
  FakeRoom room;
  Inbox inbox;
  std::unique_ptr<Connection> conn;
  std::shared_ptr<testing::RoomConn> server;

  explicit Connected(DialOptions opts = {}) {
    auto c = Connection::Dial(Context::Background(), room.URL(), opts);
    if (!c) {
      ADD_FAILURE() << "dial: " << c.error().message();
      return;
    }
    conn = std::move(*c);
    conn->Start(&inbox);
    server = room.WaitConnection();
  }
  ~Connected() { conn.reset(); }  // before the inbox goes
};

TEST(ConnectionTest, EnvelopesTravelBothWays) {
  Connected c;
  ASSERT_NE(c.server, nullptr);
  EXPECT_EQ(c.server->Path(), "/v1/connect");
  ASSERT_TRUE(c.conn->Send(Context::Background(), Message("up")));
  auto got = c.server->Next();
  ASSERT_TRUE(got);
  v1::RoomMessage m;
  ASSERT_TRUE(protocol::DecodePayload(&*got, &m));
  EXPECT_EQ(m.text(), "up");

  c.server->Send(Message("down"));
  auto env = c.inbox.Next();
  ASSERT_TRUE(env);
  ASSERT_TRUE(protocol::DecodePayload(&*env, &m));
  EXPECT_EQ(m.text(), "down");
}

TEST(ConnectionTest, InvalidEnvelopeIsNotSent) {
  Connected c;
  v1::Envelope bad = Message("x");
  bad.clear_message_id();
  auto st = c.conn->Send(Context::Background(), bad);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(protocol::ErrMessageIDRequired()));
  ASSERT_TRUE(c.conn->Send(Context::Background(), Message("after")));
  auto first = c.server->Next();
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->message_id().empty());
  EXPECT_EQ(c.server->Received().size(), 1u);
}

TEST(ConnectionTest, ContentErrorsSpoilOneMessageOnly) {
  Connected c;
  v1::Envelope v2 = Message("x");
  v2.set_protocol_major(2);
  struct Case {
    std::string bytes;
    bool binary;
    std::string want;
  } cases[] = {
      {"hello", false, "only binary protobuf messages are accepted"},
      {"\xff", true, "decode envelope: proto: cannot parse invalid wire-format data"},
      {testing::Encode(v2), true, "unsupported protocol version: got 2, want 1"},
  };
  for (const auto& k : cases) {
    c.server->SendRaw(k.bytes, k.binary);
    auto r = c.inbox.Next();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), k.want);
  }
  c.server->Send(Message("fine"));
  EXPECT_TRUE(c.inbox.Next());
  EXPECT_FALSE(c.inbox.Ended());
}

TEST(ConnectionTest, CloseEndsReadingAndNothingComesAfter) {
  Connected c;
  c.server->Send(Message("before"));
  ASSERT_TRUE(c.inbox.Next());
  ASSERT_TRUE(c.conn->Close());
  // The receiver heard the end before Close returned, and nothing after it,
  // however the server goes on.
  EXPECT_TRUE(c.inbox.Ended());
  c.server->Send(Message("after"));
  c.conn->Post([] { ADD_FAILURE() << "a posted call ran after Close"; });
  EXPECT_TRUE(c.server->WaitClosed());
  EXPECT_TRUE(c.conn->Close());  // the second close does nothing
  auto r = c.inbox.Next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), base::ErrorKind::kAborted) << r.error().message();
  EXPECT_EQ(c.inbox.Ends(), 1);
  auto st = c.conn->Send(Context::Background(), Message("closed"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), base::ErrorKind::kAborted) << st.error().message();
}

// Messages that arrive together are handed over at once as they are found
// in the read buffer; none is lost or reordered, tiny frames (hundreds to a
// read) included, and calls posted meanwhile still get their turn.
TEST(ConnectionTest, ABurstArrivesWholeAndInOrder) {
  Connected c;
  constexpr int kMessages = 400;
  std::vector<std::string> burst;
  for (int i = 0; i < kMessages; ++i) {
    burst.push_back(testing::Encode(Message("m" + std::to_string(i))));
    burst.push_back("");  // a two-byte frame, which is no envelope
  }
  base::Event posted;
  c.conn->Post([&] { posted.Close(); });
  c.server->SendFramed(burst);
  for (int i = 0; i < kMessages; ++i) {
    auto message = c.inbox.Next();
    ASSERT_TRUE(message) << i << ": " << message.error().message();
    v1::RoomMessage m;
    ASSERT_TRUE(m.ParseFromString(message->payload()));
    EXPECT_EQ(m.text(), "m" + std::to_string(i));
    EXPECT_FALSE(c.inbox.Next()) << "the empty frame after message " << i;
  }
  EXPECT_TRUE(base::WaitUntil(posted, base::After(10s)));
  c.server->Send(Message("after"));
  EXPECT_TRUE(c.inbox.Next());
  EXPECT_FALSE(c.inbox.Ended());
}

TEST(ConnectionTest, AMessageCarriesNothingOfTheOneBefore) {
  Connected c;
  v1::Envelope full = Message(std::string(300, 'x'));
  full.set_correlation_id("corr-1");
  full.set_target_principal_id("agent-1");
  full.set_sequence(7);
  c.server->Send(full);
  c.server->Send(Message("short"));
  auto first = c.inbox.Next();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->correlation_id(), "corr-1");
  auto second = c.inbox.Next();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->correlation_id(), "");
  EXPECT_EQ(second->target_principal_id(), "");
  EXPECT_EQ(second->sequence(), 0u);
  v1::RoomMessage m;
  ASSERT_TRUE(m.ParseFromString(second->payload()));
  EXPECT_EQ(m.text(), "short");
}

TEST(ConnectionTest, PostedCallsRunBetweenMessagesInOrder) {
  Connected c;
  std::vector<std::string> seen;  // the I/O thread's own
  base::Event done;
  c.conn->Post([&] { seen.push_back("posted"); });
  c.server->Send(Message("m"));
  ASSERT_TRUE(c.inbox.Next());
  c.conn->Post([&] {
    seen.push_back("second");
    done.Close();
  });
  ASSERT_TRUE(base::WaitUntil(done, base::After(10s)));
  EXPECT_EQ(seen, (std::vector<std::string>{"posted", "second"}));
}

TEST(ConnectionTest, NothingGoesOutUnderAnEndedToken) {
  Connected c;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel.Cancel();
  auto st = c.conn->Send(ctx, Message("too late"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
  ASSERT_TRUE(c.conn->Send(Context::Background(), Message("in time")));
  auto got = c.server->Next();
  ASSERT_TRUE(got);
  v1::RoomMessage m;
  m.ParseFromString(got->payload());
  EXPECT_EQ(m.text(), "in time");
}

TEST(ConnectionTest, SendsFromManyThreadsGoOutWholeOneAfterAnother) {
  Connected c;
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        EXPECT_TRUE(c.conn->Send(Context::Background(), Message(std::to_string(t) + ":" + std::to_string(i))));
      }
    });
  }
  for (auto& s : senders) s.join();
  std::vector<int> next(kThreads, 0);
  for (int n = 0; n < kThreads * kEach; ++n) {
    auto got = c.server->Next();
    ASSERT_TRUE(got);
    v1::RoomMessage m;
    ASSERT_TRUE(protocol::DecodePayload(&*got, &m));
    const int t = std::stoi(m.text());
    EXPECT_EQ(m.text(), std::to_string(t) + ":" + std::to_string(next[t]));  // each sender's in its order
    ++next[t];
  }
}

TEST(ConnectionTest, WriteDeadlineComesFromTokenWhenEarlier) {
  Connected c;
  c.server->PauseReading(true);
  // The room's read already under way takes one more message; after it the
  // room reads nothing.
  ASSERT_TRUE(c.conn->Send(Context::Background(), Message("first")));
  ASSERT_TRUE(c.server->Next());
  v1::RoomMessage big;
  big.set_text(std::string(64 << 20, 'x'));
  auto env = testing::MakeEnvelope(v1::ENVELOPE_KIND_ROOM_MESSAGE, big);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  auto started = Clock::now();
  auto st = c.conn->Send(ctx, env);
  cancel.Cancel();
  ASSERT_FALSE(st);
  EXPECT_LT(Clock::now() - started, 5s);  // not the 10 s write timeout
  auto later = c.conn->Send(Context::Background(), Message("small"));
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().message(), st.error().message());
}

TEST(ConnectionTest, ServerPingIsAnsweredAndCloseFrameEndsReading) {
  Connected c;
  c.server->SendPing("are-you-there");
  EXPECT_TRUE(c.server->WaitPong("are-you-there"));
  EXPECT_FALSE(c.inbox.Ended());
  c.server->SendClose();
  auto end = c.inbox.Next();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "The WebSocket stream was gracefully closed at both endpoints");
  EXPECT_TRUE(c.inbox.Ended());
  // A message after the closing handshake is not written, as after a close
  // here.
  auto st = c.conn->Send(Context::Background(), Message("too late"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), base::ErrorKind::kAborted) << st.error().message();
}

// A server that pings while the client's write waits for it to read: the
// pongs do not pile up behind that write, one per ping; the latest ping is
// the one answered.
TEST(ConnectionTest, PingsDuringAStuckWriteAreAnsweredOnce) {
  base::Event written;
  Connected c;
  c.server->PauseReading(true);
  // The room's read already under way takes one more message; after it the
  // room reads nothing.
  ASSERT_TRUE(c.conn->Send(Context::Background(), Message("first")));
  ASSERT_TRUE(c.server->Next());
  v1::RoomMessage big;  // far more than the sockets' buffers hold
  big.set_text(std::string(64 << 20, 'x'));
  c.conn->Write(testing::MakeEnvelope(v1::ENVELOPE_KIND_ROOM_MESSAGE, big), [&](base::Status st) {
    EXPECT_TRUE(st) << st.error().message();
    written.Close();
  });
  constexpr int kPings = 1000;
  for (int i = 0; i < kPings; ++i) c.server->SendPing("p" + std::to_string(i));
  c.server->Send(Message("after the pings"));
  ASSERT_TRUE(c.inbox.Next());  // every ping has been read
  c.server->PauseReading(false);
  const std::string last = "p" + std::to_string(kPings - 1);
  ASSERT_TRUE(c.server->WaitPong(last));
  EXPECT_TRUE(base::WaitUntil(written, base::After(10s)));
  // The first ping may have found no pong waiting yet.
  const std::vector<std::string> pongs = c.server->Pongs();
  EXPECT_LE(pongs.size(), 2u);
  EXPECT_EQ(pongs.back(), last);
}

TEST(ConnectionTest, OfPingsReadTogetherTheLastIsAnswered) {
  Connected c;
  // The first pong goes out at once; the second ping comes with the first.
  const std::string first = std::string("\x89\x05", 2) + "first", second = std::string("\x89\x06", 2) + "second";
  c.server->SendBytes(first + second);
  EXPECT_TRUE(c.server->WaitPong("second"));
}

TEST(ConnectionTest, LargeMessagesUpToTheLimit) {
  Connected c;
  v1::RoomMessage big;
  big.set_text(std::string(kMaxMessageBytes - (64 << 10), 'y'));
  c.server->Send(testing::MakeEnvelope(v1::ENVELOPE_KIND_ROOM_MESSAGE, big));
  // Sixteen MiB through the emulated system of the Windows run took up to
  // ten seconds on a busy machine.
  auto r = c.inbox.Next(60s);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_GT(r->payload().size(), kMaxMessageBytes - (64 << 10));
}

TEST(DialTest, FailuresAreReported) {
  for (std::string url : {"http://127.0.0.1:1/v1", "not a url", "ws://"}) {
    auto c = Connection::Dial(Context::Background(), url, {});
    ASSERT_FALSE(c) << url;
    EXPECT_EQ(c.error().message(), "malformed ws or wss URL");
  }
  FakeRoom room;
  room.SetRefuse(true);
  auto refused = Connection::Dial(Context::Background(), room.URL(), {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "The WebSocket handshake was declined by the remote peer");
  EXPECT_EQ(refused.error().kind(), base::ErrorKind::kNetwork);

  // Nothing listens on the room's port once it has stopped.
  int port = room.Port();
  room.Stop();
  auto down = Connection::Dial(Context::Background(), "ws://127.0.0.1:" + std::to_string(port) + "/v1", {});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "Connection refused");
  EXPECT_EQ(down.error().kind(), base::ErrorKind::kNetwork);
}

// A server that accepts TCP and never answers the upgrade.
struct Silent {
  testing::LoopbackListener listener;
  std::string URL() const { return listener.URL(); }
  // Waits until a client's connection is waiting to be accepted: its dial
  // has connected and waits for the upgrade's answer.
  bool WaitDialed() { return listener.WaitPending(10s); }
};

// A WebSocket server written by hand, for servers that break the rules: it
// answers the upgrade of one client (with extra header lines if asked), sends
// the given bytes, and keeps the TCP connection open until the client ends it.
class RawServer {
 public:
  using Answer = std::function<std::string(const std::string& request_head)>;
  explicit RawServer(std::string bytes, std::string extra_headers = "")
      : RawServer([bytes = std::move(bytes), extra = std::move(extra_headers)](const std::string& head) {
          return testing::UpgradeResponse(head, extra) + bytes;
        }) {}
  // Sends what `answer` makes of the upgrade request instead.
  explicit RawServer(Answer answer) : answer_(std::move(answer)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~RawServer() {
    listener_.Shutdown();
    if (conn_ != kNoSocket) ShutdownSocket(conn_);
    thread_.join();
    if (conn_ != kNoSocket) CloseSocket(conn_);
  }
  std::string URL() const { return listener_.URL(); }
  // Waits until the client has closed the connection.
  bool WaitClientClosed(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return client_closed_; });
  }
  // The upgrade request's head, once it has been answered.
  std::string RequestHead() {
    std::lock_guard<std::mutex> lock(mu_);
    return head_;
  }

 private:
  void Run() {
    Socket c = listener_.Accept();
    if (c == kNoSocket) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      conn_ = c;
    }
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      long n = ReadSocket(c, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      head_ = head;
    }
    std::string reply = answer_(head);
    WriteSocket(c, reply.data(), reply.size());
    while (ReadSocket(c, buf, sizeof buf) > 0) {
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      client_closed_ = true;
    }
    cv_.notify_all();
  }

  Answer answer_;
  testing::LoopbackListener listener_;
  Socket conn_ = kNoSocket;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string head_;
  bool client_closed_ = false;
};

TEST(HostileServerTest, BrokenFramesEndTheConnection) {
  // Each server sends one frame and then keeps TCP open: the receive must
  // fail, and the client must close its socket, however the server goes on.
  struct Case {
    std::string name, frame, error;  // error: "" for any
  } cases[] = {
      {"close frame", std::string("\x88\x02\x03\xe8", 4), ""},
      {"reserved bit", std::string("\xc2\x01x", 3), ""},
      {"masked frame", std::string("\x82\x81\x01\x02\x03\x04x", 7), ""},
      {"unknown opcode", std::string("\x83\x00", 2), ""},
      {"oversized ping", std::string("\x89\x7e\x00\x7e", 4) + std::string(126, 'p'), ""},
      {"fragmented ping", std::string("\x09\x00", 2), ""},
      {"bad close code", std::string("\x88\x02\x03\xed", 4), ""},
      {"huge length", std::string("\x82\x7f\x00\x00\x00\x08\x00\x00\x00\x00", 10),
       "The WebSocket message exceeded the locally configured limit"},
      {"over the limit", std::string("\x82\x7f\x00\x00\x00\x00\x04\x00\x00\x01", 10),
       "The WebSocket message exceeded the locally configured limit"},
  };
  for (const auto& c : cases) {
    RawServer server(c.frame);
    DialOptions quick;
    quick.close_grace = 100ms;
    Inbox inbox;
    auto conn = Connection::Dial(Context::Background(), server.URL(), quick);
    ASSERT_TRUE(conn) << c.name << ": " << conn.error().message();
    auto started = Clock::now();
    (*conn)->Start(&inbox);
    auto r = inbox.Next();
    ASSERT_FALSE(r) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().message(), c.error) << c.name;
    }
    EXPECT_TRUE(server.WaitClientClosed(5s)) << c.name;
    EXPECT_LT(Clock::now() - started, 5s) << c.name;
    EXPECT_TRUE(inbox.Ended()) << c.name;  // for good
    EXPECT_EQ(inbox.Waiting(), 0u) << c.name;
    conn->reset();
    EXPECT_EQ(inbox.Ends(), 1) << c.name;
  }
}

// A server's frame, unmasked.
std::string Frame(unsigned char first, const std::string& payload) {
  std::string out(1, static_cast<char>(first));
  if (payload.size() < 126) {
    out.push_back(static_cast<char>(payload.size()));
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((payload.size() >> shift) & 0xff));
  }
  return out + payload;
}

TEST(ConnectionTest, FramesInTheUpgradesOwnSegmentAndFragmentsArriveWhole) {
  // The frames follow the upgrade's answer in one write: the first of them
  // come with the answer's own bytes.
  const std::string one = Message("in three pieces").SerializeAsString();
  const std::string two = Message(std::string(100000, 'z')).SerializeAsString();
  const std::string bytes = Frame(0x02, one.substr(0, 5)) + Frame(0x89, "hi") + Frame(0x00, one.substr(5, 4)) +
                            Frame(0x8a, "unasked") + Frame(0x80, one.substr(9)) + Frame(0x81, "a text") +
                            Frame(0x82, two);
  RawServer server(bytes);
  Inbox inbox;
  auto conn = Connection::Dial(Context::Background(), server.URL(), {});
  ASSERT_TRUE(conn) << conn.error().message();
  (*conn)->Start(&inbox);
  auto first = inbox.Next();
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->SerializeAsString(), one);
  auto text = inbox.Next();
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "only binary protobuf messages are accepted");
  auto second = inbox.Next();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(second->SerializeAsString(), two);
  EXPECT_FALSE(inbox.Ended());
}

TEST(HostileServerTest, UpgradeMayNotChooseWhatWasNotOffered) {
  for (std::string header : {"Sec-WebSocket-Extensions: permessage-deflate\r\n", "Sec-WebSocket-Protocol: chat\r\n"}) {
    RawServer server("", header);
    auto conn = Connection::Dial(Context::Background(), server.URL(), {});
    ASSERT_FALSE(conn) << header;
    EXPECT_EQ(conn.error().message(), "upgrade response names an extension or subprotocol that was not offered");
  }
}

TEST(HostileServerTest, UpgradeAnswersAreCheckedInTheLibrarysOrder) {
  // Each answer is wrong in more than one way where it can be: the first
  // check that fails names the error.
  auto accepted = [](const std::string& head) {
    const std::string ok = testing::UpgradeResponse(head);
    return ok.substr(ok.find("\r\n") + 2);  // the header lines of an acceptance, after the status line
  };
  struct Case {
    std::string name;
    RawServer::Answer answer;
    std::string error;
  } cases[] = {
      {"refused in HTTP/1.0", [](const std::string&) { return "HTTP/1.0 403 Forbidden\r\nContent-Length: 0\r\n\r\n"; },
       "The WebSocket handshake was declined by the remote peer"},
      {"accepted in HTTP/1.0", [&](const std::string& head) { return "HTTP/1.0 101 Switching\r\n" + accepted(head); },
       "The WebSocket handshake was not HTTP/1.1"},
      {"no Connection",
       [](const std::string&) { return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"; },
       "The WebSocket handshake Connection field is missing"},
      {"Connection without upgrade",
       [](const std::string&) { return "HTTP/1.1 101 Switching Protocols\r\nConnection: keep-alive\r\n\r\n"; },
       "The WebSocket handshake Connection field is missing the upgrade token"},
      {"no Upgrade",
       [](const std::string&) { return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\n\r\n"; },
       "The WebSocket handshake Upgrade field is missing"},
      {"Upgrade to another protocol",
       [](const std::string&) {
         return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n";
       },
       "The WebSocket handshake Upgrade field is missing the websocket token"},
      {"no Sec-WebSocket-Accept",
       [](const std::string&) {
         return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n";
       },
       "The WebSocket handshake Sec-WebSocket-Accept field is missing"},
      {"wrong Sec-WebSocket-Accept",
       [](const std::string&) {
         return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
       },
       "The WebSocket handshake Sec-WebSocket-Accept field is invalid"},
  };
  for (const auto& c : cases) {
    RawServer server(c.answer);
    auto conn = Connection::Dial(Context::Background(), server.URL(), {});
    ASSERT_FALSE(conn) << c.name;
    EXPECT_EQ(conn.error().message(), c.error) << c.name;
    EXPECT_EQ(conn.error().kind(), base::ErrorKind::kNetwork) << c.name;
  }
}

// The names of the header fields of an HTTP head, in lower case and sorted.
std::vector<std::string> FieldNames(const std::string& head) {
  std::vector<std::string> names;
  for (std::size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();) {
    const std::size_t end = head.find("\r\n", at + 2);
    const std::string line = head.substr(at + 2, end - at - 2);
    if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
      std::string name = line.substr(0, colon);
      for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      names.push_back(name);
    }
    at = end;
  }
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DialTest, TheUpgradeAsksForNothingButAWebSocketAndTheCallersHeaders) {
  RawServer server("");
  DialOptions with_header;
  with_header.headers = {{"X-Room-Test", "1"}};
  auto conn = Connection::Dial(Context::Background(), server.URL(), with_header);
  ASSERT_TRUE(conn) << conn.error().message();
  const std::string head = server.RequestHead();
  EXPECT_EQ(head.rfind("GET /v1/connect HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_EQ(FieldNames(head), (std::vector<std::string>{"connection", "host", "sec-websocket-key",
                                                        "sec-websocket-version", "upgrade", "x-room-test"}))
      << head;
}

TEST(DialTest, CancellationAndHandshakeLimitEndTheDial) {
  Silent silent;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread canceller([&silent, c = cancel.Canceller()] {
    EXPECT_TRUE(silent.WaitDialed());
    c();
  });
  auto started = Clock::now();
  auto c = Connection::Dial(ctx, silent.URL(), {});
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(base::Canceled()));
  EXPECT_LT(Clock::now() - started, 5s);

  DialOptions quick;
  quick.handshake_timeout = 100ms;
  auto timed_out = Connection::Dial(Context::Background(), silent.URL(), quick);
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().message(), "The socket was closed due to a timeout");
  EXPECT_EQ(timed_out.error().kind(), base::ErrorKind::kTimeout);
}

TEST(TlsTest, CertificateChecks) {
  auto cert = testing::MakeCertificate({"localhost"}, {"127.0.0.1"});
  FakeRoom::Options tls{true, cert.cert_pem, cert.key_pem};
  FakeRoom room(tls);
  DialOptions trusted;
  trusted.extra_roots_pem = cert.cert_pem;
  Inbox inbox;
  auto ok = Connection::Dial(Context::Background(), room.URL(), trusted);
  ASSERT_TRUE(ok) << ok.error().message();
  auto server = room.WaitConnection();
  ASSERT_TRUE((*ok)->Send(Context::Background(), Message("secure")));
  EXPECT_TRUE(server->Next());
  // And back, over more than one read, with a ping between.
  (*ok)->Start(&inbox);
  server->Send(Message(std::string(100000, 's')));
  server->SendPing("through tls");
  auto back = inbox.Next();
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_GT(back->payload().size(), 100000u);
  EXPECT_TRUE(server->WaitPong("through tls"));
  auto by_name = Connection::Dial(Context::Background(),
                                  "wss://localhost:" + std::to_string(room.Port()) + "/v1/connect", trusted);
  EXPECT_TRUE(by_name) << by_name.error().message();

  auto untrusted = Connection::Dial(Context::Background(), room.URL(), {});
  ASSERT_FALSE(untrusted);
  EXPECT_NE(untrusted.error().message().find("certificate verify failed"), std::string::npos)
      << untrusted.error().message();

  // A common name alone never vouches for a host name.
  auto nameless = testing::MakeCertificate({}, {}, "localhost");
  FakeRoom cn_only(FakeRoom::Options{true, nameless.cert_pem, nameless.key_pem});
  DialOptions trust_nameless;
  trust_nameless.extra_roots_pem = nameless.cert_pem;
  auto by_common_name = Connection::Dial(
      Context::Background(), "wss://localhost:" + std::to_string(cn_only.Port()) + "/v1/connect", trust_nameless);
  ASSERT_FALSE(by_common_name);
  EXPECT_NE(by_common_name.error().message().find("certificate verify failed"), std::string::npos);

  auto other = testing::MakeCertificate({"room.example"}, {});
  FakeRoom wrong_host(FakeRoom::Options{true, other.cert_pem, other.key_pem});
  DialOptions trust_other;
  trust_other.extra_roots_pem = other.cert_pem;
  auto mismatch = Connection::Dial(Context::Background(), wrong_host.URL(), trust_other);
  ASSERT_FALSE(mismatch);
  EXPECT_NE(mismatch.error().message().find("certificate verify failed"), std::string::npos);
}

// A CONNECT proxy that tunnels every request to one local port and records
// the request head it was sent.
class TunnelProxy {
 public:
  explicit TunnelProxy(int target_port) : target_(target_port) {
    thread_ = std::thread([this] { Run(); });
  }
  ~TunnelProxy() {
    listener_.Shutdown();
    thread_.join();
  }
  int Port() const { return listener_.port(); }
  std::string Head() {
    std::lock_guard<std::mutex> lock(mu_);
    return head_;
  }

 private:
  void Run() {
    Socket client = listener_.Accept();
    if (client == kNoSocket) return;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ReadSocket(client, &c, 1) == 1) head += c;
    {
      std::lock_guard<std::mutex> lock(mu_);
      head_ = head;
    }
    Socket up = testing::ConnectLoopback(target_);
    std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
    [[maybe_unused]] auto w = WriteSocket(client, ok.data(), ok.size());
    const std::vector<Socket> ends = {client, up};
    char buf[65536];
    for (;;) {
      int i = testing::WaitReadable(ends, 5s);
      if (i < 0) break;
      long n = ReadSocket(ends[i], buf, sizeof buf);
      if (n <= 0 || WriteSocket(ends[1 - i], buf, static_cast<std::size_t>(n)) != n) break;
    }
    CloseSocket(up);
    CloseSocket(client);
  }

  int target_;
  testing::LoopbackListener listener_;
  std::thread thread_;
  std::mutex mu_;
  std::string head_;
};

TEST(ProxyTest, ARefusalIsTheProxysOwnAnswer) {
  testing::LoopbackListener proxy;
  std::thread refuser([&proxy] {
    Socket client = proxy.Accept();
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && ReadSocket(client, &c, 1) == 1) head += c;
    std::string no = "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n";
    [[maybe_unused]] auto w = WriteSocket(client, no.data(), no.size());
    ShutdownSocket(client);
    CloseSocket(client);
  });
  testing::ScopedEnv http_proxy("HTTP_PROXY", "http://127.0.0.1:" + std::to_string(proxy.port()));
  testing::ScopedEnv no_proxy("NO_PROXY", std::nullopt), no_proxy_lower("no_proxy", std::nullopt);
  auto c = Connection::Dial(Context::Background(), "ws://room.test:80/v1/connect", {});
  proxy.Shutdown();  // a refuser still waiting for the dial gives up
  refuser.join();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "407 Proxy Authentication Required");
  EXPECT_EQ(c.error().kind(), base::ErrorKind::kOther);
}

TEST(ProxyTest, EnvironmentChoosesTheProxy) {
  FakeRoom room;
  TunnelProxy proxy(room.Port());
  testing::ScopedEnv http_proxy("HTTP_PROXY", "http://user:pa%73s@127.0.0.1:" + std::to_string(proxy.Port()));
  testing::ScopedEnv no_proxy("NO_PROXY", std::nullopt), no_proxy_lower("no_proxy", std::nullopt);
  std::string url = "ws://room.test:" + std::to_string(room.Port()) + "/v1/connect";
  auto c = Connection::Dial(Context::Background(), url, {});
  ASSERT_TRUE(c) << c.error().message();
  std::string head = proxy.Head();
  EXPECT_EQ(head.rfind("CONNECT room.test:" + std::to_string(room.Port()) + " HTTP/1.1\r\n", 0), 0u) << head;
  EXPECT_NE(head.find("Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"), std::string::npos) << head;
  ASSERT_TRUE((*c)->Send(Context::Background(), Message("via proxy")));
  EXPECT_TRUE(room.WaitConnection()->Next());
}

#ifndef _WIN32
// A connection whose peer vanishes without closing: a network namespace of
// our own holds the room behind a veth link that is then taken down, so no
// packet comes back. Runs only inside a private network namespace (see the
// DeadPeer test registration), as root.

bool Shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

TEST(DeadPeerTest, KeepAliveEndsABlackholedConnection) {
  if (std::getenv("TARVEX_NETNS_TEST") == nullptr) GTEST_SKIP() << "needs a private network namespace";
  std::string ns = "tarvex-peer-" + std::to_string(getpid());
  ASSERT_TRUE(Shell("ip link set lo up && ip netns add " + ns +
                    " && ip link add vA type veth peer name vB && "
                    "ip link set vB netns " +
                    ns +
                    " && ip addr add 10.77.0.1/30 dev vA && ip link set vA up && "
                    "ip -n " +
                    ns + " addr add 10.77.0.2/30 dev vB && ip -n " + ns +
                    " link set vB up && "
                    "ip -n " +
                    ns + " link set lo up"));
  struct Cleanup {
    std::string ns;
    ~Cleanup() { Shell("ip netns del " + ns + " 2>/dev/null"); }
  } cleanup{ns};

  // The room listens inside the other namespace: its sockets stay there.
  std::unique_ptr<FakeRoom> room;
  std::thread([&] {
    int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    FakeRoom::Options o;
    o.host = "10.77.0.2";
    room = std::make_unique<FakeRoom>(o);
  }).join();
  ASSERT_NE(room, nullptr);

  DialOptions quick;
  quick.keep_alive_idle = 1s;
  quick.keep_alive_interval = 1s;
  quick.keep_alive_probes = 2;
  // Keep-alive waits while data is unacknowledged: a peer that vanished
  // after the agent wrote something must be noticed as soon.
  for (bool data_in_flight : {false, true}) {
    Inbox inbox;
    auto conn = Connection::Dial(Context::Background(), room->URL(), quick);
    ASSERT_TRUE(conn) << conn.error().message();
    (*conn)->Start(&inbox);
    ASSERT_TRUE(room->WaitConnection());

    ASSERT_TRUE(Shell("ip -n " + ns + " link set vB down"));
    auto started = Clock::now();
    if (data_in_flight) {
      ASSERT_TRUE((*conn)->Send(Context::Background(), Message("lost on the way")));
    }
    auto r = inbox.Next(30s);
    ASSERT_FALSE(r);
    // With data in flight the kernel may report the last soft error instead.
    const std::string& why = r.error().message();
    EXPECT_TRUE(why == "Connection timed out" || (data_in_flight && why == "No route to host")) << why;
    EXPECT_LT(Clock::now() - started, 20s) << data_in_flight;
    // Back up, with the failed neighbour entry forgotten.
    ASSERT_TRUE(Shell("ip -n " + ns + " link set vB up && ip neigh flush dev vA"));
  }
}
#endif

}  // namespace
}  // namespace tarvex::websocket
