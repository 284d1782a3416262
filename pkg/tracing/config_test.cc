/*
 * Pins down the settings NewConfig produces, the order of its checks, and how resource attributes
 * are read from environment variables and merged. The EnvResource tests change the process
 * environment, which outlives a single test, so their fixture clears both variables afterwards.
 */
#include "pkg/tracing/config.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "pkg/tracing/resource.h"

namespace pkg::tracing {
namespace {

TEST(NewConfig, DefaultsAndTags) {
  auto c =
      NewConfig("svc", "2.0", "collector", WithTags({{"service.version", "2.0"}, {"a.tag", "x"}}));
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->ServiceName, "svc");
  EXPECT_EQ(c->Environment, "2.0");
  EXPECT_EQ(c->AgentHost, "collector");
  EXPECT_EQ(c->AgentPort, 4317);
  EXPECT_EQ(c->MaxQueueSize, 2048);
  EXPECT_EQ(c->MaxExportBatchSize, 512);
  EXPECT_EQ(c->BatchTimeout, std::chrono::seconds(5));
  EXPECT_EQ(c->ExportTimeout, std::chrono::seconds(30));
  EXPECT_EQ(c->TLSConfig, nullptr);
  using Tags = std::vector<std::pair<std::string, std::string>>;
  // The environment tag is seeded first; a.tag then precedes service.version, although written
  // after it, because std::map iterates by key.
  EXPECT_EQ(c->Tags,
            (Tags{{"service.environment", "2.0"}, {"a.tag", "x"}, {"service.version", "2.0"}}));
}

TEST(NewConfig, ChecksInOrder) {
  struct Case {
    const char *name, *env, *host, *error;
  };
  // Each row fills one more field, so the expected error moves on to the next check; the first row
  // has three empty texts and still reports the service name.
  const Case cases[] = {
      {"", "", "", "validating config: empty service name"},
      {"svc", "", "", "validating config: empty environment"},
      {"svc", "1", "", "validating config: empty host"},
  };
  for (const auto& c : cases) {
    auto got = NewConfig(c.name, c.env, c.host);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

class EnvResource : public ::testing::Test {
 protected:
  void TearDown() override {
    unsetenv("OTEL_RESOURCE_ATTRIBUTES");
    unsetenv("OTEL_SERVICE_NAME");
  }
};

TEST_F(EnvResource, ParsesMergesAndReportsBadEntries) {
  // Covers trimmed spaces, percent-decoding, an entry without '=', one without a key, an invalid
  // escape and a trailing comma. The two malformed entries are reported together while the rest
  // stay usable.
  setenv("OTEL_RESOURCE_ATTRIBUTES",
         " service.version = 9 ,deployment.environment=prod%20eu,broken,=nokey,odd=%zz,", 1);
  std::optional<Error> err;
  Resource env = ResourceFromEnvironment(&err);
  EXPECT_EQ(env.attributes["service.version"], "9");
  EXPECT_EQ(env.attributes["deployment.environment"], "prod eu");
  EXPECT_EQ(env.attributes["odd"], "%zz") << "undecodable values are kept as written";
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Text(), "partial resource: missing value: [broken =nokey]");

  // The later argument of Merge wins: 9 from the environment gives way to 2.0 from the tags, while
  // deployment.environment, absent from the tags, survives.
  Resource merged = Merge(Merge(DefaultResource(), env),
                          ResourceFromTags({{"service.version", "2.0"}, {"service.name", "svc"}}));
  EXPECT_EQ(merged.attributes["service.version"], "2.0") << "tags win over the environment";
  EXPECT_EQ(merged.attributes["service.name"], "svc");
  EXPECT_EQ(merged.attributes["deployment.environment"], "prod eu");
  EXPECT_EQ(merged.attributes["telemetry.sdk.language"], "cpp");
}

TEST_F(EnvResource, ServiceNameVariableWinsOverTheList) {
  setenv("OTEL_RESOURCE_ATTRIBUTES", "service.name=from-list", 1);
  setenv("OTEL_SERVICE_NAME", "from-var", 1);
  std::optional<Error> err;
  EXPECT_EQ(ResourceFromEnvironment(&err).attributes["service.name"], "from-var");
  EXPECT_FALSE(err);
}

}  // namespace
}  // namespace pkg::tracing
