#include "internal/transport/websocket/proxy.h"

#include <gtest/gtest.h>

namespace tarvex::websocket {
namespace {

TEST(ProxyChoiceTest, ByScheme) {
  const ProxyEnv env{"http://p:3128", "http://s:3129", ""};
  struct Case {
    std::string scheme, host, want;
  } cases[] = {
      {"ws", "room.test", "http://p:3128"},
      {"wss", "room.test", "http://s:3129"},
      {"ws", "127.0.0.1", ""},  // never for loopback
      {"ws", "localhost", ""},
      {"ws", "::1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ProxyFor(env, c.scheme, c.host, "80"), c.want) << c.scheme << " " << c.host;
  EXPECT_EQ(ProxyFor({"http://p:3128", "", ""}, "wss", "room.test", "443"), "");  // wss takes HTTPS_PROXY
}

TEST(ProxyChoiceTest, NoProxyEntries) {
  struct Case {
    std::string no_proxy, host;
    bool exempt;
  } cases[] = {
      {"room.test", "room.test", true},
      {"test", "room.test", true},
      {".test", "room.test", true},
      {"*.test", "room.test", true},
      {"other.test", "room.test", false},
      {"*", "room.test", true},
      {"10.0.0.0/8", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.3", true},
      {"10.0.0.0/8", "11.1.2.3", false},
      {"room.test:81", "room.test", false},
      {" x , room.test:80 ", "room.test", true},
      {"", "room.test", false},
      {"est", "room.test", false},
      {"[::2]:80", "::2", true},
      {"fd00::/8", "fd12::1", true},
  };
  for (const auto& c : cases) EXPECT_EQ(NoProxyMatches(c.no_proxy, c.host, "80"), c.exempt) << c.no_proxy;
}

TEST(ProxyChoiceTest, ProxyAddressAndConnectRequest) {
  auto p = ParseProxy("http://user:pa%73s@proxy.test:8080");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->host, "proxy.test");
  EXPECT_EQ(p->port, "8080");
  EXPECT_EQ(ConnectRequest(*p, "room.test", "443"),
            "CONNECT room.test:443 HTTP/1.1\r\nHost: room.test:443\r\nProxy-Authorization: Basic dXNlcjpwYXNz\r\n\r\n");
  p = ParseProxy("proxy.test");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->port, "80");
  EXPECT_EQ(ConnectRequest(*p, "::1", "80"), "CONNECT [::1]:80 HTTP/1.1\r\nHost: [::1]:80\r\n\r\n");
  EXPECT_EQ(ParseProxy("socks5://proxy.test:1080").error().message(), "proxy scheme \"socks5\" is not supported");
}

}  // namespace
}  // namespace tarvex::websocket
