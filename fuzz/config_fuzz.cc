// The configuration loader: a YAML file (field 1) and environment variables
// (field 2, one NAME=VALUE per line), loaded and decoded into the service's
// configuration record. Properties: no crash, no hang; every failure is an
// error with a message.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include "fuzz/fuzz.h"

#include "configs/config.h"
#include "pkg/config/loader.h"

namespace {

// One file per process, rewritten for every input.
const std::string& ConfigPath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/config-fuzz-" + std::to_string(getpid()) +
           ".yaml";
  }();
  return path;
}

bool WriteFile(const std::string& path, std::string_view text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto f = fuzz::Fields(fuzz::AsText(data, size), 2);
  std::map<std::string, std::string, std::less<>> env;
  std::string_view lines = f[1];
  while (!lines.empty()) {
    size_t end = lines.find('\n');
    std::string_view line = lines.substr(0, end);
    lines = end == std::string_view::npos ? std::string_view() : lines.substr(end + 1);
    size_t eq = line.find('=');
    if (eq != std::string_view::npos) env[std::string(line.substr(0, eq))] = line.substr(eq + 1);
  }
  if (!WriteFile(ConfigPath(), f[0])) return 0;

  auto values = pkg::config::Load(ConfigPath(), [&](const char* name) -> const char* {
    auto it = env.find(std::string_view(name));
    return it == env.end() ? nullptr : it->second.c_str();
  });
  if (!values) {
    FUZZ_CHECK(!values.error().Text().empty());
    return 0;
  }
  configs::Config config = configs::New();
  config.Decode(*values);
  if (auto err = values->error()) FUZZ_CHECK(!err->Text().empty());
  return 0;
}
