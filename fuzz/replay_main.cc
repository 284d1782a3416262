// Runs the fuzz targets over stored inputs without libFuzzer, so that the
// normal build replays the seed corpus and the regression inputs as ordinary
// tests:
//
//   fuzz_replay <target> <file or folder>...
//
// Every file (folders are read one level deep, in name order) is passed to
// the target once. A missing folder counts as empty; exit status 1 when the
// target is unknown or no input was found, and a failing input aborts the run
// (the target's check names it on standard error).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_TARGET(name) extern "C" int FuzzOne_##name(const uint8_t* data, size_t size);
#include "fuzz_targets.inc"
#undef FUZZ_TARGET

namespace {

struct Target {
  std::string_view name;
  int (*run)(const uint8_t*, size_t);
};

constexpr Target kTargets[] = {
#define FUZZ_TARGET(name) {#name, &FuzzOne_##name},
#include "fuzz_targets.inc"
#undef FUZZ_TARGET
};

std::vector<std::filesystem::path> Inputs(const std::filesystem::path& where) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  if (std::filesystem::is_regular_file(where, ec)) {
    out.push_back(where);
  } else if (std::filesystem::is_directory(where, ec)) {
    for (const auto& entry : std::filesystem::directory_iterator(where, ec)) {
      if (entry.is_regular_file()) out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <target> <file or folder>...\n", argv[0]);
    return 1;
  }
  const Target* target = nullptr;
  for (const auto& t : kTargets) {
    if (t.name == argv[1]) target = &t;
  }
  if (target == nullptr) {
    std::fprintf(stderr, "unknown fuzz target %s\n", argv[1]);
    return 1;
  }
  size_t count = 0;
  for (int i = 2; i < argc; ++i) {
    for (const auto& path : Inputs(argv[i])) {
      std::ifstream in(path, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::fprintf(stderr, "%s\n", path.c_str());
      target->run(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
      ++count;
    }
  }
  std::printf("%s: %zu inputs replayed\n", argv[1], count);
  return count == 0 ? 1 : 0;
}
