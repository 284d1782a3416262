/*
 * Turns the argument list into an Options record and renders the usage text. ParseOptions walks
 * the arguments from left to right, stores each value in the caller's record as it goes and
 * returns at the first problem, so options read before an error stay set. A repeated option
 * overwrites the earlier value.
 */
#include "cmd/bin/options.h"

namespace cmd {

ParseOutcome ParseOptions(const std::vector<std::string_view>& args, Options& out) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-option argument
    if (a == "--") break;
    a.remove_prefix(a[1] == '-' ? 2 : 1);
    if (a.empty() || a[0] == '-' || a[0] == '=') {
      return {ParseOutcome::Kind::kError, "bad flag syntax: " + std::string(args[i])};
    }
    std::string_view name = a, value;
    bool has_value = false;
    if (size_t eq = a.find('='); eq != std::string_view::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      has_value = true;
    }
    if (name == "h" || name == "help") return {ParseOutcome::Kind::kHelp, ""};
    std::string* target = name == "config" ? &out.config : name == "env" ? &out.env : nullptr;
    if (target == nullptr) {
      return {ParseOutcome::Kind::kError, "flag provided but not defined: -" + std::string(name)};
    }
    if (!has_value) {
      if (i + 1 >= args.size()) {
        return {ParseOutcome::Kind::kError, "flag needs an argument: -" + std::string(name)};
      }
      // The next argument is the value whatever it looks like: "-config -env" sets config to
      // "-env" and leaves env at its default.
      value = args[++i];
    }
    *target = std::string(value);
  }
  return {};
}

std::string UsageText(std::string_view program) {
  std::string s = "Usage of " + std::string(program) + ":\n";
  s += "  -config string\n    \tspecify config file to use\n";
  s += "  -env string\n    \tConfig file path (default \"deployments/envs/.env.yaml\")\n";
  return s;
}

}  // namespace cmd
