/*
 * Drives the real router from a test by building a request by hand and reading the response back
 * from the same object. The constructor creates the strict mocks, gives the catalogue its standing
 * answer to token lookups, then builds middleware, handler and router on those same mocks, so an
 * expectation set through an accessor governs what the routes see. Do wraps the body in a
 * StringBody, serves the request and puts the outcome into an Answer. A lookup made while serving
 * reads tokens and appends to looked_up.
 */
#include "internal/api/delivery/http/vexa/testing/in_process.h"

#include <algorithm>
#include <cstring>

#include "internal/api/delivery/http/middleware/token.h"
#include "internal/api/delivery/http/vexa/uploader/handler.h"
#include "pkg/core/uuid.h"

namespace vexa::testing {

namespace httpserver = pkg::api::httpserver;
using ::testing::_;

namespace {

// A request body held whole, as the transport hands one over.
class StringBody final : public httpserver::BodySource {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  pkg::Result<size_t> Read(std::span<char> dst) override {
    // Copies no more than what is left and reports 0 at the end: a 10-byte body read into a 4-byte
    // span yields 4, 4, 2, then 0.
    const size_t n = std::min(dst.size(), data_.size() - pos_);
    std::memcpy(dst.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  std::optional<std::string> TakeAll() override {
    if (pos_ != 0) return std::nullopt;
    pos_ = data_.size();
    return std::move(data_);
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

}  // namespace

InProcessService::InProcessService(InProcessOptions options, pkg::logger::Logger logger)
    : uploader_(std::make_shared<Strict<domain::testing::MockUploader>>()),
      download_stuff_(std::make_shared<Strict<domain::testing::MockDownloadStuff>>()),
      user_(std::make_shared<Strict<domain::testing::MockUser>>()),
      audit_(std::make_shared<Strict<domain::testing::MockAudit>>()),
      catalogue_(std::make_shared<Strict<adapters::testing::MockApiDownload>>()) {
  // A strict mock fails on a call with no expectation, so this one admits lookups in whatever
  // number. The lambda reads tokens at call time, so a test may change the map between requests.
  EXPECT_CALL(*catalogue_, GetUserIDByToken(_, _))
      .Times(::testing::AnyNumber())
      .WillRepeatedly(
          [this](const pkg::Context&, std::string_view token) -> pkg::Result<pkg::Uuid> {
            // Recorded before the lookup, so refused tokens are listed too.
            looked_up.emplace_back(token);
            auto it = tokens.find(std::string(token));
            if (it == tokens.end()) {
              return pkg::Fail("rpc error: code = Unauthenticated desc = invalid token");
            }
            return *pkg::Uuid::Parse(it->second);
          });
  pkg::tools::ErrorsService errors;
  middleware::Middleware token(user_, errors, logger, catalogue_);
  auto handler =
      uploader::NewHandler(logger, errors, uploader_, user_, download_stuff_, options.max_logo_size,
                           options.max_banner_size, options.max_preview_size, audit_, catalogue_);
  router_ = std::make_unique<Router>(NewRouter(pkg::Context::Background(), logger,
                                               token.GetUserIDByToken(), errors, handler, nullptr,
                                               pkg::config::HTTP{}));
}

InProcessService::~InProcessService() = default;

Answer InProcessService::Do(const std::string& method, const std::string& target,
                            const Fields& fields, const std::string& body,
                            const std::string& token) {
  // init.body points at this local, so it has to outlive the request.
  StringBody source(body);
  httpserver::Request::Init init;
  init.method = method;
  init.target = target;
  init.header.Add("Host", "in-process");
  if (!token.empty()) init.header.Add("Authorization", "Bearer " + token);
  for (const auto& [name, value] : fields) init.header.Add(name, value);
  // As a client sends it: the body's length unless the fields frame it.
  const bool framed = std::any_of(fields.begin(), fields.end(), [](const auto& f) {
    return httpserver::EqualsIgnoreCase(f.first, "Content-Length") ||
           httpserver::EqualsIgnoreCase(f.first, "Transfer-Encoding");
  });
  if (!body.empty() && !framed) init.header.Add("Content-Length", std::to_string(body.size()));
  init.remote_addr = "192.0.2.1";
  init.remote_port = 40000;
  init.content_length = static_cast<int64_t>(body.size());
  if (!body.empty()) init.body = &source;
  httpserver::Request r(std::move(init));
  Answer answer;
  if (auto st = router_->Serve(r); !st) {
    ADD_FAILURE() << "the router does not serve: " << st.error().Text();
    return answer;
  }
  httpserver::Response& res = r.response();
  // A response with no status set counts as 200, which leaves 0 to mean that Serve failed.
  answer.status = res.status() == 0 ? 200 : res.status();
  answer.header = res.header();
  answer.body = res.TakeBody();
  return answer;
}

}  // namespace vexa::testing
