// The stand-in's call log, injected rules and state, and its server; each
// played service is a file of its own (catalogue.cc, directory.cc, audit.cc,
// control.cc, sharing services.h).
#include "devtools/platform-standin/standin.h"

#include <google/protobuf/util/time_util.h>

#include "devtools/platform-standin/services.h"

namespace standin {

using google::protobuf::util::TimeUtil;

// Members are initialised in declaration order, so seed_ is filled before state_ copies it. seed_
// is const and stays untouched for Reset to copy again.
StandIn::StandIn(Seed seed, Options options)
    : seed_(std::move(seed)),
      options_(options),
      state_(seed_),
      catalogue_(NewCatalogue(this)),
      directory_(NewDirectory(this)),
      audit_(NewAudit(this)),
      control_(NewControl(this)) {}

StandIn::~StandIn() {
  std::lock_guard lock(late_mu_);
  for (auto& t : late_answers_) t.join();
}

void StandIn::Register(::grpc::ServerBuilder& builder) {
  builder.RegisterService(catalogue_.get());
  builder.RegisterService(directory_.get());
  builder.RegisterService(audit_.get());
  builder.RegisterService(control_.get());
}

uint64_t StandIn::LogCall(CallbackServerContext* ctx, const char* method,
                          const google::protobuf::Message& request) {
  platform_standin::ReceivedCall call;
  call.set_method(method);
  for (const auto& [key, value] : ctx->client_metadata()) {
    auto* md = call.add_metadata();
    // The metadata views need not end in a NUL, so the length goes along with the pointer.
    md->set_key(std::string(key.data(), key.size()));
    md->set_value(std::string(value.data(), value.size()));
  }
  // Packing into an Any lets one log hold requests of every message type.
  call.mutable_request()->PackFrom(request);
  *call.mutable_received_at() = TimeUtil::GetCurrentTime();
  call.set_peer(ctx->peer());
  if (auto auth = ctx->auth_context()) {
    auto cn = auth->FindPropertyValues("x509_common_name");
    if (!cn.empty()) call.set_client_cert_cn(std::string(cn.front().data(), cn.front().size()));
  }
  std::lock_guard lock(log_mu_);
  // The number is taken under the same lock as the push, so numbers in the log are consecutive,
  // which FinishCall relies on to find an entry by index.
  const uint64_t seq = next_seq_++;
  call.set_seq(seq);
  calls_.push_back(std::move(call));
  // With max_calls 0 the entry just added is dropped too, and FinishCall then finds the log empty.
  while (calls_.size() > options_.max_calls) {
    calls_.pop_front();
    ++dropped_;
  }
  return seq;
}

void StandIn::FinishCall(uint64_t seq, const Status& status, bool cancelled) {
  std::lock_guard lock(log_mu_);
  if (calls_.empty() || seq < calls_.front().seq()) return;  // dropped meanwhile
  // With 4 at the front of the log, call 6 is at index 2.
  const size_t i = seq - calls_.front().seq();
  if (i >= calls_.size()) return;
  auto& call = calls_[i];
  call.set_code(static_cast<int32_t>(status.error_code()));
  call.set_message(status.error_message());
  call.set_cancelled(cancelled);
}

std::optional<platform_standin::Injection> StandIn::TakeRule(const char* method) {
  std::lock_guard lock(log_mu_);
  auto it = rules_.find(method);
  if (it == rules_.end()) return std::nullopt;
  platform_standin::Injection rule = it->second.injection;
  // A rule with times 2 goes from left 2 to 1, then to 0 on the second call, which still gets its
  // copy as the entry is erased. The times test comes first so that an unlimited rule's left of 0
  // is not decremented and wrapped.
  if (rule.times() != 0 && --it->second.left == 0) rules_.erase(it);
  return rule;
}

std::optional<Status> StandIn::InjectedStatus(const platform_standin::Injection& rule) {
  // Code 0 is OK: a rule that only delays still gets the seed's answer.
  if (rule.code() == 0) return std::nullopt;
  return Status(static_cast<StatusCode>(rule.code()), rule.message());
}

platform_standin::CallsReply StandIn::Calls(const std::string& method) const {
  platform_standin::CallsReply reply;
  std::lock_guard lock(log_mu_);
  for (const auto& call : calls_) {
    if (method.empty() || call.method() == method) *reply.add_calls() = call;
  }
  reply.set_dropped(dropped_);
  return reply;
}

void StandIn::Inject(const platform_standin::Injection& rule) {
  std::lock_guard lock(log_mu_);
  if (rule.code() == 0 && rule.delay_ms() == 0) {
    rules_.erase(rule.method());
    return;
  }
  // Injecting again for a method replaces its rule and restarts the count.
  rules_[rule.method()] = Rule{rule, rule.times()};
}

// next_seq_ keeps counting, so a call logged before the reset and finished after it has a number
// below any new entry, and FinishCall skips it. The two locks are taken in turn, so a call may run
// between the two steps.
void StandIn::Reset() {
  {
    std::lock_guard lock(log_mu_);
    calls_.clear();
    rules_.clear();
    dropped_ = 0;
  }
  std::lock_guard lock(state_mu_);
  state_ = seed_;
  extra_ = Extra{};
}

platform_standin::State StandIn::Dump() const {
  platform_standin::State out;
  // One lock spans all the copies, so the dump shows a single moment.
  std::lock_guard lock(state_mu_);
  for (const auto& [id, c] : state_.channels) *out.add_channels() = c;
  for (const auto& [id, r] : state_.records) *out.add_records() = r;
  for (const auto& [id, p] : state_.playlists) *out.add_playlists() = p;
  for (const auto& b : extra_.ad_banners) *out.add_ad_banners() = b;
  for (const auto& d : extra_.deletions) *out.add_deletions() = d;
  for (const auto& a : extra_.audit) *out.add_audit() = a;
  return out;
}

pkg::Result<Running> Serve(std::unique_ptr<StandIn> standin, const std::string& address,
                           std::shared_ptr<::grpc::ServerCredentials> credentials) {
  Running running;
  ::grpc::ServerBuilder builder;
  // The port is written by BuildAndStart, so it is read only after that call.
  builder.AddListeningPort(address, std::move(credentials), &running.port);
  standin->Register(builder);
  running.server = builder.BuildAndStart();
  if (!running.server || running.port == 0) {
    return pkg::Fail(pkg::Sprintf("cannot listen on %s", address));
  }
  // Cutting at the last colon keeps an IPv6 host whole: "[::1]:0" gives "[::1]".
  running.host = address.substr(0, address.rfind(':'));
  // Running declares standin before server, so destruction ends the server first, as Register
  // requires.
  running.standin = std::move(standin);
  return running;
}

}  // namespace standin
