// Cost of the service logger: one info line with eleven fields in JSON (the
// request logger's "finished call"), and a call below the level.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "pkg/logger/logger.h"

namespace {

using pkg::logger::Field;

// The four fields passed to With are bound here, before any timing starts, so a benchmark's own
// call supplies only the per-line fields.
pkg::logger::Logger Make(const char* level) {
  pkg::logger::Config c;
  c.NodeID = "2b3f6c0e-8a4e-4c53-9d47-0e5f8d3c1a11";
  c.ServiceName = "upload-service";
  c.Level = level;
  c.Encoding = "json";
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  return pkg::logger::NewLogger(c, fd)
      ->Named("/v2/uppy/s3/multipart")
      .With({Field("X-Request-Id", "1f0d8a2e-3c4b-4d5e-8f70-9a1b2c3d4e5f"), Field("method", "GET"),
             Field("protocol", "http"), Field("http.service", "upload-service")});
}

void BM_InfoLineElevenFields(benchmark::State& state) {
  auto logger = Make("info");
  for (auto _ : state) {
    logger.Infow("finished call",
                 {Field("request_headers", "map[]"), Field("request_form_values", "map[]"),
                  Field("remote_ip", "10.0.0.1"), Field("user_agent", "Mozilla/5.0 (X11)"),
                  Field("content_len", "10"), Field("response_size", int64_t{123}),
                  Field("uri", "/v2/uppy/s3/multipart/abc/1?key=uploaded-1/video.mp4"),
                  Field("status", 200), Field("latency_ms", int64_t{3}),
                  Field("service", "upload-service"), Field("version", "1.0.0")});
  }
}
// Google Benchmark runs the whole function in each thread, so with four threads there are four
// loggers, each with its own descriptor. UseRealTime bases the figures on wall time instead of CPU
// time.
BENCHMARK(BM_InfoLineElevenFields)->Threads(1)->Threads(4)->UseRealTime();

void BM_SuppressedCall(benchmark::State& state) {
  // Info ranks below warn, so both calls in the loop are dropped. Their arguments, including the
  // Field list, are still built first and belong to the measured cost.
  auto logger = Make("warn");
  for (auto _ : state) {
    logger.Infow("finished call", {Field("status", 200), Field("uri", "/ping")});
    logger.Infof("started %s", "call");
  }
  // Each iteration makes two calls, so 1000 iterations count as 2000 items and the item rate is
  // per call.
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_SuppressedCall);

}  // namespace

BENCHMARK_MAIN();
