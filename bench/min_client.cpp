// The least a client of the room protocol must do: one blocking WebSocket on
// one thread says hello and joins, writes "connected" to standard error, then
// for each line of standard input sends one ROOM_MESSAGE and writes one
// response line. The benchmark's baseline for connecting and for a tool call.
//
//   tarvex-bench-client ws://127.0.0.1:PORT/v1/connect ROOM
#include <openssl/ssl.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>
#include <cstdio>
#include <iostream>
#include <string>

#include "internal/protocol/envelope.h"

namespace {

namespace asio = boost::asio;
namespace ws = boost::beast::websocket;
namespace v1 = ::velmora::v1;
using Socket = ws::stream<boost::beast::tcp_stream>;

bool Send(Socket& socket, v1::EnvelopeKind kind, const google::protobuf::Message& payload, const std::string& room) {
  auto env = tarvex::protocol::NewEnvelope(kind, payload);
  if (!env) return false;
  env->set_room_id(room);
  socket.binary(true);
  socket.write(asio::buffer(env->SerializeAsString()));
  return true;
}

// Reads until an envelope of `kind` arrives.
bool Await(Socket& socket, v1::EnvelopeKind kind) {
  for (;;) {
    boost::beast::flat_buffer buf;
    socket.read(buf);
    v1::Envelope env;
    const auto data = buf.cdata();
    if (!env.ParseFromArray(data.data(), static_cast<int>(data.size()))) return false;
    if (env.kind() == kind) return true;
  }
}

int Run(const std::string& url, const std::string& room) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return 2;
  asio::io_context ioc;
  asio::ip::tcp::resolver resolver(ioc);
  Socket socket(ioc);
  boost::beast::get_lowest_layer(socket).connect(resolver.resolve(parsed->host(), parsed->port()));
  boost::beast::get_lowest_layer(socket).socket().set_option(asio::ip::tcp::no_delay(true));
  socket.handshake(parsed->host(), parsed->path());
  v1::HelloRequest hello;
  hello.set_subject_type(v1::SUBJECT_TYPE_AGENT);
  hello.set_display_name("Baseline");
  hello.set_join_token("t");
  hello.set_instance_id("baseline");
  if (!Send(socket, v1::ENVELOPE_KIND_HELLO_REQUEST, hello, "") || !Await(socket, v1::ENVELOPE_KIND_HELLO_RESPONSE))
    return 1;
  v1::JoinRoomRequest join;
  join.set_room_id(room);
  if (!Send(socket, v1::ENVELOPE_KIND_JOIN_ROOM_REQUEST, join, room) || !Await(socket, v1::ENVELOPE_KIND_ROOM_SNAPSHOT))
    return 1;
  std::fputs("connected\n", stderr);
  for (std::string line; std::getline(std::cin, line);) {
    v1::RoomMessage msg;
    msg.set_room_id(room);
    msg.set_text(line);
    if (!Send(socket, v1::ENVELOPE_KIND_ROOM_MESSAGE, msg, room)) return 1;
    std::fputs("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"content\":[{\"type\":\"text\",\"text\":\"posted\"}]}}\n",
               stdout);
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::ios::sync_with_stdio(false);
  // Linked as tarvex-local is, TLS included, though this client speaks ws:// only.
  const SSL_METHOD* (*volatile tls)() = &TLS_client_method;
  if (argc != 3 || tls == nullptr) return 2;
  try {
    return Run(argv[1], argv[2]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
