// Command-line options of the service: -config and -env.
//
// Options are written with one or two dashes; a value follows as the next
// argument or after "=". Parsing stops at the first argument that is not an
// option, or after "--".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cmd {

struct Options {
  std::string config;
  std::string env = "deployments/envs/.env.yaml";
};

struct ParseOutcome {
  enum class Kind { kOk, kHelp, kError } kind = Kind::kOk;
  std::string error;  // for kError: the first line of the complaint
};

ParseOutcome ParseOptions(const std::vector<std::string_view>& args, Options& out);
// The usage text: both options with their defaults and help texts.
std::string UsageText(std::string_view program);

}  // namespace cmd
