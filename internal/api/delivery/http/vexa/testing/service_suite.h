// Test support: one built service for a whole gtest suite, the lifecycle that
// the suites of the binary share. The service starts before the suite's first
// case (starting it is the slow part), every case skips without the S3 server
// of scripts/test, and the process ends after the last case, its standard
// error printed first when the suite's log variable is set.
//
//   class UploadsTest : public vexa::testing::ServiceSuite<UploadsTest> {
//    protected:
//     static void SetUpTestSuite() { StartService(UPLOAD_SERVICE_BIN); }
//     static void TearDownTestSuite() { StopService("UPLOADS_TEST_LOG"); }
//   };
//
// A suite with settings of its own passes them to StartService, or calls
// NotStarted(why) instead when it cannot run; its SetUp, if it has one, calls
// ServiceSuite::SetUp() first and returns when the case was skipped. The
// process lives in the suite's own static members (one per Suite type).
// Here rather than in test/support, which sits below ServiceProcess.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "internal/api/delivery/http/vexa/testing/service_process.h"

namespace vexa::testing {

template <class Suite>
class ServiceSuite : public ::testing::Test {
 public:
  static void TearDownTestSuite() { StopService(); }

 protected:
  // Starts `binary` as ServiceProcess::Listen does, unless the S3 server is
  // not announced; a service that does not come up fails the suite.
  static void StartService(const std::string& binary, const ServiceOptions& options = {},
                           Env env = {}) {
    if (!PeersAvailable()) return;
    service_ = ServiceProcess::Listen(binary, options, std::move(env));
    if (!service_->listening()) ADD_FAILURE() << service_->Stderr();
  }
  // The suite cannot run here (a tool it needs is missing): its cases skip
  // with `why`.
  static void NotStarted(std::string why) { not_started_ = std::move(why); }
  // Ends the service; when the environment variable `log_variable` is set,
  // its standard error is printed first.
  static void StopService(const char* log_variable = nullptr) {
    const char* show = log_variable ? std::getenv(log_variable) : nullptr;
    if (service_ && show && *show) std::fprintf(stderr, "%s", service_->Stderr().c_str());
    service_.reset();
  }

  void SetUp() override {
    if (!PeersAvailable()) GTEST_SKIP() << "S3_TEST_* variables not set; run scripts/test";
    if (!service_)
      GTEST_SKIP() << (not_started_.empty() ? "the service was not started" : not_started_);
  }

  static ServiceProcess& service() { return *service_; }
  static uint16_t port() { return service_ ? service_->port() : 0; }
  static standin::testing::StandInServer& standin() { return *service_->standin(); }

 private:
  static inline std::unique_ptr<ServiceProcess> service_;
  static inline std::string not_started_;
};

}  // namespace vexa::testing
