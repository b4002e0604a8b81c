#include "internal/transport/websocket/frames.h"

#include <boost/beast/websocket/detail/prng.hpp>
#include <cstring>
#include <utility>

#include "internal/formats/text.h"

namespace tarvex::websocket {

namespace {

// A masking key per frame. The keys keep intermediaries from reading the
// frames as something else, which they do only while nobody who sees the
// keys can tell the next one: they come from the WebSocket library's
// cryptographic generator (seeded from the system's entropy), never zero.
std::uint32_t MaskKey() {
  const auto generate = boost::beast::websocket::detail::make_prng(true);
  for (;;) {
    if (const std::uint32_t key = generate()) return key;
  }
}

void Mask(char* data, std::size_t size, std::uint32_t key) {
  unsigned char k[4];
  std::memcpy(k, &key, 4);
  std::uint64_t wide;
  unsigned char w[8] = {k[0], k[1], k[2], k[3], k[0], k[1], k[2], k[3]};
  std::memcpy(&wide, w, 8);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    std::uint64_t chunk;
    std::memcpy(&chunk, data + i, 8);
    chunk ^= wide;
    std::memcpy(data + i, &chunk, 8);
  }
  for (; i < size; ++i) data[i] = static_cast<char>(data[i] ^ k[i % 4]);
}

std::string Frame(Opcode opcode, std::string_view first, std::string_view rest) {
  const std::size_t size = first.size() + rest.size();
  std::string out;
  out.reserve(14 + size);
  out.push_back(static_cast<char>(0x80 | static_cast<std::uint8_t>(opcode)));
  if (size < 126) {
    out.push_back(static_cast<char>(0x80 | size));
  } else if (size <= 0xffff) {
    out.push_back(static_cast<char>(0x80 | 126));
    out.push_back(static_cast<char>(size >> 8));
    out.push_back(static_cast<char>(size & 0xff));
  } else {
    out.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((size >> shift) & 0xff));
  }
  const std::uint32_t key = MaskKey();
  out.append(reinterpret_cast<const char*>(&key), 4);
  const std::size_t start = out.size();
  out.append(first);
  out.append(rest);
  Mask(out.data() + start, size, key);
  return out;
}

std::uint16_t Big16(std::string_view s) {
  return static_cast<std::uint16_t>((static_cast<unsigned char>(s[0]) << 8) | static_cast<unsigned char>(s[1]));
}

std::uint64_t Big64(std::string_view s) {
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(s[i]);
  return v;
}

// The close codes a peer may send (the protocol reserves the rest).
bool SendableCloseCode(std::uint16_t code) {
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1013) return true;
  return code >= 3000 && code <= 4999;
}

bool KnownOpcode(unsigned op) { return op <= 0x2 || (op >= 0x8 && op <= 0xa); }

}  // namespace

std::string ClientFrame(Opcode opcode, std::string_view payload) { return Frame(opcode, payload, {}); }

std::string ClientCloseFrame(std::uint16_t code, std::string_view reason) {
  if (code == kCloseNone) return Frame(Opcode::kClose, {}, {});
  const char head[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  return Frame(Opcode::kClose, std::string_view(head, 2), reason);
}

FrameReader::Item FrameReader::Fault(FrameFault fault) {
  Item item;
  item.kind = Kind::kFault;
  item.fault = fault;
  item.answer = kCloseProtocolError;
  if (fault == FrameFault::kTooBig) item.answer = kCloseTooBig;
  if (fault == FrameFault::kTextPayload) item.answer = kCloseBadPayload;
  return item;
}

FrameReader::Item FrameReader::Next(std::string_view bytes, std::size_t* used) {
  *used = 0;
  if (std::exchange(delivered_, false)) fragments_.clear();
  std::size_t at = 0;
  auto need = [&](std::size_t n) {
    wanted_ = n;
    *used = at;
    return Item{};
  };
  for (;;) {
    const std::string_view rest = bytes.substr(at);
    if (rest.size() < 2) return need(2);
    const auto b0 = static_cast<unsigned char>(rest[0]), b1 = static_cast<unsigned char>(rest[1]);
    const bool fin = (b0 & 0x80) != 0;
    const unsigned op = b0 & 0x0f;
    if ((b0 & 0x70) != 0) return Fault(FrameFault::kReservedBits);
    if (!KnownOpcode(op)) return Fault(FrameFault::kBadOpcode);
    if ((b1 & 0x80) != 0) return Fault(FrameFault::kMasked);
    const bool control = (op & 0x8) != 0;
    std::uint64_t length = b1 & 0x7f;
    if (control && !fin) return Fault(FrameFault::kControlFragment);
    if (control && length > 125) return Fault(FrameFault::kControlSize);
    std::size_t header = 2;
    if (length == 126) {
      if (rest.size() < 4) return need(4);
      length = Big16(rest.substr(2));
      header = 4;
      if (length < 126) return Fault(FrameFault::kBadLength);
    } else if (length == 127) {
      if (rest.size() < 10) return need(10);
      length = Big64(rest.substr(2));
      header = 10;
      if (length < 0x10000 || (length >> 63) != 0) return Fault(FrameFault::kBadLength);
    }
    if (!control) {
      const auto opcode = static_cast<Opcode>(op);
      if (opcode == Opcode::kContinuation && !in_message_) return Fault(FrameFault::kContinuation);
      if (opcode != Opcode::kContinuation && in_message_) return Fault(FrameFault::kDataFrame);
      // Known from the header alone: no need to wait for the bytes.
      const std::size_t before = in_message_ ? fragments_.size() : 0;
      if (length > max_message_ - before) return Fault(FrameFault::kTooBig);
    }
    if (rest.size() - header < length) return need(header + static_cast<std::size_t>(length));
    const std::string_view payload = rest.substr(header, static_cast<std::size_t>(length));
    at += header + payload.size();
    switch (static_cast<Opcode>(op)) {
      case Opcode::kPong:
        continue;
      case Opcode::kPing: {
        *used = at;
        Item item;
        item.kind = Kind::kPing;
        item.payload = payload;
        return item;
      }
      case Opcode::kClose: {
        Item item;
        item.kind = Kind::kClose;
        if (payload.size() == 1) return Fault(FrameFault::kCloseSize);
        if (payload.size() >= 2) {
          item.code = Big16(payload);
          item.reason = payload.substr(2);
          if (!SendableCloseCode(item.code)) return Fault(FrameFault::kCloseCode);
          if (!formats::ValidUtf8(item.reason)) return Fault(FrameFault::kClosePayload);
        }
        *used = at;
        return item;
      }
      case Opcode::kText:
      case Opcode::kBinary:
        if (!fin) {
          in_message_ = true;
          binary_ = static_cast<Opcode>(op) == Opcode::kBinary;
          fragments_.assign(payload);
          continue;
        }
        if (static_cast<Opcode>(op) == Opcode::kText && !formats::ValidUtf8(payload)) {
          return Fault(FrameFault::kTextPayload);
        }
        {
          *used = at;
          Item item;
          item.kind = Kind::kMessage;
          item.binary = static_cast<Opcode>(op) == Opcode::kBinary;
          item.payload = payload;
          return item;
        }
      case Opcode::kContinuation:
        fragments_.append(payload);
        if (!fin) continue;
        in_message_ = false;
        if (!binary_ && !formats::ValidUtf8(fragments_)) return Fault(FrameFault::kTextPayload);
        {
          *used = at;
          delivered_ = true;
          Item item;
          item.kind = Kind::kMessage;
          item.binary = binary_;
          item.payload = fragments_;
          return item;
        }
    }
    return Fault(FrameFault::kBadOpcode);  // not reached: the opcode was checked
  }
}

void FrameReader::Shrink() {
  if (fragments_.capacity() > (64 << 10) && !in_message_) std::string().swap(fragments_);
}

}  // namespace tarvex::websocket
