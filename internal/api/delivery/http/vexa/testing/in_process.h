// Test support: the upload API served in-process. The real router (its whole
// chain, the groups' token middleware, the route table) and the real route
// handler run with gMock doubles of the domain services and of the video
// catalogue behind them, and a request built by the test is answered in the
// calling thread: no process, socket, store or stand-in. For the cases that
// check a route's own decisions (binding, refusal texts, classification of
// failures, answer shapes); what crosses processes stays with the tests of
// the built binary (service_process.h).
//
// Every double is strict: a call the test did not expect fails it, so a
// refusal that must not reach the domain needs no expectation at all. The
// catalogue answers the token lookup of every request by itself (see
// tokens).
#pragma once

#include <gmock/gmock.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/api/adapters/testing/mock_api_download.h"
#include "internal/api/delivery/http/vexa/router.h"
#include "internal/api/delivery/http/vexa/testing/request_bodies.h"
#include "internal/api/domain/testing/mock_audit.h"
#include "internal/api/domain/testing/mock_download_stuff.h"
#include "internal/api/domain/testing/mock_uploader.h"
#include "internal/api/domain/testing/mock_user.h"
#include "pkg/api/http/request.h"
#include "pkg/logger/logger.h"

namespace vexa::testing {

// The answer to one request.
struct Answer {
  int status = 0;
  pkg::api::httpserver::Headers header;
  std::string body;
};

// The route handler's configured limits.
struct InProcessOptions {
  int64_t max_logo_size = 4 << 20;
  int64_t max_banner_size = 5 << 20;
  int64_t max_preview_size = 5 << 20;
};

class InProcessService {
 public:
  // The token every request of Do carries unless it names its own, and the
  // user it belongs to.
  static constexpr const char* kToken = "in-process-token";
  static constexpr const char* kUser = "6d1f0c8a-3b2e-4f5a-9c7d-1e2f3a4b5c6d";

  explicit InProcessService(InProcessOptions options = {},
                            pkg::logger::Logger logger = pkg::logger::Logger());
  ~InProcessService();
  InProcessService(const InProcessService&) = delete;
  InProcessService& operator=(const InProcessService&) = delete;

  template <class T>
  using Strict = ::testing::StrictMock<T>;
  Strict<domain::testing::MockUploader>& uploader() { return *uploader_; }
  Strict<domain::testing::MockDownloadStuff>& download_stuff() { return *download_stuff_; }
  Strict<domain::testing::MockUser>& user() { return *user_; }
  Strict<domain::testing::MockAudit>& audit() { return *audit_; }
  Strict<adapters::testing::MockApiDownload>& catalogue() { return *catalogue_; }

  // The tokens the catalogue knows and their users; any other token is
  // refused as the catalogue refuses one ("rpc error: code = Unauthenticated
  // desc = invalid token").
  std::map<std::string, std::string> tokens = {{kToken, kUser}};
  // The tokens looked up so far, in order (one per request that reached the
  // token middleware).
  std::vector<std::string> looked_up;

  // Serves `method` `target` with the header `fields` and `body` (with a
  // Content-Length field unless `fields` frame it), with "Authorization: Bearer <token>" added
  // unless `token` is empty.
  Answer Do(const std::string& method, const std::string& target, const Fields& fields = {},
            const std::string& body = {}, const std::string& token = kToken);

 private:
  std::shared_ptr<Strict<domain::testing::MockUploader>> uploader_;
  std::shared_ptr<Strict<domain::testing::MockDownloadStuff>> download_stuff_;
  std::shared_ptr<Strict<domain::testing::MockUser>> user_;
  std::shared_ptr<Strict<domain::testing::MockAudit>> audit_;
  std::shared_ptr<Strict<adapters::testing::MockApiDownload>> catalogue_;
  std::unique_ptr<Router> router_;
};

}  // namespace vexa::testing
