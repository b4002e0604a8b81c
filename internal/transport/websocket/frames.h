// The client's side of WebSocket framing: the frames a client sends (masked,
// each one whole) and a reader of the frames a server sends, which checks
// them as the protocol demands and joins fragments into messages. Private to
// the transport. No I/O here: the caller reads the bytes and hands them in,
// so that one read from the socket serves as many messages as it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarvex::websocket {

enum class Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xa,
};

// Close codes this side sends.
inline constexpr std::uint16_t kCloseNone = 0;  // a close frame without a code
inline constexpr std::uint16_t kCloseGoingAway = 1001;
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseBadPayload = 1007;
inline constexpr std::uint16_t kCloseTooBig = 1009;

// One final frame of `opcode` carrying `payload`, masked with a fresh key.
std::string ClientFrame(Opcode opcode, std::string_view payload);
// A close frame with `code` and `reason` (neither when code is kCloseNone).
std::string ClientCloseFrame(std::uint16_t code, std::string_view reason);

// Why a server's frames cannot be read on.
enum class FrameFault {
  kNone,
  kReservedBits,     // a reserved bit set: no extension was agreed
  kMasked,           // a server's frame was masked
  kBadOpcode,        // an opcode the protocol does not define
  kControlFragment,  // a control frame without its final bit
  kControlSize,      // a control frame of more than 125 bytes
  kBadLength,        // a length not in its shortest form, or past 2^63
  kContinuation,     // a continuation with no message begun
  kDataFrame,        // a new message while one is still in fragments
  kTooBig,           // a message over the limit
  kCloseSize,        // a close frame of one byte
  kCloseCode,        // a close code that may not be sent
  kClosePayload,     // a close reason that is not UTF-8
  kTextPayload,      // a text message that is not UTF-8
};

// Reads a server's frames from bytes handed in. Not thread-safe.
class FrameReader {
 public:
  enum class Kind {
    kNeedMore,  // no whole item in the bytes: read more
    kMessage,   // a whole message
    kPing,      // a ping, to be answered with its payload
    kClose,     // the server's close frame
    kFault,     // the frames break the protocol: reading ends
  };
  struct Item {
    Kind kind = Kind::kNeedMore;
    bool binary = false;                   // kMessage
    std::string_view payload;              // kMessage, kPing: valid until the next Next or until the bytes change
    std::uint16_t code = 0;                // kClose: its code (kCloseNone when it has none)
    std::string_view reason;               // kClose, valid as payload is
    FrameFault fault = FrameFault::kNone;  // kFault
    std::uint16_t answer = 0;              // kFault: the close code to send
  };

  // Messages of more than `max_message` bytes are a fault.
  explicit FrameReader(std::size_t max_message) : max_message_(max_message) {}

  // The next item at the front of `bytes`, and in `used` how many bytes of
  // the front it took (frames read whole, pongs skipped, fragments kept
  // here); the caller drops those before the next call. A message of one
  // frame is a view into `bytes`; one of fragments, into this reader. After
  // a kClose or kFault, there is nothing more to read.
  Item Next(std::string_view bytes, std::size_t* used);

  // How many bytes from the front of the next call's bytes hold the frame
  // there at least, once kNeedMore has been returned for them: a buffer
  // this large can take it whole.
  std::size_t Wanted() const { return wanted_; }

  // Lets go of the memory of a large fragmented message.
  void Shrink();

 private:
  Item Fault(FrameFault fault);

  std::size_t max_message_;
  std::size_t wanted_ = 0;
  bool in_message_ = false;  // fragments of a message came, its last not yet
  bool binary_ = false;      // the fragmented message's kind
  bool delivered_ = false;   // fragments_ went out as a message: cleared on the next call
  std::string fragments_;
};

}  // namespace tarvex::websocket
