// Endpoint validation and the choice between path and virtual-host addressing.
#include <gtest/gtest.h>

#include <string>

#include "internal/api/repositories/s3/client.h"

namespace repositories::s3 {
namespace {

using namespace std::chrono_literals;

// Goes through Client::New, so it also shows that a bad endpoint prevents a client from being made
// at all.
TEST(ClientFaults, MalformedEndpoints) {
  // Among these, "host:" has an empty port, 0 and 70000 lie outside 1 to 65535, "::1" lacks
  // brackets and "[::1" lacks the closing one.
  for (std::string ep : {"", "http://host", "host/path", "host:", "host:0", "host:70000", "::1",
                         "[::1", "ho st", "user@host"}) {
    ClientOptions o;
    o.endpoint = ep;
    auto c = Client::New(o);
    ASSERT_FALSE(c.has_value()) << ep;
    // Compares only the prefix with the quoted endpoint, leaving the wording of the reason free to
    // change.
    EXPECT_TRUE(c.error().Text().starts_with("invalid endpoint \"" + ep + "\": "));
  }
  for (std::string ep : {"localhost", "127.0.0.1:9000", "[::1]:9000", "s3.amazonaws.com"}) {
    ClientOptions o;
    o.endpoint = ep;
    EXPECT_TRUE(Client::New(o).has_value()) << ep;
  }
}

// "dotted.bucket" over TLS and "Upper" fall back to path style on an AWS host, and an IP address
// does so even when virtual hosts are asked for. The case with port 443 also shows the default
// port being dropped.
TEST(Addressing, AutomaticChoice) {
  struct Case {
    std::string endpoint;
    Addressing addressing;
    std::string bucket;
    bool ssl;
    std::string want_base;
  } cases[] = {
      {"s3.amazonaws.com", Addressing::kAuto, "my-bucket", true,
       "https://my-bucket.s3.amazonaws.com"},
      {"s3.eu-west-1.amazonaws.com", Addressing::kAuto, "b1-x", true,
       "https://b1-x.s3.eu-west-1.amazonaws.com"},
      {"s3.amazonaws.com", Addressing::kAuto, "dotted.bucket", true, "https://s3.amazonaws.com"},
      {"s3.amazonaws.com", Addressing::kAuto, "Upper", true, "https://s3.amazonaws.com"},
      {"storage.example.com", Addressing::kAuto, "bucket", true, "https://storage.example.com"},
      {"storage.example.com:443", Addressing::kVirtualHost, "bucket", true,
       "https://bucket.storage.example.com"},
      {"127.0.0.1:9000", Addressing::kVirtualHost, "bucket", false, "http://127.0.0.1:9000"},
      {"s3.amazonaws.com", Addressing::kPath, "bucket", false, "http://s3.amazonaws.com"},
  };
  for (const auto& c : cases) {
    ClientOptions o;
    o.endpoint = c.endpoint;
    o.addressing = c.addressing;
    o.use_ssl = c.ssl;
    auto client = Client::New(o);
    ASSERT_TRUE(client.has_value());
    // The base holds scheme and host but no path, so the key "k" has no influence on it.
    EXPECT_EQ((*client)->TargetFor(c.bucket, "k").base, c.want_base)
        << c.endpoint << " " << c.bucket;
  }
}

}  // namespace
}  // namespace repositories::s3
