// Keys of new multipart uploads of the seconds form at a steady rate against
// the real S3 server (S3_TEST_* variables, see scripts/s3-server): how far the
// keys run ahead of the clock, and what a create through the upload session
// service costs (the key, the create, the check after it), next to creates
// of a fresh key straight on the repository.
//
//   upload_keys_bench [creates per second, default 10] [seconds, default 60]
//
// Every upload it starts is aborted at the end.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "configs/config.h"
#include "internal/api/domain/uploader/interactor.h"
#include "internal/api/repositories/s3/init.h"
#include "internal/api/repositories/s3/repository.h"
#include "pkg/core/uuid.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

int64_t UnixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Stats {
  std::vector<double> ms;
  void Print(const char* name) {
    if (ms.empty()) return;
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double v : ms) sum += v;
    std::printf("%-28s n=%zu mean=%.2f ms p50=%.2f ms p90=%.2f ms max=%.2f ms\n", name, ms.size(),
                sum / static_cast<double>(ms.size()), ms[ms.size() / 2], ms[ms.size() * 9 / 10],
                ms.back());
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rate = argc > 1 ? std::atoi(argv[1]) : 10;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
  if (Env("S3_TEST_ENDPOINT").empty() || rate <= 0 || seconds <= 0) {
    std::fprintf(stderr,
                 "usage: upload_keys_bench [creates/s] [seconds]; needs the S3_TEST_* variables "
                 "of scripts/s3-server env\n");
    return 2;
  }
  pkg::config::S3 s3{.Host = Env("S3_TEST_ENDPOINT"),
                     .AccessKey = Env("S3_TEST_ACCESS_KEY"),
                     .SecretKey = Env("S3_TEST_SECRET_KEY"),
                     .BucketName = Env("S3_TEST_BUCKET")};
  auto clients = repositories::s3::InitS3Client(true, s3);
  if (!clients) {
    std::fprintf(stderr, "storage: %s\n", clients.error().Text().c_str());
    return 1;
  }
  auto repo = repositories::s3::NewS3Repository(
      configs::New(), clients->s3Client, clients->s3ClientV2, s3.BucketName, pkg::logger::Logger());
  auto uploader = domain::uploader::NewInteractor(pkg::logger::Logger(), repo);
  const auto ctx = pkg::Context::Background();

  struct Started {
    std::string key, id;
  };
  std::vector<Started> started;
  Stats checked, bare;
  int64_t ahead_max = 0, ahead_last = 0;
  const auto period = std::chrono::nanoseconds(1000000000 / rate);
  const auto begin = Clock::now();
  auto next = begin;
  for (int i = 0; i < rate * seconds; ++i) {
    std::this_thread::sleep_until(next);
    next += period;
    // Alternate: a create through the upload session service (the check
    // after the create included), then a create of a fresh key straight on
    // the repository.
    auto t0 = Clock::now();
    auto u = uploader->CreateMultipartUpload(ctx, "clip.mp4", "video/mp4", {});
    auto t1 = Clock::now();
    if (!u) {
      std::fprintf(stderr, "create: %s\n", u.error().Text().c_str());
      return 1;
    }
    checked.ms.push_back(Ms(t1 - t0));
    const int64_t key_second = std::stoll(u->key.substr(9, u->key.find('/') - 9));
    ahead_last = key_second - UnixNow();
    ahead_max = std::max(ahead_max, ahead_last);
    started.push_back({u->key, u->upload_id});

    const std::string fresh = "bench-" + pkg::NewUuidString() + "/video.mp4";
    t0 = Clock::now();
    auto id = repo->CreateMultipartUpload(ctx, fresh, "video/mp4", {});
    t1 = Clock::now();
    if (!id) {
      std::fprintf(stderr, "bare create: %s\n", id.error().Text().c_str());
      return 1;
    }
    bare.ms.push_back(Ms(t1 - t0));
    started.push_back({fresh, *id});
  }
  std::printf("%d creates/s for %d s through the upload session service (took %.1f s)\n", rate,
              seconds, Ms(Clock::now() - begin) / 1000);
  std::printf("keys ahead of the clock: at the end %lld s, at most %lld s\n",
              static_cast<long long>(ahead_last), static_cast<long long>(ahead_max));
  checked.Print("create with key check");
  bare.Print("create without check");
  for (const auto& s : started) (void)repo->AbortMultipartUpload(ctx, s.key, s.id);
  return 0;
}
