#include "internal/transport/websocket/stream.h"

#include <openssl/ssl.h>

#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/detail/sha1.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/error.hpp>
#include <cstring>
#include <random>
#include <vector>

#include "internal/transport/websocket/tls.h"

namespace tarvex::websocket {

namespace http = beast::http;
namespace ws = beast::websocket;

namespace {

// Each read from the socket takes up to this much; a frame larger than that
// grows the buffer for itself, and the buffer goes back to this size once
// the frame has been handled.
constexpr std::size_t kReadChunk = 16 << 10;

// The upgrade's answer may be no longer than this.
constexpr std::uint32_t kMaxResponseHeader = 16 << 10;

std::string Base64(const void* data, std::size_t size) {
  std::string out(beast::detail::base64::encoded_size(size), '\0');
  out.resize(beast::detail::base64::encode(out.data(), data, size));
  return out;
}

// A fresh Sec-WebSocket-Key: 16 random bytes.
std::string UpgradeKey() {
  std::random_device entropy;
  unsigned char bytes[16];
  for (std::size_t i = 0; i < sizeof bytes; i += 4) {
    const std::uint32_t v = entropy();
    std::memcpy(bytes + i, &v, 4);
  }
  return Base64(bytes, sizeof bytes);
}

// The Sec-WebSocket-Accept a server must answer `key` with.
std::string AcceptFor(const std::string& key) {
  static constexpr char kGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  beast::detail::sha1_context ctx;
  beast::detail::init(ctx);
  beast::detail::update(ctx, key.data(), key.size());
  beast::detail::update(ctx, kGuid, sizeof kGuid - 1);
  unsigned char digest[beast::detail::sha1_context::digest_size];
  beast::detail::finish(ctx, digest);
  return Base64(digest, sizeof digest);
}

// Whether the upgrade's answer accepts the upgrade asked with `key`, in the
// order the WebSocket library checks it, with its error codes.
ErrorCode CheckResponse(const http::response<http::empty_body>& res, const std::string& key) {
  if (res.result() != http::status::switching_protocols) return ws::error::upgrade_declined;
  if (res.version() != 11) return ws::error::bad_http_version;
  if (res.count(http::field::connection) == 0) return ws::error::no_connection;
  if (!http::token_list{res[http::field::connection]}.exists("upgrade")) return ws::error::no_connection_upgrade;
  if (res.count(http::field::upgrade) == 0) return ws::error::no_upgrade;
  if (!http::token_list{res[http::field::upgrade]}.exists("websocket")) return ws::error::no_upgrade_websocket;
  if (res.count(http::field::sec_websocket_accept) != 1) return ws::error::no_sec_accept;
  if (res[http::field::sec_websocket_accept] != AcceptFor(key)) return ws::error::bad_sec_accept;
  if (res.count(http::field::sec_websocket_extensions) > 0 || res.count(http::field::sec_websocket_protocol) > 0) {
    // The client offers neither, so the server may not choose one.
    return boost::system::errc::make_error_code(boost::system::errc::protocol_not_supported);
  }
  return {};
}

template <class Stream>
class FramedTransport : public Transport {
 public:
  template <class... Args>
  explicit FramedTransport(asio::io_context& ioc, Args&&... args)
      : next_(ioc, std::forward<Args>(args)...), reader_(kMaxMessageBytes), buf_(kReadChunk) {}

  TcpStream& Lowest() override { return beast::get_lowest_layer(next_); }

  asio::awaitable<ErrorCode> Handshake(const Target& t, const DialOptions& o) override {
    if constexpr (!std::is_same_v<Stream, TcpStream>) {
      ErrorCode ip_err;
      asio::ip::make_address(t.host, ip_err);
      ExpectPeer(next_.native_handle(), t.host, !ip_err);
      next_.set_verify_mode(ssl::verify_peer);
      auto [ec] = co_await next_.async_handshake(ssl::stream_base::client, kTuple);
      if (ec) co_return ec;
    }
    const std::string key = UpgradeKey();
    http::request<http::empty_body> req{http::verb::get, t.resource, 11};
    req.set(http::field::host, t.host_header);
    req.set(http::field::upgrade, "websocket");
    req.set(http::field::connection, "Upgrade");
    req.set(http::field::sec_websocket_key, key);
    req.set(http::field::sec_websocket_version, "13");
    for (const auto& [k, v] : o.headers) req.set(k, v);
    if (auto [ec, n] = co_await http::async_write(next_, req, kTuple); ec) co_return ec;
    // Only the head is read: a refusal's body does not matter, and whatever
    // follows an acceptance's head is frames already.
    beast::flat_buffer head;
    http::response_parser<http::empty_body> parser;
    parser.header_limit(kMaxResponseHeader);
    if (auto [ec, n] = co_await http::async_read_header(next_, head, parser, kTuple); ec) co_return ec;
    if (auto ec = CheckResponse(parser.get(), key)) co_return ec;
    const auto rest = head.cdata();
    if (rest.size() > buf_.size()) buf_.resize(rest.size());
    std::memcpy(buf_.data(), rest.data(), rest.size());
    end_ = rest.size();
    co_return ErrorCode();
  }

  asio::awaitable<ErrorCode> WriteFrames(const std::string& frames) override {
    auto [ec, n] = co_await asio::async_write(next_, asio::buffer(frames), kTuple);
    co_return ec;
  }

  FrameReader::Item Next() override {
    Drop();
    std::size_t used = 0;
    auto item = reader_.Next(std::string_view(buf_.data() + start_, end_ - start_), &used);
    taken_ = used;
    if (item.kind == FrameReader::Kind::kNeedMore) Drop();
    return item;
  }

  asio::awaitable<ErrorCode> Fill() override {
    Drop();
    MakeRoom();
    auto [ec, n] = co_await next_.async_read_some(asio::buffer(buf_.data() + end_, buf_.size() - end_), kTuple);
    end_ += n;
    co_return ec;
  }

  void Shrink() override {
    reader_.Shrink();
    Drop();
    const std::size_t kept = end_ - start_;
    if (buf_.size() <= kReadChunk || kept > kReadChunk) return;
    std::vector<char> small(kReadChunk);
    std::memcpy(small.data(), buf_.data() + start_, kept);
    buf_ = std::move(small);
    start_ = 0;
    end_ = kept;
  }

  asio::awaitable<void> DrainToEnd() override {
    for (;;) {
      start_ = end_ = taken_ = 0;
      auto [ec, n] = co_await next_.async_read_some(asio::buffer(buf_), kTuple);
      if (ec) co_return;
    }
  }

 private:
  // Drops what the last item took.
  void Drop() {
    start_ += std::exchange(taken_, 0);
    if (start_ == end_) start_ = end_ = 0;
  }

  // Room behind the kept bytes for the frame the reader waits for, and for
  // a read of a good size.
  void MakeRoom() {
    const std::size_t kept = end_ - start_;
    const std::size_t wanted = std::max(reader_.Wanted(), kept + 1);
    if (start_ > 0 && (buf_.size() - start_ < wanted || buf_.size() - end_ < kReadChunk / 4)) {
      std::memmove(buf_.data(), buf_.data() + start_, kept);
      start_ = 0;
      end_ = kept;
    }
    if (buf_.size() < wanted) buf_.resize(wanted);
  }

  Stream next_;
  FrameReader reader_;
  std::vector<char> buf_;  // read bytes at [start_, end_)
  std::size_t start_ = 0;
  std::size_t end_ = 0;
  std::size_t taken_ = 0;  // what the last item took, dropped on the next call
};

}  // namespace

ErrorCode FaultCode(FrameFault fault) {
  switch (fault) {
    case FrameFault::kNone:
      return {};
    case FrameFault::kReservedBits:
      return ws::error::bad_reserved_bits;
    case FrameFault::kMasked:
      return ws::error::bad_masked_frame;
    case FrameFault::kBadOpcode:
      return ws::error::bad_opcode;
    case FrameFault::kControlFragment:
      return ws::error::bad_control_fragment;
    case FrameFault::kControlSize:
      return ws::error::bad_control_size;
    case FrameFault::kBadLength:
      return ws::error::bad_size;
    case FrameFault::kContinuation:
      return ws::error::bad_continuation;
    case FrameFault::kDataFrame:
      return ws::error::bad_data_frame;
    case FrameFault::kTooBig:
      return ws::error::message_too_big;
    case FrameFault::kCloseSize:
      return ws::error::bad_close_size;
    case FrameFault::kCloseCode:
      return ws::error::bad_close_code;
    case FrameFault::kClosePayload:
      return ws::error::bad_close_payload;
    case FrameFault::kTextPayload:
      return ws::error::bad_frame_payload;
  }
  return ws::error::bad_opcode;
}

std::unique_ptr<Transport> NewTransport(asio::io_context& ioc, ssl::context* tls) {
  if (tls != nullptr) return std::make_unique<FramedTransport<beast::ssl_stream<TcpStream>>>(ioc, *tls);
  return std::make_unique<FramedTransport<TcpStream>>(ioc);
}

}  // namespace tarvex::websocket
