/*
 * Runs the option parser on literal argument lists and checks the stored values, the leftover
 * arguments and the text written. A fixture registers five options and collects the output in a
 * string; tests parse, then read results through the pointers that registration returned. Each
 * argument list gets a new fixture, because values and output stay in it.
 */
#include "internal/formats/flags.h"

#include <gtest/gtest.h>

namespace tarvex::formats {

using base::Duration;
namespace {

using namespace std::chrono_literals;

// Members are initialised in declaration order: out must exist before flags can write to it, and
// flags before the registrations that follow. The callback holds this, so a moved fixture would
// still write to the old one.
struct Fixture {
  std::string out;
  FlagSet flags{"channel", [this](std::string_view t) { out += t; }};
  const std::string* room = flags.String("room", "", "room ID");
  const std::string* token = flags.String("join-token", "sekrit", "room join token");
  const Duration* wait = flags.DurationFlag("reconnect-min", 1s, "minimum reconnect backoff");
  const bool* full = flags.Bool("full-auto", true, "run codex exec with --full-auto");
  const std::string* allow = flags.String("allow-from", "", "who may instruct");
  Fixture() {
    flags.HideDefault("join-token");
    flags.Unlisted("allow-from");  // never in kUsage
  }
};

// Entries come in lexical order, not registration order. -room shows no default because its
// default is empty, -join-token because it is hidden.
const char* kUsage =
    "Usage of channel:\n"
    "  -full-auto\n    \trun codex exec with --full-auto (default true)\n"
    "  -join-token string\n    \troom join token\n"
    "  -reconnect-min duration\n    \tminimum reconnect backoff (default 1s)\n"
    "  -room string\n    \troom ID\n";

TEST(FlagsTest, SyntaxForms) {
  Fixture f;
  // -r1 becomes the room despite its dash, since a string option without '=' takes the next
  // argument as it stands.
  ASSERT_TRUE(f.flags.Parse({"--room", "-r1", "-reconnect-min=1.5s", "--full-auto=false", "x", "--room=z"}));
  EXPECT_EQ(*f.room, "-r1");
  EXPECT_EQ(*f.wait, 1500ms);
  EXPECT_FALSE(*f.full);
  EXPECT_EQ(f.flags.Args(), (std::vector<std::string>{"x", "--room=z"}));
  EXPECT_EQ(f.out, "");

  Fixture g;
  // A boolean takes a value only after '=', so --full-auto just becomes true and false is the
  // first non-option.
  ASSERT_TRUE(g.flags.Parse({"--full-auto", "false", "--room", "r"}));
  EXPECT_TRUE(*g.full);
  EXPECT_EQ(*g.room, "");  // parsing stopped at "false"

  Fixture h;
  ASSERT_TRUE(h.flags.Parse({"-room=a", "--", "-room=b"}));
  EXPECT_EQ(*h.room, "a");
  Fixture i;
  ASSERT_TRUE(i.flags.Parse({"-", "-room=b"}));
  EXPECT_EQ(*i.room, "");
  Fixture j;
  ASSERT_TRUE(j.flags.Parse({"-room=a", "-room=b"}));
  EXPECT_EQ(*j.room, "b");
}

TEST(FlagsTest, ErrorsWriteMessageAndUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--nope"}, "flag provided but not defined: -nope"},
      {{"--room"}, "flag needs an argument: -room"},
      {{"--reconnect-min=5"}, "invalid value \"5\" for flag -reconnect-min: parse error"},
      {{"--full-auto=maybe"}, "invalid boolean value \"maybe\" for -full-auto: parse error"},
      {{"---room"}, "bad flag syntax: ---room"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto st = f.flags.Parse(c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_EQ(f.out, c.message + "\n" + kUsage);
  }
}

TEST(FlagsTest, AnUnlistedFlagParsesAsAnyOther) {
  Fixture f;
  ASSERT_TRUE(f.flags.Parse({"--allow-from", "a,b", "-room=r"}));
  EXPECT_EQ(*f.allow, "a,b");
  EXPECT_EQ(*f.room, "r");
}

TEST(FlagsTest, HelpPrintsOnlyUsage) {
  for (std::string arg : {"-h", "-help", "--h", "--help"}) {
    Fixture f;
    auto st = f.flags.Parse({arg});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrHelp()));
    EXPECT_EQ(st.error().message(), "flag: help requested");
    EXPECT_EQ(f.out, kUsage);
  }
}

}  // namespace
}  // namespace tarvex::formats
