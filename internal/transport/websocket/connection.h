// One WebSocket connection to the room server carrying one protocol envelope
// per binary message. Any number of tasks may Send at once; one task at a time
// may Receive; Close may come from any task, any number of times, and ends a
// Receive or Send in progress at once. Every envelope is validated on the way
// out and on the way in. The network work runs on a thread of the
// connection's own, so no library type appears in this header.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/protocol/envelope.h"

namespace tarvex::websocket {

using base::Context;
using base::Duration;
using base::Result;
using base::Status;
namespace v1 = ::velmora::v1;

// The largest message the connection takes: far above any real envelope or
// snapshot. A larger one fails the connection.
constexpr std::size_t kMaxMessageBytes = std::size_t{16} << 20;

struct DialOptions {
  // Extra HTTP headers for the upgrade request.
  std::vector<std::pair<std::string, std::string>> headers;
  // How long one write may take at most.
  Duration write_timeout = std::chrono::seconds(10);
  // PEM certificates trusted in addition to the system's roots.
  std::string extra_roots_pem;
  // How long the dial may take at most, from start to the upgrade response.
  Duration handshake_timeout = std::chrono::seconds(45);
  // How long the closing handshake waits for the server to end the
  // connection once a close frame has gone out (after the server's close or
  // a protocol error); then the socket is closed anyway.
  Duration close_grace = std::chrono::seconds(1);
  // TCP keep-alive, so that a peer that vanished without closing (sleep, NAT
  // timeout, pulled cable) ends the connection: probes start after
  // keep_alive_idle of silence, every keep_alive_interval, and keep_alive_probes
  // unanswered ones fail it (about a minute with the defaults).
  Duration keep_alive_idle = std::chrono::seconds(30);
  Duration keep_alive_interval = std::chrono::seconds(10);
  int keep_alive_probes = 3;
};

class Connection {
 public:
  // Dials `url` (ws or wss), through a proxy when the environment names one.
  static Result<std::unique_ptr<Connection>> Dial(const Context& ctx, const std::string& url,
                                                  const DialOptions& options);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Validates, encodes and writes one envelope as a binary message, under a
  // deadline of now + write timeout, or the token's deadline if earlier.
  // Nothing is sent once the token has ended. A failed write makes every
  // later Send fail the same way.
  Status Send(const Context& ctx, const v1::Envelope& env);
  // The next envelope. Waits until a message arrives, the token ends (which,
  // like a read error, ends reading for good and closes the connection), or
  // the connection ends; after Close it fails at once. A read error is
  // permanent; a text message, undecodable bytes or an invalid envelope fail
  // only this call. A message over kMaxMessageBytes fails the connection.
  Result<v1::Envelope> Receive(const Context& ctx);
  // Closes the network connection without a close frame. Only the first call
  // does anything.
  Status Close();
  // The orderly end: sends a close frame ("going away"), waits for the
  // server's answer until `until` at most, then closes as Close does.
  void Leave(base::TimePoint until);

  struct Impl;

 private:
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Whether Dial can use `url`: a ws or wss URL with a host. Fails with
// "malformed ws or wss URL" otherwise.
base::Status CheckURL(const std::string& url);

}  // namespace tarvex::websocket
