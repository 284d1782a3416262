// Trusted proxies: parsing of addresses and ranges, and which forwarding
// headers are believed from which peer.
#include "pkg/api/http/chain/client_address.h"

#include <gtest/gtest.h>

#include "pkg/api/http/chain/request_logger.h"

namespace pkg::api::httpserver {
namespace {

TEST(TrustedProxies, ParseAndContains) {
  auto t = TrustedProxies::Parse(
      {"10.0.0.0/8", " 192.0.2.1 ", "", "2001:db8::/32", "::ffff:198.51.100.0/120", "[::1]"});
  ASSERT_TRUE(t.has_value()) << t.error().Text();
  struct Case {
    std::string address;
    bool trusted;
  } cases[] = {
      {"10.1.2.3", true},
      {"11.0.0.1", false},
      {"192.0.2.1", true},
      {"192.0.2.2", false},
      {"2001:db8:1::5", true},
      {"2001:db9::1", false},
      {"::1", true},
      {"[::1]", true},
      {"::ffff:10.0.0.7", true},  // an IPv4 peer on an IPv6 socket
      {"198.51.100.77", true},
      {"198.51.101.1", false},
      {"not-an-address", false},
      {"", false},
      {"10.0.0.1:8080", false},
  };
  for (const auto& c : cases) EXPECT_EQ(t->Contains(c.address), c.trusted) << c.address;

  // Each string fails at a different point or for a different reason: a prefix above the family's
  // width, an empty prefix, an IPv4 address with three parts, a host name, a negative prefix, and
  // a prefix with trailing text.
  for (std::string bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0/8", "proxy.local", "::/129",
                          "10.0.0.1/-1", "10.0.0.1/8x"}) {
    auto r = TrustedProxies::Parse({bad});
    // ASSERT leaves the test here on an unexpected success, so error() below is read only from a
    // failed result.
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().Text(), "invalid trusted proxy \"" + bad + "\"");
  }
  // An empty list is valid input, and the empty set it gives is what sends ClientAddress to
  // ClientIP.
  EXPECT_TRUE(TrustedProxies::Parse({}).value().empty());
}

// Each string in xff becomes a header line of its own, and an empty real_ip means that X-Real-Ip
// is not sent.
TEST(TrustedProxies, ClientAddress) {
  auto trusted = TrustedProxies::Parse({"10.0.0.0/8", "fd00::/8"}).value();
  struct Case {
    std::string name, peer;
    std::vector<std::string> xff;
    std::string real_ip, want;
  } cases[] = {
      {"direct client: headers ignored",
       "203.0.113.9",
       {"198.51.100.1"},
       "198.51.100.2",
       "203.0.113.9"},
      {"one proxy", "10.0.0.2", {"198.51.100.1"}, "", "198.51.100.1"},
      {"client-written entries left of the proxy's are ignored",
       "10.0.0.2",
       {"1.1.1.1, 198.51.100.1"},
       "",
       "198.51.100.1"},
      {"a chain of trusted proxies",
       "10.0.0.2",
       {"198.51.100.1, 10.9.9.9, fd00::1"},
       "",
       "198.51.100.1"},
      {"several header lines form one list",
       "10.0.0.2",
       {"6.6.6.6", "198.51.100.1, 10.0.0.3"},
       "",
       "198.51.100.1"},
      {"every entry trusted: the leftmost", "10.0.0.2", {"10.0.0.5, 10.0.0.6"}, "", "10.0.0.5"},
      {"IPv6 client in brackets", "fd00::2", {"[2001:db8::7]"}, "", "2001:db8::7"},
      {"X-Real-Ip from a proxy", "10.0.0.2", {}, "[2001:db8::8]", "2001:db8::8"},
      {"proxy without headers", "10.0.0.2", {}, "", "10.0.0.2"},
      {"IPv4 proxy seen on an IPv6 socket",
       "::ffff:10.0.0.2",
       {"198.51.100.1"},
       "",
       "198.51.100.1"},
  };
  for (const auto& c : cases) {
    Request::Init init;
    init.method = "GET";
    init.target = "/";
    init.remote_addr = c.peer;
    for (const auto& v : c.xff) init.header.Add("X-Forwarded-For", v);
    if (!c.real_ip.empty()) init.header.Add("X-Real-Ip", c.real_ip);
    Request r(std::move(init));
    EXPECT_EQ(ClientAddress(r, trusted), c.want) << c.name;
    // Without trusted proxies the headers are believed from anyone.
    EXPECT_EQ(ClientAddress(r, TrustedProxies()), ClientIP(r)) << c.name;
  }
}

}  // namespace
}  // namespace pkg::api::httpserver
