// The development room's console and listening socket.
#include "tools/devroom/devroom.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

namespace tarvex::devroom {
namespace {

using namespace std::chrono_literals;

// Builds a snapshot from (principal ID, display name, online) tuples, keeping their order, because
// the expected error texts list members in that order.
v1::RoomSnapshot Members(const std::vector<std::tuple<std::string, std::string, bool>>& members) {
  v1::RoomSnapshot snap;
  for (const auto& [principal, name, online] : members) {
    auto* m = snap.add_members();
    m->set_principal_id(principal);
    m->set_display_name(name);
    m->set_online(online);
  }
  return snap;
}

TEST(ResolveMemberTest, NamesOneMemberOrSaysWhoIsPresent) {
  const v1::RoomSnapshot room = Members({{"human-1", "You", true},
                                         {"agent-codex-demo", "Codex", true},
                                         {"agent-reviewer-demo", "Reviewer", true},
                                         {"agent-h1", "Helper", true},
                                         {"agent-h2", "helper", false},
                                         {"agent-gone", "Gone", false}});
  // The offline agent-h2 and agent-gone are left out of this list, although both can still be
  // named.
  const std::string present =
      "members present: You (human-1), Codex (agent-codex-demo), Reviewer (agent-reviewer-demo), Helper (agent-h1)";
  // An empty error marks a case that must resolve to principal; otherwise principal is not
  // compared.
  struct Case {
    std::string who, principal, error;
  };
  // HELPER matches both Helper and helper once case is ignored, and the offline agent-h2 counts
  // towards that ambiguity although it is not listed as present.
  const Case cases[] = {
      {"Codex", "agent-codex-demo", ""},
      {"codex", "agent-codex-demo", ""},
      {"REVIEWER", "agent-reviewer-demo", ""},
      {"agent-reviewer-demo", "agent-reviewer-demo", ""},
      {"Agent-Codex-Demo", "agent-codex-demo", ""},
      {"agent-h2", "agent-h2", ""},  // a principal ID is exact, never ambiguous
      {"Gone", "agent-gone", ""},    // a member who left can still be named
      {"Codx", "", "no member named \"Codx\"; " + present},
      {"Nobody", "", "no member named \"Nobody\"; " + present},
      {"", "", "no member named \"\"; " + present},
      {"HELPER", "",
       "\"HELPER\" names more than one member: Helper (agent-h1), helper (agent-h2); name one by principal ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    auto got = ResolveMember(room, c.who);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.principal);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
  EXPECT_EQ(ResolveMember(v1::RoomSnapshot(), "Codex").error().message(),
            "no member named \"Codex\"; members present: nobody");
}

TEST(ListenTest, FailuresAreOneLineAPersonCanActOn) {
  // Port 0 picks a free port, and `taken` holds its listener until the test ends, so the busy row
  // below names a port that is really in use.
  auto taken = Listen("127.0.0.1", "0", {});
  ASSERT_TRUE(taken) << taken.error().message();
  const std::string busy = std::to_string((*taken)->Port());
  struct Case {
    std::string host, port, error;
  };
  const Case cases[] = {
      {"127.0.0.1", busy, "port " + busy + " is in use; choose another with --port (0 picks a free one)"},
      {"127.0.0.1", "abc", "invalid port \"abc\"; give a number from 0 to 65535 with --port"},
      {"127.0.0.1", "70000", "invalid port \"70000\"; give a number from 0 to 65535 with --port"},
      {"127.0.0.1", "19050x", "invalid port \"19050x\"; give a number from 0 to 65535 with --port"},
      {"0.0.0.0", "0", "only loopback addresses are served, not \"0.0.0.0\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.port);
    auto got = Listen(c.host, c.port, {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
  EXPECT_TRUE(Listen("localhost", "0", {}));
}

TEST(DevRoomTest, AScriptedCommandWaitsForItsAgentAndGivesUpClearly) {
  // Nothing listens here, so no agent can join and the wait must run out; 20ms replaces the 30
  // second default to keep the test short.
  DevRoom dev({"t", "demo", true, 20ms});
  ::testing::internal::CaptureStdout();
  // A command that fails still returns true, since false means stop, as quit does below.
  EXPECT_TRUE(dev.Console("task Codex --review Reviewer Add a greeting"));
  EXPECT_TRUE(dev.Console("# a comment"));
  EXPECT_FALSE(dev.Console("quit"));
  // The whole output is compared: the missing assignee is reported but the missing reviewer is
  // not, and neither the comment line nor quit prints anything.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "error: \"Codex\" has not joined within 20ms; members present: You (human-1)\n");
  // The failed command left no task in flight, so Settle succeeds even with a zero limit.
  EXPECT_FALSE(dev.Busy());
  EXPECT_TRUE(dev.Settle(0ms));
}

// A client that sends its FIN and then waits: the room must close its side
// too, not leave it half-open until the room stops.
TEST(DevRoomTest, TheSocketOfAClientThatLeavesIsClosed) {
  namespace asio = boost::asio;
  DevRoom dev({"t", "demo", false});
  // Declared after `dev`, so the server is destroyed before the room whose script it plays.
  auto server = Listen("127.0.0.1", "0", dev.Script());
  ASSERT_TRUE(server);
  asio::io_context ioc;
  asio::ip::tcp::socket socket(ioc);
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>((*server)->Port())});
  // The handshake is written by hand on a raw socket, so the test itself decides when the FIN goes
  // out.
  const std::string upgrade =
      "GET /v1/connect HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  asio::write(socket, asio::buffer(upgrade));
  asio::streambuf head;
  asio::read_until(socket, head, "\r\n\r\n");
  // This closes the sending half alone; the receiving half stays open to observe what the room
  // does.
  socket.shutdown(asio::ip::tcp::socket::shutdown_send);
  boost::system::error_code read_ec;
  bool ended = false;
  std::vector<char> sink(4096);
  // Each completed read starts the next and discards the data, until an error ends the chain. The
  // handler refers to locals of the test, so they must outlive the run below.
  std::function<void()> drain = [&] {
    socket.async_read_some(asio::buffer(sink), [&](boost::system::error_code ec, std::size_t) {
      if (ec) {
        read_ec = ec;
        ended = true;
        return;
      }
      drain();
    });
  };
  drain();
  // Returns early once no read is pending; the full 5 seconds pass only if the room never closes
  // its side.
  ioc.run_for(5s);
  ASSERT_TRUE(ended) << "the room kept the socket open";
  // An eof is an orderly close by the room; a reset connection would give a different error.
  EXPECT_EQ(read_ec, asio::error::eof);
}

}  // namespace
}  // namespace tarvex::devroom
