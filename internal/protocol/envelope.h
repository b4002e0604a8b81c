// Envelope operations: build an envelope around an encoded message, open its
// payload, and check an envelope before it is sent or after it is received.
// Also the protocol's encoding helpers and enumeration names.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "velmora/v1/velmora.pb.h"

namespace tarvex::protocol {

namespace v1 = ::velmora::v1;

constexpr std::uint32_t kProtocolMajor = 1;
constexpr std::uint32_t kProtocolMinor = 0;

// Fixed errors, recognised by identity.
const base::Error& ErrMessageIDRequired();   // "message_id is required"
const base::Error& ErrUnsupportedVersion();  // "unsupported protocol version"

// Encodes `msg`; fails when any text field, at any depth, is not valid UTF-8.
base::Result<std::string> Marshal(const google::protobuf::Message& msg);
// Decodes `data` into `msg` (cleared first); invalid UTF-8 text fails too.
base::Status Unmarshal(std::string_view data, google::protobuf::Message* msg);

// A new envelope of `kind` holding `payload`, with a fresh message id, the
// protocol version and the send time. Fails with "marshal payload: <reason>",
// wrapping the reason.
base::Result<v1::Envelope> NewEnvelope(v1::EnvelopeKind kind, const google::protobuf::Message& payload);
// Fills `msg` from the envelope's payload; fails with "unmarshal <KIND> payload:
// <reason>", wrapping the reason.
base::Status DecodePayload(const v1::Envelope* env, google::protobuf::Message* msg);

// What a decoded snapshot may hold: its members and tasks each count their
// encoded size plus kSnapshotEntryOverhead, the memory an entry takes besides.
constexpr std::size_t kSnapshotBudget = std::size_t{16} << 20;
constexpr std::size_t kSnapshotEntryOverhead = 1024;

// Of the recent messages, the newest this many, within this many bytes, are
// kept: what a reconnect looks through for mentions it missed.
constexpr std::size_t kSnapshotMessages = 256;
constexpr std::size_t kSnapshotMessageBytes = std::size_t{2} << 20;

// DecodePayload for a RoomSnapshot within kSnapshotBudget: members and tasks
// beyond it are left out, and counted in *left_out; recent messages beyond
// their own bounds likewise, counted in *messages_left_out when given. The
// actions and approvals, which nothing here uses, are not decoded.
base::Status DecodeSnapshot(const v1::Envelope* env, v1::RoomSnapshot* snap, std::size_t* left_out,
                            std::size_t* messages_left_out = nullptr);
// Checks message id, protocol major version and kind, in that order.
base::Status Validate(const v1::Envelope* env);

// The schema name of an enumeration value, or its decimal digits.
std::string KindName(int kind);
std::string TaskStatusName(int status);
std::string ReviewStatusName(int status);
std::string SubjectTypeName(int type);
std::string CommandTypeName(int type);

// Stops the Protocol Buffers library from writing its own log lines.
void SilenceLibraryLogs();

}  // namespace tarvex::protocol
