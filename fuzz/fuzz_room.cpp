// The room side: a connected client reads whatever a server sends after the
// join (frames of any kind, close frames, huge length claims, envelopes that
// answer requests nobody made). The input is written to the socket as it is,
// right after a proper hello and join, by a small server on loopback; the
// server then ends the connection, and the client must wind down by itself.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "internal/agentclient/client.h"
#include "internal/testing/socket.h"
#include "internal/testing/ws_accept.h"

namespace v1 = ::velmora::v1;
using namespace tarvex;

namespace {

using testing::Socket;

bool ReadFull(Socket fd, char* buf, std::size_t n) {
  while (n > 0) {
    long got = testing::ReadSocket(fd, buf, n);
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

void WriteAll(Socket fd, std::string_view bytes) {
  while (!bytes.empty()) {
    long w = testing::WriteSocket(fd, bytes.data(), bytes.size());
    if (w <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(w));
  }
}

// One masked frame from the client, unmasked.
std::optional<std::string> ReadFrame(Socket fd) {
  unsigned char head[2];
  if (!ReadFull(fd, reinterpret_cast<char*>(head), 2)) return std::nullopt;
  std::uint64_t len = head[1] & 0x7f;
  if (len >= 126) {
    unsigned char ext[8];
    std::size_t n = len == 126 ? 2 : 8;
    if (!ReadFull(fd, reinterpret_cast<char*>(ext), n)) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | ext[i];
  }
  if (len > (1 << 20)) return std::nullopt;
  char mask[4];
  if (!ReadFull(fd, mask, 4)) return std::nullopt;
  std::string data(len, '\0');
  if (!ReadFull(fd, data.data(), len)) return std::nullopt;
  for (std::size_t i = 0; i < len; ++i) data[i] = static_cast<char>(data[i] ^ mask[i % 4]);
  return data;
}

std::string Frame(const std::string& payload) {
  std::string out = "\x82";
  if (payload.size() < 126) {
    out += static_cast<char>(payload.size());
  } else {
    out += '\x7e';
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xff);
  }
  return out + payload;
}

// Answers a request read from the client with `payload` of `kind`.
bool Answer(Socket fd, v1::EnvelopeKind kind, const google::protobuf::Message& payload) {
  auto frame = ReadFrame(fd);
  v1::Envelope request;
  if (!frame || !request.ParseFromString(*frame)) return false;
  auto reply = protocol::NewEnvelope(kind, payload);
  if (!reply) return false;
  reply->set_correlation_id(request.message_id());
  WriteAll(fd, Frame(reply->SerializeAsString()));
  return true;
}

void Serve(Socket fd, std::string_view input) {
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos) {
    long n = testing::ReadSocket(fd, buf, sizeof buf);
    if (n <= 0) return;
    head.append(buf, static_cast<std::size_t>(n));
  }
  WriteAll(fd, testing::UpgradeResponse(head));
  v1::HelloResponse hello;
  hello.mutable_principal()->set_principal_id("agent-1");
  if (!Answer(fd, v1::ENVELOPE_KIND_HELLO_RESPONSE, hello)) return;
  if (!Answer(fd, v1::ENVELOPE_KIND_ROOM_SNAPSHOT, v1::RoomSnapshot())) return;
  WriteAll(fd, input);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static bool init = (protocol::SilenceLibraryLogs(), true);
  (void)init;
  static testing::LoopbackListener listener;
  static auto quiet = std::make_shared<formats::Logger>([](std::string_view) {});
  std::string input(reinterpret_cast<const char*>(data), size);
  std::thread server([&] {
    Socket fd = listener.Accept();
    if (fd == testing::kNoSocket) return;
    Serve(fd, input);
    testing::ShutdownSocket(fd);  // the server has said all it will: the client reads the end
    testing::CloseSocket(fd);
  });
  agentclient::Config config{.server_url = listener.URL(), .room_id = "room-1", .display_name = "Codex"};
  config.setup_timeout = std::chrono::seconds(1);
  auto client = agentclient::Client::Connect(base::Context::Background(), quiet, config);
  if (client) {
    // The read loop ends by itself once the server has finished.
    const auto& events = (*client)->Events();
    bool closed = false;
    while (!closed) {
      if (!base::WaitUntil(*events, base::After(std::chrono::seconds(5)))) __builtin_trap();
      while (events->TryPop(&closed)) {
      }
    }
    (void)(*client)->Close();  // the input is over either way
  }
  server.join();
  return 0;
}
