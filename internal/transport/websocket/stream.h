// The WebSocket stream under a Connection, over TCP or TLS, behind one small
// interface of coroutines. Private to the transport: only its .cpp files
// include this header. Every call runs on the connection's I/O thread.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/as_tuple.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "internal/transport/websocket/connection.h"
#include "internal/transport/websocket/frames.h"

namespace tarvex::websocket {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using Tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

inline constexpr auto kTuple = asio::experimental::as_tuple(asio::use_awaitable);

using TcpStream = beast::basic_stream<Tcp, asio::io_context::executor_type>;

// Where the dial goes: the URL's parts.
struct Target {
  bool tls = false;
  std::string scheme;
  std::string host;  // for resolving, SNI and certificate checks
  std::string port;
  std::string host_header;  // host[:port] as written in the URL
  std::string resource;     // path and query
};

base::Result<Target> ParseTarget(const std::string& text);

// A WebSocket client's connection: the upgrade, then frames both ways. The
// frames are read by hand (frames.h) from one buffer that each read from
// the socket fills as far as it can, so that a burst of small messages costs
// one read, not one per message; what to do with control frames is the
// caller's (it writes the answers in turn with its other writes).
class Transport {
 public:
  virtual ~Transport() = default;
  virtual TcpStream& Lowest() = 0;
  // The TLS handshake (wss) and the WebSocket upgrade, once the TCP
  // connection stands.
  virtual asio::awaitable<ErrorCode> Handshake(const Target& t, const DialOptions& o) = 0;
  // Writes bytes that hold whole frames (ClientFrame's).
  virtual asio::awaitable<ErrorCode> WriteFrames(const std::string& frames) = 0;
  // The next item in what has been read (FrameReader::Next). Its views last
  // until the next call of Next or Fill.
  virtual FrameReader::Item Next() = 0;
  // Reads more from the socket, as much as has come; fails at the end of
  // the stream too.
  virtual asio::awaitable<ErrorCode> Fill() = 0;
  // Lets go of memory a large message made the reading take.
  virtual void Shrink() = 0;
  // Reads and drops whatever comes until the stream ends or fails (after
  // a close frame, while the server ends the connection).
  virtual asio::awaitable<void> DrainToEnd() = 0;
};

// A WebSocket over TCP, or over TLS with `tls` when it is given.
std::unique_ptr<Transport> NewTransport(asio::io_context& ioc, ssl::context* tls);

// The error code of a fault in the server's frames: the WebSocket library's
// own, so that the texts are those its readers name.
ErrorCode FaultCode(FrameFault fault);

// The library's error code as an error: its message is the system's text,
// its kind kAborted for an operation ended by a close here, kTimeout for
// a timeout, kNetwork for anything else.
base::Error ErrorFromCode(const ErrorCode& ec);

// Resolves, connects (through the proxy the environment names, if any) and
// hands over to the transport's handshake. A failed network operation fails
// with ErrorFromCode's error; a failure with a text of its own (a proxy's
// refusal, a malformed proxy URL, an upgrade that chose what was not
// offered) has no kind.
asio::awaitable<base::Status> DialSteps(Transport& transport, Tcp::resolver& resolver, Target t, DialOptions o);

}  // namespace tarvex::websocket
