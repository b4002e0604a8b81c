// A scriptable room server for tests: a WebSocket server on 127.0.0.1 with an
// ephemeral port (plain or TLS), running on a thread of its own. It accepts
// connections, records every envelope each one receives, and lets a test send
// envelopes or raw frames (binary, text, garbage, close, ping), drop or refuse
// connections, and answer requests, either by hand or with Serve(), which
// plays a small room: hello, join with a snapshot, and a callback for other
// requests. Every wait here is bounded by a timeout.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/protocol/envelope.h"

namespace tarvex::testing {

namespace v1 = ::velmora::v1;
using Millis = std::chrono::milliseconds;
constexpr Millis kWait{5000};

class FakeRoom;

// One accepted connection. All methods are safe from any thread.
class RoomConn {
 public:
  struct Impl;
  explicit RoomConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  void Send(const v1::Envelope& env);
  void SendRaw(std::string bytes, bool binary = true);
  // Sends `payloads` as binary messages, framed here and written in one go
  // rather than one write per message: a sender as fast as the machine
  // allows, for measuring readers.
  void SendFramed(const std::vector<std::string>& payloads);
  // Sends `bytes` as they are: frames the test built.
  void SendBytes(std::string bytes);
  void SendClose();
  void SendPing(std::string payload);
  // Closes the TCP connection without a close frame.
  void Drop();
  // Stops or resumes reading from the client.
  void PauseReading(bool paused);

  // The next received envelope not yet taken, in arrival order.
  std::optional<v1::Envelope> Next(Millis timeout = kWait);
  // The next received envelope of `kind`, skipping others.
  std::optional<v1::Envelope> NextOfKind(v1::EnvelopeKind kind, Millis timeout = kWait);
  std::vector<v1::Envelope> Received() const;
  bool WaitClosed(Millis timeout = kWait);
  // Whether the client ended the connection with a close frame.
  bool ClosedWithFrame() const;
  bool WaitPong(const std::string& payload, Millis timeout = kWait);
  // The payloads of the pongs received so far, in order.
  std::vector<std::string> Pongs() const;
  // The request path of the upgrade.
  std::string Path() const;
  // Identifies the connection (equal for handles to the same one).
  const void* Key() const { return impl_.get(); }

 private:
  std::shared_ptr<Impl> impl_;
};

class FakeRoom {
 public:
  struct Options {
    bool tls = false;
    std::string cert_pem, key_pem;
    std::string host = "127.0.0.1";
    int port = 0;  // 0: an ephemeral port
  };
  FakeRoom();
  // Listens at once; throws when it cannot.
  explicit FakeRoom(Options options);
  ~FakeRoom();

  std::string URL() const;  // ws://127.0.0.1:<port>/v1/connect (wss:// with TLS)
  int Port() const;

  // The next accepted connection, in order of acceptance.
  std::shared_ptr<RoomConn> WaitConnection(Millis timeout = kWait);
  int Accepted() const;
  // Answer upgrades with HTTP 403 while set.
  void SetRefuse(bool refuse);

  // Plays a room on every connection accepted from now on: answers the hello
  // with `principal_id`, the join with the current snapshot, and hands every
  // other envelope to `on_request`, whose non-empty reply is sent back.
  struct Script {
    std::string principal_id = "agent-1";
    std::function<v1::RoomSnapshot()> snapshot;  // empty: an empty room
    std::function<std::optional<v1::Envelope>(RoomConn&, const v1::Envelope&)> on_request;
    // When set, receives every envelope instead (hello and join included).
    std::function<void(RoomConn&, const v1::Envelope&)> on_envelope;
    // Called once when a served connection ends.
    std::function<void(RoomConn&)> on_close;
  };
  void Serve(Script script);
  // Listens and plays `script` from the very first connection on (no
  // connection can come in before it), reporting failure as an error: a
  // port in use wraps ErrAddressInUse(). Messages name no library source.
  static base::Result<std::unique_ptr<FakeRoom>> Open(Options options, Script script);

  // Sends an envelope to every open connection.
  void Broadcast(const v1::Envelope& env);

  void Stop();

  struct Impl;

 private:
  FakeRoom(Options options, std::shared_ptr<Script> script);

  std::shared_ptr<Impl> impl_;
};

// The address to listen on is taken by another socket.
const base::Error& ErrAddressInUse();

// Envelope builders for scripts.
v1::Envelope MakeEnvelope(v1::EnvelopeKind kind, const google::protobuf::Message& payload);
v1::Envelope ReplyTo(const v1::Envelope& request, v1::EnvelopeKind kind, const google::protobuf::Message& payload);
v1::Envelope ErrorReply(const v1::Envelope& request, const std::string& code, const std::string& message);
v1::Envelope HelloReply(const std::string& principal_id);
v1::Envelope TaskChanged(const v1::Task& task, const std::string& actor, std::uint64_t sequence = 0);
v1::Envelope MessagePosted(const std::string& sender, const std::string& text, const std::string& message_id = "m1");
std::string Encode(const v1::Envelope& env);

}  // namespace tarvex::testing
