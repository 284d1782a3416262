// End-to-end figures of the image routes against a running service (started
// by bench/image_routes_bench.sh with the S3 server and the stand-in):
//
//   latency     one request at a time per route (logo, banner, preview, ad
//               banner), p50 and p99, each next to the in-process floor (one
//               WebP encode of the same upload) and the in-process chain of
//               the same kind, both measured in this run;
//   throughput  2, 4 and 16 requests at a time (logos and previews mixed):
//               rate, p99, and the rate over the one-at-a-time rate;
//   memory      16 uploads of ~5 MB images at a time (a 27-megapixel JPEG
//               among them): the service's peak resident memory, and its
//               resident memory before and after.
//
// Usage: image_routes_bench <port> <service pid> <token> <admin token> <channel>
//            <record> <user> [requests per latency row] [seconds per throughput row]
// The token's user owns the channel and the record; the admin token's user may
// place ad banners; <user> is named as the ad banners' user.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/api/domain/download_stuff/image_work.h"
#include "internal/api/domain/download_stuff/imaging/library.h"
#include "internal/api/domain/download_stuff/imaging/pool.h"
#include "internal/api/domain/download_stuff/imaging/testing/fixtures.h"
#include "internal/api/domain/download_stuff/imaging/transforms.h"
#include "pkg/core/context.h"
#include "test/support/proc_usage.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

struct Upload {
  std::string target;
  std::vector<std::pair<std::string, std::string>> files;   // field, bytes
  std::vector<std::pair<std::string, std::string>> values;  // form values
};

// One multipart POST with curl; the status (0 when the service was not reached).
long Post(uint16_t port, const std::string& token, const Upload& u) {
  CURL* curl = curl_easy_init();
  curl_mime* mime = curl_mime_init(curl);
  for (const auto& [field, bytes] : u.files) {
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, field.c_str());
    curl_mime_filename(part, (field + ".jpg").c_str());
    curl_mime_data(part, bytes.data(), bytes.size());
  }
  for (const auto& [name, value] : u.values) {
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, name.c_str());
    curl_mime_data(part, value.c_str(), CURL_ZERO_TERMINATED);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + u.target;
  const std::string auth = "Authorization: Bearer " + token;
  curl_slist* headers = curl_slist_append(nullptr, auth.c_str());
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  long status = 0;
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_mime_free(mime);
  curl_easy_cleanup(curl);
  return status;
}

// Wall time of `f`, `n` times; the median in milliseconds.
double MedianMs(int n, const std::function<void()>& f) {
  std::vector<double> t;
  for (int i = 0; i < n; ++i) {
    auto start = Clock::now();
    f();
    t.push_back(Ms(Clock::now() - start));
  }
  return Percentile(t, 0.5);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 8) {
    std::fprintf(stderr,
                 "usage: %s <port> <service pid> <token> <admin token> <channel> <record> <user> "
                 "[n] [seconds]\n",
                 argv[0]);
    return 2;
  }
  const uint16_t port = static_cast<uint16_t>(std::atoi(argv[1]));
  const int pid = std::atoi(argv[2]);
  const std::string token = argv[3], admin_token = argv[4], channel = argv[5], record = argv[6],
                    user = argv[7];
  const int n = argc > 8 ? std::atoi(argv[8]) : 20;
  const int seconds = argc > 9 ? std::atoi(argv[9]) : 20;

  curl_global_init(CURL_GLOBAL_DEFAULT);
  imaging::Genesis();
  const std::string jpeg = imaging::testing::MakeImage("JPEG", 1920, 1080, "plasma:fractal", 90);
  std::printf("upload: 1920 x 1080 JPEG, quality 90, %zu bytes; %u cores\n", jpeg.size(),
              std::thread::hardware_concurrency());

  // In-process figures of this run: the floor (one WebP encode of the upload)
  // and the whole chain of each kind, as the service runs it.
  using namespace domain::download_stuff;
  auto pool = std::make_shared<imaging::WorkPool>();
  ImageWork transforms(pkg::logger::Logger(), pool);
  const auto ctx = pkg::Context::Background();
  const double floor = MedianMs(n, [&] { (void)imaging::ConvertToWebp(jpeg); });
  auto chain = [&](DerivativePlan plan) {
    return MedianMs(n, [&] { (void)transforms.Process(ctx, "a.jpg", "image/jpeg", jpeg, plan); });
  };
  const double logo_chain = chain(LogoPlan()), banner_chain = chain(BannerPlan()),
               preview_chain = chain(PreviewPlan());
  const double ad_chain = MedianMs(n, [&] {
    (void)transforms.Process(ctx, "h.jpg", "image/jpeg", jpeg, AdBannerPlan(false));
    (void)transforms.Process(ctx, "v.jpg", "image/jpeg", jpeg, AdBannerPlan(true));
  });

  const Upload logo{"/v2/channels/" + channel + "/upload-logo", {{"file", jpeg}}, {}};
  const Upload banner{"/v2/channels/" + channel + "/upload-banner", {{"file", jpeg}}, {}};
  const Upload preview{"/v2/records/" + record + "/upload-preview", {{"file", jpeg}}, {}};
  const Upload ad{"/v1/admin/banners",
                  {{"horizontal", jpeg}, {"vertical", jpeg}},
                  {{"object_type", "channel"}, {"object_id", channel}, {"user_id", user}}};

  std::printf("\nlatency, one request at a time, %d requests per row (ms)\n", n);
  std::printf("%-12s %9s %9s %9s %9s %12s %12s\n", "route", "p50", "p99", "floor", "chain",
              "p50/floor", "p50/chain");
  struct Row {
    const char* name;
    const Upload* upload;
    double chain;
    std::string token;
  } rows[] = {{"logo", &logo, logo_chain, token},
              {"banner", &banner, banner_chain, token},
              {"preview", &preview, preview_chain, token},
              {"ad banner", &ad, ad_chain, admin_token}};
  double one_at_a_time_rate = 0;
  for (const auto& row : rows) {
    std::vector<double> t;
    long bad = 0;
    (void)Post(port, row.token, *row.upload);  // warm-up
    for (int i = 0; i < n; ++i) {
      auto start = Clock::now();
      const long status = Post(port, row.token, *row.upload);
      t.push_back(Ms(Clock::now() - start));
      if (status != 200 && status != 201) ++bad;
    }
    const double p50 = Percentile(t, 0.5);
    std::printf("%-12s %9.1f %9.1f %9.1f %9.1f %12.2f %12.2f%s\n", row.name, p50,
                Percentile(t, 0.99), floor, row.chain, p50 / floor, p50 / row.chain,
                bad ? "  (failed answers!)" : "");
  }

  // Throughput: logos and previews mixed, `c` clients each sending one
  // request after the other.
  std::printf("\nthroughput, logos and previews mixed, %d s per row\n", seconds);
  std::printf("%-12s %12s %9s %9s %9s\n", "concurrent", "requests/s", "p50 ms", "p99 ms", "vs 1");
  for (int c : {1, 2, 4, 16}) {
    std::mutex mu;
    std::vector<double> t;
    std::atomic<long> failed{0};
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> clients;
    for (int k = 0; k < c; ++k) {
      clients.emplace_back([&, k] {
        for (int i = k; Clock::now() < end; ++i) {
          const Upload& u = i % 2 ? preview : logo;
          auto start = Clock::now();
          const long status = Post(port, token, u);
          const double ms = Ms(Clock::now() - start);
          if (status != 201) ++failed;
          std::lock_guard<std::mutex> lock(mu);
          t.push_back(ms);
        }
      });
    }
    const auto started = Clock::now();
    for (auto& th : clients) th.join();
    const double rate = static_cast<double>(t.size()) /
                        std::chrono::duration<double>(Clock::now() - started).count();
    if (c == 1) one_at_a_time_rate = rate;
    std::printf("%-12d %12.2f %9.1f %9.1f %9.2f%s\n", c, rate, Percentile(t, 0.5),
                Percentile(t, 0.99), rate / one_at_a_time_rate,
                failed ? "  (failed answers!)" : "");
  }

  // Memory: 16 uploads of ~5 MB images at once, one of them a 27-megapixel JPEG.
  const std::string big = imaging::testing::MakeImage("JPEG", 6000, 4500, "plasma:fractal", 85);
  const std::string five = imaging::testing::MakeImage("JPEG", 3000, 2000, "plasma:fractal", 97);
  std::printf("\nmemory, 16 uploads at once: 27-megapixel JPEG %zu bytes, others %zu bytes\n",
              big.size(), five.size());
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const uint64_t idle = testsupport::RssKiB(pid);
  std::atomic<bool> done{false};
  uint64_t peak = idle;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak, testsupport::RssKiB(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::vector<std::thread> clients;
  std::atomic<long> ok{0};
  for (int k = 0; k < 16; ++k) {
    clients.emplace_back([&, k] {
      const Upload u{k % 2 ? "/v2/records/" + record + "/upload-preview"
                           : "/v2/channels/" + channel + "/upload-banner",
                     {{"file", k == 0 ? big : five}},
                     {}};
      if (Post(port, token, u) == 201) ++ok;
    });
  }
  for (auto& th : clients) th.join();
  done = true;
  sampler.join();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const uint64_t after = testsupport::RssKiB(pid);
  std::printf("answered 201: %ld of 16\n", ok.load());
  std::printf(
      "resident memory: idle %.1f MB, peak %.1f MB (VmHWM %.1f MB), after %.1f MB (%+.1f MB)\n",
      idle / 1024.0, peak / 1024.0, testsupport::PeakRssKiB(pid) / 1024.0, after / 1024.0,
      (static_cast<double>(after) - static_cast<double>(idle)) / 1024.0);
  imaging::Terminus();
  return 0;
}
