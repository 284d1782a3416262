// Image work of one upload, in one run: the one-encode floor (read the upload,
// encode it as WebP once) next to each kind's whole chain, done two ways:
//  - "steps": the transforms one after the other as the processing operations
//    describe them (convert, then each resize reading the previous encoded
//    derivative, then measure);
//  - "chain": the pipeline's ImageWork::Process (one decode, derivatives from
//    rasters, the original's encode beside them on a second thread).
// Each figure is the median of --runs runs, as a ratio to the floor of the
// same input, with the peak resident memory of the process that ran it.
//
//   build/bench/image_bench [--runs N] [--threads N] [--concurrent N]
//
// --threads sets the image library's own thread team (0: its default).
// --concurrent N instead runs N requests at once (logo and preview chains of
// the 1920x1080 JPEG, alternating) through one pool, --runs times each, and
// reports the wall time and the rate: the figure to compare library thread
// settings under load.
// --animated N instead runs the logo chain on an animated WebP and GIF of N
// frames of 1000x1000 (made beforehand in a process of their own) and
// reports per upload the time, the CPU time (the child's, over its runs) and
// the peak resident memory: what an animation costs beyond its first frame.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/domain/download_stuff/image_work.h"
#include "internal/api/domain/download_stuff/imaging/library.h"
#include "internal/api/domain/download_stuff/imaging/measure.h"
#include "internal/api/domain/download_stuff/imaging/testing/fixtures.h"
#include "internal/api/domain/download_stuff/imaging/transforms.h"
#include "test/support/proc_usage.h"

namespace {

using domain::download_stuff::DerivativePlan;
namespace fixtures = imaging::testing;

struct Result {
  double seconds;
  uint64_t peak_rss;
  double cpu_seconds;  // of the whole child: setup and every run
};

// In a child process (so that its peak resident memory is that chain's
// alone), makes the chain with `setup` (input images included, untimed) and
// runs it `runs` times; returns the median time and the child's peak. The
// parent itself never runs image work: the library's thread team does not
// survive a fork.
Result Time(int runs, const std::function<std::function<void()>()>& setup) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const std::function<void()> f = setup();
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
      const auto start = std::chrono::steady_clock::now();
      f();
      times.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    const double median = times[times.size() / 2];
    if (::write(fds[1], &median, sizeof median) != sizeof median) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  double median = 0;
  const bool got = ::read(fds[0], &median, sizeof median) == sizeof median;
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "image_bench: a chain failed\n");
    std::exit(1);
  }
  const auto cpu = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
  return {median, static_cast<uint64_t>(usage.ru_maxrss) * 1024,
          cpu(usage.ru_utime) + cpu(usage.ru_stime)};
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
  int animated = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--runs") runs = std::atoi(argv[i + 1]);
    if (opt == "--threads") threads = static_cast<unsigned>(std::atoi(argv[i + 1]));
    if (opt == "--concurrent") concurrent = std::atoi(argv[i + 1]);
    if (opt == "--animated") animated = std::atoi(argv[i + 1]);
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each row as soon as it is measured
  imaging::Genesis();
  imaging::SetLibraryThreads(threads);

  struct Input {
    const char* name;
    const char* format;
    uint64_t width, height;
    unsigned quality;
    const char* mime;
    std::string Make() const {
      return fixtures::MakeImage(format, width, height, "plasma:fractal", quality);
    }
  };
  const Input inputs[] = {
      {"1920x1080 JPEG q90", "JPEG", 1920, 1080, 90, "image/jpeg"},
      {"1280x720 PNG", "PNG", 1280, 720, 0, "image/png"},
      {"4000x3000 JPEG q90", "JPEG", 4000, 3000, 90, "image/jpeg"},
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
  const auto ctx = pkg::Context::Background();

  if (concurrent > 0) {
    domain::download_stuff::ImageWork transforms(logger, std::make_shared<imaging::WorkPool>());
    const std::string jpeg = inputs[0].Make();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < concurrent; ++c) {
      clients.emplace_back([&, c] {
        const auto plan =
            c % 2 == 0 ? domain::download_stuff::LogoPlan() : domain::download_stuff::PreviewPlan();
        for (int r = 0; r < runs; ++r) {
          Check(transforms.Process(ctx, "upload", "image/jpeg", jpeg, plan).has_value(), "chain");
        }
      });
    }
    for (auto& t : clients) t.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf(
        "library threads: %s; %d concurrent x %d runs: %.3f s, %.2f chains/s, peak %.0f MiB\n",
        threads == 0 ? "default" : std::to_string(threads).c_str(), concurrent, runs, seconds,
        concurrent * runs / seconds, testsupport::PeakRssKiB() / 1024.0);
    return 0;
  }

  if (animated > 0) {
    const struct {
      const char* format;
      const char* mime;
      std::string path;
    } animations[] = {
        {"WEBP", "image/webp",
         "/tmp/image_bench_animation." + std::to_string(::getpid()) + ".webp"},
        {"GIF", "image/gif", "/tmp/image_bench_animation." + std::to_string(::getpid()) + ".gif"},
    };
    Time(1, [&] {
      std::vector<std::string> frames;
      for (int i = 0; i < animated; ++i) frames.push_back(i % 2 == 0 ? "xc:#336699" : "xc:#993366");
      for (const auto& a : animations) {
        const std::string bytes = fixtures::MakeAnimation(a.format, 1000, 1000, frames);
        std::ofstream(a.path, std::ios::binary) << bytes;
      }
      return [] {};
    });
    std::printf("logo chain of an animation of %d frames of 1000x1000; runs: %d (median)\n",
                animated, runs);
    std::printf("%-6s %9s %9s %12s %10s\n", "input", "bytes", "seconds", "cpu s/run", "peak MiB");
    for (const auto& a : animations) {
      std::ifstream in(a.path, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), {});
      const Result r = Time(runs, [&]() -> std::function<void()> {
        auto transforms = std::make_shared<domain::download_stuff::ImageWork>(
            logger, std::make_shared<imaging::WorkPool>());
        return [&, transforms] {
          Check(
              transforms->Process(ctx, "upload", a.mime, bytes, domain::download_stuff::LogoPlan())
                  .has_value(),
              "chain");
        };
      });
      std::printf("%-6s %9zu %9.3f %12.3f %10.0f\n", a.format, bytes.size(), r.seconds,
                  r.cpu_seconds / runs, r.peak_rss / 1048576.0);
      std::remove(a.path.c_str());
    }
    return 0;
  }

  std::printf("library threads: %s; runs: %d (median)\n",
              threads == 0 ? "default" : std::to_string(threads).c_str(), runs);
  std::printf("%-20s %-22s %-6s %9s %8s %10s\n", "input", "chain", "way", "seconds", "x floor",
              "peak MiB");
  for (const auto& in : inputs) {
    const Result floor = Time(runs, [&] {
      return [bytes = in.Make()] { Check(imaging::ConvertToWebp(bytes).has_value(), "floor"); };
    });
    std::printf("%-20s %-22s %-6s %9.3f %8.2f %10.0f\n", in.name, "one WebP encode", "floor",
                floor.seconds, 1.0, floor.peak_rss / 1048576.0);
    for (const auto& kind : kinds) {
      const Result steps = Time(runs, [&] {
        return [&, bytes = in.Make()] {
          for (const auto& plan : kind.plans) Steps(bytes, plan);
        };
      });
      const Result chain = Time(runs, [&]() -> std::function<void()> {
        auto transforms = std::make_shared<domain::download_stuff::ImageWork>(
            logger, std::make_shared<imaging::WorkPool>());
        return [&, transforms, bytes = in.Make()] {
          for (const auto& plan : kind.plans) {
            Check(transforms->Process(ctx, "upload", in.mime, bytes, plan).has_value(), "chain");
          }
        };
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
