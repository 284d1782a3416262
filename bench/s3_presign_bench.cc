// Cost of the three presign operations of the storage clients and of SigV4
// header signing, with the day's signing key cached (as in service).
#include <benchmark/benchmark.h>

#include "internal/api/repositories/s3/client.h"

namespace {

using namespace std::chrono_literals;
using repositories::s3::Client;

// Each benchmark calls this before its loop, so building the client stays out of the timing. Path
// addressing puts the bucket in the URL path, not in the host name.
std::shared_ptr<Client> MakeClient() {
  repositories::s3::ClientOptions o;
  o.endpoint = "s3.storage.internal:9000";
  o.region = "dc1";
  o.credentials = {"test:tester", "testing-secret-key", ""};
  o.addressing = repositories::s3::Addressing::kPath;
  return *Client::New(o);
}

void BM_PresignPutObject(benchmark::State& state) {
  auto client = MakeClient();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        client->PresignPutObject("records", "uploaded-1700000000/video.mp4", 1800s));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PresignPutObject);

// Bucket, key and expiry match BM_PresignPutObject, so the gap between the two results is the cost
// of the extra content type.
void BM_PresignPutObjectWithContentType(benchmark::State& state) {
  auto client = MakeClient();
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        client->PresignPutObject("records", "uploaded-1700000000/video.mp4", 1800s, "video/mp4"));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PresignPutObjectWithContentType);

void BM_PresignUploadPart(benchmark::State& state) {
  auto client = MakeClient();
  const std::string upload_id = "2~fxNpdvgk4RLfbzSJvyvpLPYrOUcaQWfR8hO4aRK3e3JeSw0s6bJ8g";
  int64_t part = 1;
  for (auto _ : state) {
    benchmark::DoNotOptimize(client->PresignUploadPart("records", "uploaded-1700000000/video.mp4",
                                                       upload_id, part, 1800s));
    // Cycles through 1 to 10000, the part numbers S3 accepts: 9999 gives 10000, then 10000 % 10000
    // + 1 gives 1. The changing number also means successive URLs differ.
    part = part % 10000 + 1;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PresignUploadPart);

void BM_SignHeaders(benchmark::State& state) {
  auto client = MakeClient();
  // Target, input and payload hash are prepared once, outside the loop, so neither URL building
  // nor body hashing is measured.
  auto target = client->TargetFor("records", "channels/4f6c/logo/original.webp");
  repositories::s3::SignInput in{
      "PUT", target.host, target.path, {}, {{"content-type", "application/octet-stream"}}};
  const std::string payload_hash(repositories::s3::kEmptyPayloadHash);
  for (auto _ : state) {
    // The clock is read on each pass, so its small cost is part of the figure and the signing time
    // moves on as it would for real requests.
    benchmark::DoNotOptimize(
        client->signer().SignHeaders(in, payload_hash, std::chrono::system_clock::now()));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignHeaders);

}  // namespace

BENCHMARK_MAIN();
