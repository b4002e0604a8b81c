#include "internal/transport/websocket/frames.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace tarvex::websocket {
namespace {

using Kind = FrameReader::Kind;

// A server's frame: unmasked, final unless said otherwise.
std::string ServerFrame(unsigned opcode, std::string_view payload, bool fin = true) {
  std::string out(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    out.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    out += {static_cast<char>(126), static_cast<char>(n >> 8), static_cast<char>(n & 0xff)};
  } else {
    out.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  return out + std::string(payload);
}

// What a reader makes of `bytes` handed in as a socket would, `piece`
// bytes at a time: each item as "kind:payload", up to the first close or
// fault.
std::vector<std::string> ReadAll(const std::string& bytes, std::size_t piece, std::size_t limit = 1 << 20) {
  FrameReader reader(limit);
  std::vector<std::string> items;
  std::string kept;
  std::size_t fed = 0;
  for (;;) {
    std::size_t used = 0;
    auto item = reader.Next(kept, &used);
    const std::string payload(item.payload);
    kept.erase(0, used);
    switch (item.kind) {
      case Kind::kNeedMore:
        if (fed == bytes.size()) return items;
        kept += bytes.substr(fed, piece);
        fed = std::min(bytes.size(), fed + piece);
        break;
      case Kind::kMessage:
        items.push_back((item.binary ? "binary:" : "text:") + payload);
        break;
      case Kind::kPing:
        items.push_back("ping:" + payload);
        break;
      case Kind::kClose:
        items.push_back("close:" + std::to_string(item.code) + ":" + std::string(item.reason));
        return items;
      case Kind::kFault:
        items.push_back("fault:" + std::to_string(static_cast<int>(item.fault)) + ":" + std::to_string(item.answer));
        return items;
    }
  }
}

TEST(FrameReaderTest, MessagesComeWholeHoweverTheBytesArrive) {
  const std::string big(70000, 'b');  // a 64-bit length
  const std::string mid(300, 'm');    // a 16-bit length
  const std::string bytes = ServerFrame(0x2, "one") + ServerFrame(0xa, "pong, skipped") +
                            ServerFrame(0x2, "frag", false) + ServerFrame(0x9, "between") +
                            ServerFrame(0x0, "men", false) + ServerFrame(0x0, "ted") + ServerFrame(0x1, "héllo") +
                            ServerFrame(0x2, mid) + ServerFrame(0x2, big) + ServerFrame(0x2, "") +
                            ServerFrame(0x8, std::string("\x03\xe8", 2) + "bye");
  const std::vector<std::string> want = {"binary:one",    "ping:between",  "binary:fragmented", "text:héllo",
                                         "binary:" + mid, "binary:" + big, "binary:",           "close:1000:bye"};
  for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}, bytes.size()}) {
    EXPECT_EQ(ReadAll(bytes, piece), want) << "pieces of " << piece;
  }
}

TEST(FrameReaderTest, FramesThatBreakTheProtocolEndReading) {
  auto fault = [](FrameFault f, std::uint16_t answer) {
    return "fault:" + std::to_string(static_cast<int>(f)) + ":" + std::to_string(answer);
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::string last;
  } cases[] = {
      {"reserved bit", std::string("\xc2\x01x", 3), fault(FrameFault::kReservedBits, kCloseProtocolError)},
      {"masked", std::string("\x82\x81\x01\x02\x03\x04x", 7), fault(FrameFault::kMasked, kCloseProtocolError)},
      {"unknown opcode", std::string("\x83\x00", 2), fault(FrameFault::kBadOpcode, kCloseProtocolError)},
      {"fragmented ping", std::string("\x09\x00", 2), fault(FrameFault::kControlFragment, kCloseProtocolError)},
      {"long ping", std::string("\x89\x7e\x00\x7e", 4) + std::string(126, 'p'),
       fault(FrameFault::kControlSize, kCloseProtocolError)},
      {"16-bit length for a short frame", std::string("\x82\x7e\x00\x05", 4) + "hello",
       fault(FrameFault::kBadLength, kCloseProtocolError)},
      {"64-bit length for a short frame", std::string("\x82\x7f\0\0\0\0\0\0\0\x05", 10) + "hello",
       fault(FrameFault::kBadLength, kCloseProtocolError)},
      {"length past 2^63", std::string("\x82\x7f\x80\0\0\0\0\0\0\0", 10),
       fault(FrameFault::kBadLength, kCloseProtocolError)},
      {"continuation first", ServerFrame(0x0, "x"), fault(FrameFault::kContinuation, kCloseProtocolError)},
      {"new message inside one", ServerFrame(0x2, "a", false) + ServerFrame(0x2, "b"),
       fault(FrameFault::kDataFrame, kCloseProtocolError)},
      // Told from the header: the payload need not come.
      {"over the limit", std::string("\x82\x7f\0\0\0\0\x04\0\0\x01", 10), fault(FrameFault::kTooBig, kCloseTooBig)},
      {"fragments over the limit",
       ServerFrame(0x2, std::string(600, 'a'), false) + ServerFrame(0x0, std::string(500, 'a')),
       fault(FrameFault::kTooBig, kCloseTooBig)},
      {"close of one byte", std::string("\x88\x01\x03", 3), fault(FrameFault::kCloseSize, kCloseProtocolError)},
      {"reserved close code", std::string("\x88\x02\x03\xed", 4), fault(FrameFault::kCloseCode, kCloseProtocolError)},
      {"close code below 1000", std::string("\x88\x02\x00\x01", 4), fault(FrameFault::kCloseCode, kCloseProtocolError)},
      {"close reason not UTF-8", std::string("\x88\x03\x03\xe8\xff", 5),
       fault(FrameFault::kClosePayload, kCloseProtocolError)},
      {"text not UTF-8", ServerFrame(0x1, "\xc3"), fault(FrameFault::kTextPayload, kCloseBadPayload)},
      {"fragmented text not UTF-8", ServerFrame(0x1, "ok \xe2\x82", false) + ServerFrame(0x0, "x"),
       fault(FrameFault::kTextPayload, kCloseBadPayload)},
  };
  for (const auto& c : cases) {
    auto items = ReadAll(c.bytes, c.bytes.size(), 1024);
    ASSERT_FALSE(items.empty()) << c.name;
    EXPECT_EQ(items.back(), c.last) << c.name;
  }
  // A close without a code, and a text split inside a character, are fine.
  EXPECT_EQ(ReadAll(std::string("\x88\x00", 2), 1), std::vector<std::string>{"close:0:"});
  EXPECT_EQ(ReadAll(ServerFrame(0x1, "\xe2\x82", false) + ServerFrame(0x0, "\xac"), 1),
            std::vector<std::string>{"text:€"});
}

// The frame unmasked: what a server reads of it.
std::string Unmasked(const std::string& frame, std::size_t* header_size) {
  const auto b1 = static_cast<unsigned char>(frame[1]);
  EXPECT_TRUE(b1 & 0x80) << "a client's frame is masked";
  std::size_t at = 2;
  if ((b1 & 0x7f) == 126) at = 4;
  if ((b1 & 0x7f) == 127) at = 10;
  *header_size = at + 4;
  std::string payload = frame.substr(at + 4);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ frame[at + i % 4]);
  return payload;
}

TEST(ClientFrameTest, MaskedWithTheShortestLength) {
  for (std::size_t n : {0, 1, 125, 126, 65535, 65536, 100000}) {
    std::string payload(n, '\0');
    for (std::size_t i = 0; i < n; ++i) payload[i] = static_cast<char>(i * 7);
    const std::string frame = ClientFrame(Opcode::kBinary, payload);
    EXPECT_EQ(static_cast<unsigned char>(frame[0]), 0x82) << n;
    std::size_t header = 0;
    EXPECT_EQ(Unmasked(frame, &header), payload) << n;
    EXPECT_EQ(header, n < 126 ? 6u : n <= 65535 ? 8u : 14u) << n;
  }
  std::size_t header = 0;
  const std::string close = ClientCloseFrame(kCloseGoingAway, "later");
  EXPECT_EQ(static_cast<unsigned char>(close[0]), 0x88);
  EXPECT_EQ(Unmasked(close, &header), std::string("\x03\xe9", 2) + "later");
  EXPECT_EQ(Unmasked(ClientCloseFrame(kCloseNone, ""), &header), "");
  // Each frame has a key of its own.
  EXPECT_NE(ClientFrame(Opcode::kPong, "same"), ClientFrame(Opcode::kPong, "same"));
}

// The masking key of a frame: its 4 bytes as they are sent.
std::uint32_t KeyOf(const std::string& frame) {
  std::uint32_t key;
  std::memcpy(&key, frame.data() + 2, 4);
  return key;
}

// The state word of a Mersenne Twister behind one of its outputs: each
// tempering step undone, from the last.
std::uint32_t Untemper(std::uint32_t y) {
  auto undo_right = [](std::uint32_t v, int shift) {
    std::uint32_t x = v;
    for (int i = 0; i < 32 / shift; ++i) x = v ^ (x >> shift);
    return x;
  };
  auto undo_left = [](std::uint32_t v, int shift, std::uint32_t mask) {
    std::uint32_t x = v;
    for (int i = 0; i < 32 / shift; ++i) x = v ^ ((x << shift) & mask);
    return x;
  };
  y = undo_right(y, 18);
  y = undo_left(y, 15, 0xefc60000u);
  y = undo_left(y, 7, 0x9d2c5680u);
  return undo_right(y, 11);
}

// The output a Mersenne Twister gives after the 624 outputs `seen`.
std::uint32_t NextTwisterOutput(const std::vector<std::uint32_t>& seen) {
  auto x = [&](std::size_t i) { return Untemper(seen[i]); };
  const std::uint32_t y = (x(0) & 0x80000000u) | (x(1) & 0x7fffffffu);
  std::uint32_t z = x(397) ^ (y >> 1) ^ ((y & 1) ? 0x9908b0dfu : 0);
  z ^= z >> 11;
  z ^= (z << 7) & 0x9d2c5680u;
  z ^= (z << 15) & 0xefc60000u;
  return z ^ (z >> 18);
}

TEST(ClientFrameTest, KeysCannotBePredictedFromTheOnesBefore) {
  // A server (or anything between) sees every key: from 624 of them it
  // could tell the next of a Mersenne Twister's, and so know what the next
  // frame's masked bytes will be.
  std::mt19937 twister{std::random_device{}()};
  std::vector<std::uint32_t> seen;
  for (int i = 0; i < 624; ++i) seen.push_back(twister());
  ASSERT_EQ(twister(), NextTwisterOutput(seen)) << "the prediction itself";
  seen.clear();
  for (int i = 0; i < 624; ++i) seen.push_back(KeyOf(ClientFrame(Opcode::kPong, "")));
  EXPECT_NE(KeyOf(ClientFrame(Opcode::kPong, "")), NextTwisterOutput(seen));
}

}  // namespace
}  // namespace tarvex::websocket
