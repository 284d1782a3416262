/*
 * Runs ParseOptions over a table of argument lists and compares UsageText with its exact output.
 * Each row gets a fresh Options, so no value carries over from the row before.
 */
#include "cmd/bin/options.h"

#include <gtest/gtest.h>

namespace cmd {
namespace {

TEST(Options, Forms) {
  using K = ParseOutcome::Kind;
  // The row with "rest" shows that parsing ends at the first plain word, since the unknown
  // "-bogus" after it gives no error. The help and error rows expect an empty config because
  // nothing was stored before the return.
  struct Case {
    std::vector<std::string_view> args;
    K kind;
    std::string config;
    std::string error;
  } cases[] = {
      {{}, K::kOk, "", ""},
      {{"-config", "a.yaml"}, K::kOk, "a.yaml", ""},
      {{"--config", "a.yaml"}, K::kOk, "a.yaml", ""},
      {{"-config=a.yaml"}, K::kOk, "a.yaml", ""},
      {{"--config=a=b.yaml"}, K::kOk, "a=b.yaml", ""},
      {{"-env", "x", "-config", "c"}, K::kOk, "c", ""},
      {{"-config", "c", "rest", "-bogus"}, K::kOk, "c", ""},
      {{"-h"}, K::kHelp, "", ""},
      {{"--help"}, K::kHelp, "", ""},
      {{"-bogus"}, K::kError, "", "flag provided but not defined: -bogus"},
      {{"-config"}, K::kError, "", "flag needs an argument: -config"},
      {{"---config", "x"}, K::kError, "", "bad flag syntax: ---config"},
  };
  for (const auto& c : cases) {
    Options o;
    auto r = ParseOptions(c.args, o);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(o.config, c.config);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(Options, Usage) {
  EXPECT_EQ(UsageText("svc"),
            "Usage of svc:\n  -config string\n    \tspecify config file to use\n"
            "  -env string\n    \tConfig file path (default \"deployments/envs/.env.yaml\")\n");
}

}  // namespace
}  // namespace cmd
