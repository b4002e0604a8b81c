#include "internal/protocol/envelope.h"

#include <gtest/gtest.h>

#include "internal/formats/text.h"

namespace tarvex::protocol {
namespace {

TEST(EnvelopeTest, NewEnvelopeFillsHeaderAndPasses) {
  v1::RoomMessage msg;
  msg.set_text("hi");
  auto env = NewEnvelope(v1::ENVELOPE_KIND_ROOM_MESSAGE, msg);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->message_id().size(), 36u);
  EXPECT_EQ(env->protocol_major(), 1u);
  EXPECT_EQ(env->protocol_minor(), 0u);
  // A time in seconds would be about a thousand times too small to pass, so this also checks the
  // unit.
  EXPECT_GT(env->sent_at_unix_ms(), 1700000000000);
  EXPECT_TRUE(env->room_id().empty());
  EXPECT_TRUE(env->correlation_id().empty());
  EXPECT_TRUE(Validate(&*env));
  v1::RoomMessage back;
  ASSERT_TRUE(DecodePayload(&*env, &back));
  EXPECT_EQ(back.text(), "hi");
  // An empty room id is not written at all.
  auto bytes = Marshal(*env);
  v1::Envelope bare;
  bare.set_room_id("");
  // Without explicit presence, a string set to its default is the same as one never set, hence
  // zero bytes.
  EXPECT_EQ(Marshal(bare)->size(), 0u);
  EXPECT_TRUE(bytes);
}

TEST(EnvelopeTest, InvalidUtf8FailsToEncodeAtAnyDepth) {
  v1::TaskCommand cmd;
  cmd.mutable_task()->add_evidence("ok");
  // The bad text is the second element of a repeated field inside a submessage, so the check has
  // to recurse and go past the valid "ok".
  cmd.mutable_task()->add_evidence("bad\xff");
  auto env = NewEnvelope(v1::ENVELOPE_KIND_TASK_COMMAND, cmd);
  ASSERT_FALSE(env);
  // rfind with position 0 can match at the start alone, which makes this a prefix test; the reason
  // after it is left open.
  EXPECT_EQ(env.error().message().rfind("marshal payload: ", 0), 0u);
  // Bytes fields may hold anything.
  v1::TaskCommand raw;
  raw.set_result_json("\xff");
  EXPECT_TRUE(NewEnvelope(v1::ENVELOPE_KIND_TASK_COMMAND, raw));
}

// Encoding refuses exactly the text that is not UTF-8 by the program's own
// rules, whichever check finds it.
TEST(EnvelopeTest, EncodingChecksUtf8AsTheProgramDoes) {
  const std::string cases[] = {
      "plain",
      "\xc3\xa9t\xc3\xa9",     // two-byte sequences
      "\xe2\x82\xac",          // three bytes
      "\xf0\x9f\x98\x80",      // four bytes
      "\xf4\x8f\xbf\xbf",      // U+10FFFF, the last
      "\xef\xbf\xbf",          // a noncharacter is still UTF-8
      std::string("a\0b", 3),  // NUL
      "\xff",                  // never a byte of UTF-8
      "\x80",                  // a continuation alone
      "\xc3",                  // cut short
      "\xe2\x82",              // cut short
      "\xc0\x80",              // overlong NUL
      "\xe0\x80\xaf",          // overlong '/'
      "\xf0\x80\x80\xaf",      // overlong '/'
      "\xed\xa0\x80",          // a surrogate
      "\xed\xbf\xbf",          // a surrogate
      "\xf4\x90\x80\x80",      // past U+10FFFF
      "\xf8\x88\x80\x80\x80",  // five bytes
  };
  for (const std::string& text : cases) {
    v1::RoomMessage post;
    post.set_text(text);
    auto bytes = Marshal(post);
    EXPECT_EQ(static_cast<bool>(bytes), formats::ValidUtf8(text)) << formats::Quote(text);
    if (!bytes) {
      EXPECT_EQ(bytes.error().message(), "proto: field velmora.v1.RoomMessage.text contains invalid UTF-8");
    }
  }
}

TEST(EnvelopeTest, DecodeRules) {
  // The envelope is checked before the target is touched, so a null target does no harm here.
  EXPECT_EQ(DecodePayload(nullptr, nullptr).error().message(), "envelope is nil");
  v1::Envelope env;
  // A kind the schema does not name, so the error below has to fall back to its digits.
  env.set_kind(static_cast<v1::EnvelopeKind>(99));
  v1::HelloResponse hr;
  ASSERT_TRUE(DecodePayload(&env, &hr));  // empty payload: all zero
  EXPECT_FALSE(hr.has_principal());
  env.set_payload("\xff");
  auto st = DecodePayload(&env, &hr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("unmarshal 99 payload: ", 0), 0u);
  // Unknown fields are skipped; invalid UTF-8 in a text field fails.
  v1::RoomMessage with_text;
  // The two tag bytes give 0x28 + (6 << 7) = 808, which is 101 * 8 + wire type 0.
  std::string unknown = "\xa8\x06\x01";  // field 101, varint 1
  ASSERT_TRUE(Unmarshal(unknown, &with_text));
  // Tag 0x22 is 34 = 4 * 8 + 2, a length-delimited field; the length is 1.
  std::string bad_text = std::string("\x22\x01\xff", 3);  // field 4 (text) = 0xFF
  EXPECT_FALSE(Unmarshal(bad_text, &with_text));
}

TEST(EnvelopeTest, ValidateOrder) {
  // Rows with two faults pin the order: an empty id with major 2 reports the id, and major 2 with
  // kind 0 reports the version. A blank id, another minor version and an unnamed kind count as
  // valid.
  struct Case {
    std::string id;
    std::uint32_t major, minor;
    int kind;
    std::string want;  // empty: valid
  } cases[] = {
      {"", 2, 0, 1, "message_id is required"},
      {" ", 1, 0, 1, ""},
      {"m", 0, 0, 1, "unsupported protocol version: got 0, want 1"},
      {"m", 2, 0, 0, "unsupported protocol version: got 2, want 1"},
      {"m", 1, 7, 1, ""},
      {"m", 1, 0, 0, "envelope kind is required"},
      {"m", 1, 0, 99, ""},
  };
  for (const auto& c : cases) {
    v1::Envelope env;
    env.set_message_id(c.id);
    env.set_protocol_major(c.major);
    env.set_protocol_minor(c.minor);
    env.set_kind(static_cast<v1::EnvelopeKind>(c.kind));
    auto st = Validate(&env);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.id << c.major;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want);
    }
  }
  v1::Envelope env;
  env.set_message_id("m");
  env.set_protocol_major(2);
  env.set_kind(v1::ENVELOPE_KIND_PING);
  // The message carries extra text here, so this shows that the fixed error is found through the
  // wrapping.
  EXPECT_TRUE(Validate(&env).error().Is(ErrUnsupportedVersion()));
  // The major version is still wrong, yet the missing id is reported because it is checked first.
  env.clear_message_id();
  EXPECT_TRUE(Validate(&env).error().Is(ErrMessageIDRequired()));
  EXPECT_EQ(Validate(nullptr).error().message(), "envelope is nil");
}

TEST(EnvelopeTest, EnumerationNames) {
  EXPECT_EQ(TaskStatusName(v1::TASK_STATUS_COMPLETED), "TASK_STATUS_COMPLETED");
  EXPECT_EQ(TaskStatusName(42), "42");
  EXPECT_EQ(KindName(v1::ENVELOPE_KIND_ROOM_EVENT), "ENVELOPE_KIND_ROOM_EVENT");
  EXPECT_EQ(ReviewStatusName(2), "TASK_REVIEW_STATUS_REQUESTED");
  EXPECT_EQ(SubjectTypeName(2), "SUBJECT_TYPE_AGENT");
}

TEST(EnvelopeTest, AbsentAndEmptySubmessagesDiffer) {
  v1::RoomEvent absent, empty;
  // Calling the mutable accessor is enough to mark the submessage present. It is encoded as a tag
  // with length 0, which is how the difference survives the round trip.
  empty.mutable_task_event();
  v1::RoomEvent a, b;
  ASSERT_TRUE(Unmarshal(*Marshal(absent), &a));
  ASSERT_TRUE(Unmarshal(*Marshal(empty), &b));
  EXPECT_FALSE(a.has_task_event());
  EXPECT_TRUE(b.has_task_event());
}

TEST(EnvelopeTest, SnapshotsAreDecodedWithinTheirBudget) {
  v1::RoomSnapshot snap;
  snap.set_room_id("room-1");
  snap.set_sequence(9);
  snap.add_members()->set_principal_id("human-1");
  // Of the recent messages, the newest are kept (the wire's order is the
  // room's, oldest first), as many as their own bounds hold.
  for (std::size_t i = 0; i < kSnapshotMessages + 3; ++i) {
    snap.add_recent_messages()->set_message_id("m" + std::to_string(i));
  }
  const std::string goal(1 << 20, 'g');
  for (int i = 0; i < 20; ++i) {
    v1::Task* t = snap.add_tasks();
    t->set_task_id("t" + std::to_string(i));
    t->set_goal(goal);
  }
  v1::Envelope env;
  env.set_kind(v1::ENVELOPE_KIND_ROOM_SNAPSHOT);
  env.set_payload(snap.SerializeAsString());
  v1::RoomSnapshot got;
  // Starts at a wrong value to show that the call sets the count rather than adding to it.
  std::size_t left_out = 99;
  ASSERT_TRUE(DecodeSnapshot(&env, &got, &left_out));
  EXPECT_EQ(got.room_id(), "room-1");
  EXPECT_EQ(got.sequence(), 9u);
  EXPECT_EQ(got.members_size(), 1);
  ASSERT_EQ(static_cast<std::size_t>(got.recent_messages_size()), kSnapshotMessages);
  EXPECT_EQ(got.recent_messages(0).message_id(), "m3");
  EXPECT_EQ(got.recent_messages(got.recent_messages_size() - 1).message_id(),
            "m" + std::to_string(kSnapshotMessages + 2));
  // Tasks of a MiB each, in order, as many as the budget holds.
  const int kept = got.tasks_size();
  // The 16 allows for tags, lengths and the task id. 16777216 / (1048576 + 1024 + 16) rounds down
  // to 15, and the one small member before the tasks does not change that, so 5 of the 20 are left
  // out.
  EXPECT_EQ(static_cast<std::size_t>(kept), kSnapshotBudget / ((1 << 20) + kSnapshotEntryOverhead + 16));
  EXPECT_EQ(got.tasks(kept - 1).task_id(), "t" + std::to_string(kept - 1));
  EXPECT_EQ(left_out, static_cast<std::size_t>(20 - kept));
  // Large messages: within the bytes, the newest.
  v1::RoomSnapshot big;
  // Three texts of 699050 bytes take 2097150 of the 2097152 allowed, and their tags and lengths
  // push them over. Two therefore fit, the last ones, "d" and "e".
  for (int i = 0; i < 5; ++i) big.add_recent_messages()->set_text(std::string(kSnapshotMessageBytes / 3, 'a' + i));
  env.set_payload(big.SerializeAsString());
  std::size_t messages_left_out = 0;
  ASSERT_TRUE(DecodeSnapshot(&env, &got, &left_out, &messages_left_out));
  ASSERT_EQ(got.recent_messages_size(), 2);
  EXPECT_EQ(got.recent_messages(0).text()[0], 'd');
  EXPECT_EQ(got.recent_messages(1).text()[0], 'e');
  EXPECT_EQ(messages_left_out, 3u);

  // Cut short; the invalid field 0; a task longer than what is left.
  for (const std::string& bad : {std::string("\xff"), std::string("\x00\x01", 2),
                                 std::string("\x2a\x05"
                                             "ab")}) {
    // The second input needs its explicit length because a C string would end at the leading zero
    // byte. In the third, the literal is split so that "ab" is not read as more hex digits of the
    // escape; it announces 5 bytes and has 2.
    env.set_payload(bad);
    auto st = DecodeSnapshot(&env, &got, &left_out);
    ASSERT_FALSE(st) << bad;
    EXPECT_EQ(st.error().message(),
              "unmarshal ENVELOPE_KIND_ROOM_SNAPSHOT payload: proto: cannot parse invalid wire-format data");
  }
}

}  // namespace
}  // namespace tarvex::protocol
