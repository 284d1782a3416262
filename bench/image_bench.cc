// Image work of one upload, in one run: the one-encode floor (read the upload,
// encode it as WebP once) next to each kind's whole chain, done two ways:
//  - "steps": the transforms one after the other as the processing operations
//    describe them (convert, then each resize reading the previous encoded
//    derivative, then measure);
//  - "chain": the pipeline's Transforms::Process (one decode, derivatives from
//    rasters, the original's encode beside them on a second thread).
// Each figure is the median of --runs runs, as a ratio to the floor of the
// same input, with the peak resident memory while that chain ran.
//
//   build/bench/image_bench [--runs N] [--threads N] [--concurrent N]
//
// --threads sets the image library's own thread team (0: its default).
// --concurrent N instead runs N requests at once (logo and preview chains of
// the 1920x1080 JPEG, alternating) through one pool, --runs times each, and
// reports the wall time and the rate: the figure to compare library thread
// settings under load.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/domain/download_stuff/imaging/library.h"
#include "internal/api/domain/download_stuff/imaging/measure.h"
#include "internal/api/domain/download_stuff/imaging/testing/fixtures.h"
#include "internal/api/domain/download_stuff/imaging/transforms.h"
#include "internal/api/domain/download_stuff/transforms.h"

namespace {

using domain::download_stuff::DerivativePlan;
namespace fixtures = imaging::testing;

struct Result {
  double seconds;
  uint64_t peak_rss;
};

Result Time(int runs, const std::function<void()>& f) {
  std::vector<double> times;
  uint64_t peak = 0;
  for (int i = 0; i < runs; ++i) {
    fixtures::ResetPeakRss();
    const auto start = std::chrono::steady_clock::now();
    f();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    peak = std::max(peak, fixtures::PeakRss());
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], peak};
}

void Check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "image_bench: %s failed\n", what);
    std::exit(1);
  }
}

// The transforms one after the other, each reading the previous step's bytes.
void Steps(const std::string& upload, const DerivativePlan& plan) {
  auto original = imaging::ConvertToWebp(upload);
  Check(original.has_value(), "convert");
  std::vector<std::string> made(plan.steps.size());
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    const auto& s = plan.steps[i];
    const std::string& source = s.from < 0 ? *original : made[static_cast<size_t>(s.from)];
    auto out = imaging::Resize(source, s.height);
    Check(out.has_value(), "resize");
    made[i] = std::move(*out);
  }
  Check(imaging::Measure(made[plan.measured]).has_value(), "measure");
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 3;
  unsigned threads = 0;
  int concurrent = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--runs") runs = std::atoi(argv[i + 1]);
    if (opt == "--threads") threads = static_cast<unsigned>(std::atoi(argv[i + 1]));
    if (opt == "--concurrent") concurrent = std::atoi(argv[i + 1]);
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each row as soon as it is measured
  imaging::Genesis();
  imaging::SetLibraryThreads(threads);

  struct Input {
    const char* name;
    std::string bytes;
    const char* mime;
  };
  const Input inputs[] = {
      {"1920x1080 JPEG q90", fixtures::MakeImage("JPEG", 1920, 1080, "plasma:fractal", 90),
       "image/jpeg"},
      {"1280x720 PNG", fixtures::MakeImage("PNG", 1280, 720, "plasma:fractal"), "image/png"},
      {"4000x3000 JPEG q90", fixtures::MakeImage("JPEG", 4000, 3000, "plasma:fractal", 90),
       "image/jpeg"},
  };
  struct Kind {
    const char* name;
    std::vector<DerivativePlan> plans;  // one per image of the upload
  };
  const Kind kinds[] = {
      {"logo", {domain::download_stuff::LogoPlan()}},
      {"preview", {domain::download_stuff::PreviewPlan()}},
      {"ad banner (2 images)",
       {domain::download_stuff::AdBannerPlan(false), domain::download_stuff::AdBannerPlan(true)}},
  };

  pkg::logger::Config lc;
  lc.Encoding = "json";
  lc.Level = "fatal";
  auto logger = *pkg::logger::NewLogger(lc);
  domain::download_stuff::Transforms transforms(logger, std::make_shared<imaging::WorkPool>());
  const auto ctx = pkg::Context::Background();

  if (concurrent > 0) {
    const std::string jpeg = fixtures::MakeImage("JPEG", 1920, 1080, "plasma:fractal", 90);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < concurrent; ++c) {
      clients.emplace_back([&, c] {
        const auto plan = c % 2 == 0 ? domain::download_stuff::LogoPlan()
                                     : domain::download_stuff::PreviewPlan();
        for (int r = 0; r < runs; ++r) {
          Check(transforms.Process(ctx, "upload", "image/jpeg", jpeg, plan).has_value(), "chain");
        }
      });
    }
    for (auto& t : clients) t.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("library threads: %s; %d concurrent x %d runs: %.3f s, %.2f chains/s, peak %.0f MiB\n",
                threads == 0 ? "default" : std::to_string(threads).c_str(), concurrent, runs,
                seconds, concurrent * runs / seconds, fixtures::PeakRss() / 1048576.0);
    return 0;
  }

  std::printf("library threads: %s; runs: %d (median)\n",
              threads == 0 ? "default" : std::to_string(threads).c_str(), runs);
  std::printf("%-20s %-22s %-6s %9s %8s %10s\n", "input", "chain", "way", "seconds", "x floor",
              "peak MiB");
  for (const auto& in : inputs) {
    const Result floor = Time(runs, [&] { Check(imaging::ConvertToWebp(in.bytes).has_value(), "floor"); });
    std::printf("%-20s %-22s %-6s %9.3f %8.2f %10.0f\n", in.name, "one WebP encode", "floor",
                floor.seconds, 1.0, floor.peak_rss / 1048576.0);
    for (const auto& kind : kinds) {
      const Result steps = Time(runs, [&] {
        for (const auto& plan : kind.plans) Steps(in.bytes, plan);
      });
      const Result chain = Time(runs, [&] {
        for (const auto& plan : kind.plans) {
          Check(transforms.Process(ctx, "upload", in.mime, in.bytes, plan).has_value(), "chain");
        }
      });
      std::printf("%-20s %-22s %-6s %9.3f %8.2f %10.0f\n", in.name, kind.name, "steps",
                  steps.seconds, steps.seconds / floor.seconds, steps.peak_rss / 1048576.0);
      std::printf("%-20s %-22s %-6s %9.3f %8.2f %10.0f\n", in.name, kind.name, "chain",
                  chain.seconds, chain.seconds / floor.seconds, chain.peak_rss / 1048576.0);
    }
  }
  imaging::Terminus();
  return 0;
}
