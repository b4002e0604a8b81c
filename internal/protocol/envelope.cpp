#include "internal/protocol/envelope.h"

#include <google/protobuf/arena.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/wire_format_lite.h>

#include <chrono>
#include <deque>
#include <limits>

#include "internal/formats/text.h"
#include "internal/ids/ids.h"

namespace tarvex::protocol {

using base::Error;
using base::Result;
using base::Status;

namespace pb = google::protobuf;

// One instance lives for the whole process, created on first use, so a returned or wrapped error
// can be recognised by comparing against it.
const Error& ErrMessageIDRequired() {
  static const Error e("message_id is required");
  return e;
}

const Error& ErrUnsupportedVersion() {
  static const Error e("unsupported protocol version");
  return e;
}

namespace {

// Returns the full name of the first text field holding invalid UTF-8.
const pb::FieldDescriptor* FindInvalidUtf8(const pb::Message& msg) {
  // ListFields yields the fields that are set, so absent submessages cost nothing, and the search
  // goes depth first. Bytes fields share the string C++ type, which is why the test below is on
  // type() rather than cpp_type().
  const pb::Reflection* refl = msg.GetReflection();
  std::vector<const pb::FieldDescriptor*> fields;
  refl->ListFields(msg, &fields);
  std::string scratch;
  for (const pb::FieldDescriptor* f : fields) {
    if (f->type() == pb::FieldDescriptor::TYPE_STRING) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(msg, f); ++i) {
          if (!formats::ValidUtf8(refl->GetRepeatedStringReference(msg, f, i, &scratch))) return f;
        }
      } else if (!formats::ValidUtf8(refl->GetStringReference(msg, f, &scratch))) {
        return f;
      }
    } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(msg, f); ++i) {
          // The inner field's descriptor comes back unchanged, so the error names the field where
          // it is declared, not the path or index leading to it.
          if (auto bad = FindInvalidUtf8(refl->GetRepeatedMessage(msg, f, i))) return bad;
        }
      } else if (auto bad = FindInvalidUtf8(refl->GetMessage(msg, f))) {
        return bad;
      }
    }
  }
  return nullptr;
}

// A number the schema does not name still gives usable text: 99 becomes "99".
std::string EnumName(const pb::EnumDescriptor* desc, int value) {
  const pb::EnumValueDescriptor* v = desc->FindValueByNumber(value);
  return v ? v->name() : std::to_string(value);
}

// True when `encoded`, a message of `msg`'s type, decodes again: the decoder
// checks every text field's UTF-8 on its way, with no reflection.
bool DecodesAgain(const pb::Message& msg, const std::string& encoded) {
  char first_block[1024];
  pb::ArenaOptions options;
  options.initial_block = first_block;
  options.initial_block_size = sizeof first_block;
  pb::Arena arena(options);
  return msg.New(&arena)->ParseFromString(encoded);
}

}  // namespace

Result<std::string> Marshal(const pb::Message& msg) {
  std::string out;
  if (!msg.SerializeToString(&out)) return base::Fail("proto: cannot encode message");
  // Reflection, whose descriptors take over 100 KiB once built and keep it,
  // only names the field of a message that the decoder refuses: the text
  // that the decoder's UTF-8 check passes, ours passes too.
  if (!DecodesAgain(msg, out)) {
    if (const pb::FieldDescriptor* bad = FindInvalidUtf8(msg)) {
      return base::Fail("proto: field " + bad->full_name() + " contains invalid UTF-8");
    }
  }
  return out;
}

Status Unmarshal(std::string_view data, pb::Message* msg) {
  // The parser takes an int length: anything longer would be cut short.
  if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      !msg->ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    // A failed parse can leave the fields read so far in place; clearing keeps callers from using
    // half a message.
    msg->Clear();
    return base::Fail("proto: cannot parse invalid wire-format data");
  }
  return base::Ok();
}

Result<v1::Envelope> NewEnvelope(v1::EnvelopeKind kind, const pb::Message& payload) {
  // Encoding comes first, so a bad payload ends the call before an id is drawn.
  auto bytes = Marshal(payload);
  if (!bytes) return base::Fail(Error::Context("marshal payload", bytes.error()));
  v1::Envelope env;
  env.set_message_id(ids::New("msg"));
  env.set_protocol_major(kProtocolMajor);
  env.set_protocol_minor(kProtocolMinor);
  env.set_kind(kind);
  env.set_sent_at_unix_ms(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  env.set_payload(std::move(*bytes));
  return env;
}

// The type of msg is the caller's choice and is not checked against the envelope's kind.
Status DecodePayload(const v1::Envelope* env, pb::Message* msg) {
  if (env == nullptr) return base::Fail("envelope is nil");
  if (auto st = Unmarshal(env->payload(), msg); !st) {
    return base::Fail(Error::Context("unmarshal " + KindName(env->kind()) + " payload", st.error()));
  }
  return base::Ok();
}

namespace {

// The snapshot's fields kept, in wire format: all but the unused repeated
// ones, members and tasks only while they fit the budget, and the newest
// recent messages within their own bounds (appended last; the order of
// fields does not matter to the decoder). False for bytes that are not wire
// format.
bool FilterSnapshot(std::string_view data, std::string* kept, std::size_t* left_out, std::size_t* messages_left_out) {
  using pb::internal::WireFormatLite;
  // The int casts hold because DecodeSnapshot has already refused payloads above the int range.
  pb::io::CodedInputStream in(reinterpret_cast<const std::uint8_t*>(data.data()), static_cast<int>(data.size()));
  std::size_t spent = 0;
  std::deque<std::string_view> messages;  // the newest, in wire order
  for (;;) {
    // The end is recognised by position, since ReadTag answers 0 both there and for an invalid
    // tag.
    const int start = in.CurrentPosition();
    if (start == static_cast<int>(data.size())) break;
    const std::uint32_t tag = in.ReadTag();
    if (tag == 0) return false;  // cut short, or the invalid field 0
    const int field = WireFormatLite::GetTagFieldNumber(tag);
    if (!WireFormatLite::SkipField(&in, tag)) return false;
    // The slice covers tag, length and content, so it can be appended as it is. It points into
    // data, which must outlive the deque.
    const std::string_view whole = data.substr(start, static_cast<std::size_t>(in.CurrentPosition() - start));
    if (field == 4) {
      if (messages.size() == kSnapshotMessages) {
        messages.pop_front();
        ++*messages_left_out;
      }
      messages.push_back(whole);
      continue;
    }
    // Skipped fields had just their outer framing checked, so broken content inside one does not
    // fail the snapshot.
    if (field == 6 || field == 7) continue;  // actions, approvals
    if (field == 3 || field == 5) {          // members, tasks
      const std::size_t cost = whole.size() + kSnapshotEntryOverhead;
      // An entry that does not fit is passed over without ending the loop, so a later, smaller one
      // may still be kept. Members and tasks draw on one shared sum.
      if (spent + cost > kSnapshotBudget) {
        ++*left_out;
        continue;
      }
      spent += cost;
    }
    kept->append(whole);
  }
  // The newest messages that fit, newest first; then in their order.
  std::size_t bytes = 0, first = messages.size();
  // Stops at the first message that does not fit, so the kept ones form an unbroken run up to the
  // newest. With 900000 bytes each, two make 1800000 and a third would pass the limit of 2097152.
  while (first > 0 && bytes + messages[first - 1].size() <= kSnapshotMessageBytes) {
    bytes += messages[first - 1].size();
    --first;
  }
  *messages_left_out += first;
  for (std::size_t i = first; i < messages.size(); ++i) kept->append(messages[i]);
  return true;
}

}  // namespace

Status DecodeSnapshot(const v1::Envelope* env, v1::RoomSnapshot* snap, std::size_t* left_out,
                      std::size_t* messages_left_out) {
  if (env == nullptr) return base::Fail("envelope is nil");
  *left_out = 0;
  // FilterSnapshot adds to its counters, so they must start at zero. The local one also allows
  // messages_left_out to be null.
  std::size_t messages_dropped = 0;
  std::string kept;
  const std::string& data = env->payload();
  if (data.size() > static_cast<std::size_t>(std::numeric_limits<int>::max()) ||
      !FilterSnapshot(data, &kept, left_out, &messages_dropped)) {
    snap->Clear();
    return base::Fail(Error::Context("unmarshal " + KindName(env->kind()) + " payload",
                                     Error("proto: cannot parse invalid wire-format data")));
  }
  if (messages_left_out != nullptr) *messages_left_out = messages_dropped;
  // The filtered bytes still get the full parse, which catches broken nested messages and invalid
  // text in the fields kept.
  if (auto st = Unmarshal(kept, snap); !st) {
    return base::Fail(Error::Context("unmarshal " + KindName(env->kind()) + " payload", st.error()));
  }
  return base::Ok();
}

Status Validate(const v1::Envelope* env) {
  if (env == nullptr) return base::Fail("envelope is nil");
  if (env->message_id().empty()) return base::Fail(ErrMessageIDRequired());
  if (env->protocol_major() != kProtocolMajor) {
    // Wrapping keeps the fixed error recognisable through Is() while the text adds both versions.
    return base::Fail(Error::Wrap(ErrUnsupportedVersion().message() + ": got " + std::to_string(env->protocol_major()) +
                                      ", want " + std::to_string(kProtocolMajor),
                                  ErrUnsupportedVersion()));
  }
  // Just the zero value is refused: an unknown kind such as 99 passes, and the minor version is
  // not looked at.
  if (env->kind() == v1::ENVELOPE_KIND_UNSPECIFIED) return base::Fail("envelope kind is required");
  return base::Ok();
}

std::string KindName(int kind) { return EnumName(v1::EnvelopeKind_descriptor(), kind); }
std::string TaskStatusName(int s) { return EnumName(v1::TaskStatus_descriptor(), s); }
std::string ReviewStatusName(int s) { return EnumName(v1::TaskReviewStatus_descriptor(), s); }
std::string SubjectTypeName(int t) { return EnumName(v1::SubjectType_descriptor(), t); }
std::string CommandTypeName(int t) { return EnumName(v1::TaskCommandType_descriptor(), t); }

// This holds for the whole process, and the previous handler is not kept for restoring.
void SilenceLibraryLogs() { pb::SetLogHandler(nullptr); }

}  // namespace tarvex::protocol
