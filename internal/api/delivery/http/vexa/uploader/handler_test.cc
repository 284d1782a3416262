// The route table against the real handler; the client address rule of the
// audit trail.
#include "internal/api/delivery/http/vexa/uploader/handler.h"

#include <gtest/gtest.h>

namespace vexa::uploader {
namespace {

// Every row of the route table names a method of the handler: the router
// refuses to start otherwise.
TEST(HandlerTest, ResolvesEveryRowOfTheRouteTable) {
  auto h =
      NewHandler(pkg::logger::Logger(), {}, nullptr, nullptr, nullptr, 0, 0, 0, nullptr, nullptr);
  for (const RouteTableRow& row : kRouteTable) {
    EXPECT_TRUE(h->Resolve(row.handler)) << row.method << " " << row.path << " " << row.handler;
  }
  EXPECT_FALSE(h->Resolve("NoSuchMethod"));
  EXPECT_FALSE(h->Resolve(""));
}

// The audit trail's client address with no trusted proxies configured.
TEST(ClientAddressTest, HeadersThenPeer) {
  struct Case {
    std::string xff, real_ip, want;
  };
  const Case cases[] = {
      {"10.0.0.1, 10.0.0.2", "", "10.0.0.1"},
      {" [2001:db8::1] ,10.0.0.2", "", "2001:db8::1"},
      {"10.0.0.9", "10.1.1.1", "10.0.0.9"},
      {",10.0.0.2", "", ",10.0.0.2"},  // no "," after the first character: kept whole
      {"[::1]", "", "[::1]"},
      {"", "[2001:db8::2]", "2001:db8::2"},
      {"", "10.1.1.1", "10.1.1.1"},
      {"", "", "192.0.2.7"},
  };
  for (const Case& c : cases) {
    httpserver::Request::Init init;
    init.method = "POST";
    init.target = "/";
    init.remote_addr = "192.0.2.7";
    if (!c.xff.empty()) init.header.Add("X-Forwarded-For", c.xff);
    if (!c.real_ip.empty()) init.header.Add("X-Real-Ip", c.real_ip);
    httpserver::Request r(std::move(init));
    EXPECT_EQ(httpserver::ClientAddress(r, httpserver::TrustedProxies()), c.want)
        << c.xff << " | " << c.real_ip;
  }
}

}  // namespace
}  // namespace vexa::uploader
