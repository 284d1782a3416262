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

// The body column of the route table: what each route reads of a body, known
// to the transport before the body arrives.
TEST(HandlerTest, BodyLimitsOfTheRouteTable) {
  auto h = NewHandler(pkg::logger::Logger(), {}, nullptr, nullptr, nullptr, 100, 200, 300, nullptr,
                      nullptr);
  for (const RouteTableRow& row : kRouteTable) {
    EXPECT_EQ(h->BodyLimitOf(row.body) != nullptr, row.body != RouteBody::kNone)
        << row.method << " " << row.path;
  }
  using Params = std::vector<httpserver::Param>;
  struct Case {
    const char* what;
    RouteBody body;
    Params params;
    uint64_t max_bytes;
    bool length_required;
  };
  const Case cases[] = {
      {"JSON", RouteBody::kJSON, {}, httpserver::kMaxJSONBodyBytes, false},
      {"logo", RouteBody::kLogo, {}, 100, true},
      {"banner", RouteBody::kBanner, {}, 200, true},
      {"preview", RouteBody::kPreview, {}, 300, true},
      {"typed logo",
       RouteBody::kChannelImage,
       {{"channel_id", "c"}, {"image_type", "logo"}},
       100,
       true},
      {"typed banner", RouteBody::kChannelImage, {{"image_type", "banner"}}, 200, true},
      {"unknown type: refused before the body",
       RouteBody::kChannelImage,
       {{"image_type", "avatar"}},
       0,
       true},
      {"ad banners", RouteBody::kAdBanners, {}, static_cast<uint64_t>(BannerFormBound(100)), false},
  };
  for (const Case& c : cases) {
    auto limiter = h->BodyLimitOf(c.body);
    ASSERT_TRUE(limiter) << c.what;
    const httpserver::BodyLimit limit = limiter(c.params);
    EXPECT_EQ(limit.max_bytes, c.max_bytes) << c.what;
    EXPECT_EQ(limit.length_required, c.length_required) << c.what;
  }
  // A size missing from the configuration (0 or less) refuses every body.
  auto zero =
      NewHandler(pkg::logger::Logger(), {}, nullptr, nullptr, nullptr, -1, 0, 0, nullptr, nullptr);
  EXPECT_EQ(zero->BodyLimitOf(RouteBody::kLogo)({}).max_bytes, 0u);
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
