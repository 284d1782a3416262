// The stand-in's own service, platform_standin.Control: inspection of the
// calls and state, failure injection and reset, answered at once (never
// logged, never delayed).
#include "devtools/platform-standin/services.h"

namespace standin {
namespace {

// The call's answer, given at once.
Reactor* Finished(CallbackServerContext* ctx, const Status& status) {
  Reactor* reactor = ctx->DefaultReactor();
  reactor->Finish(status);
  return reactor;
}

}  // namespace

class StandIn::Control final : public platform_standin::Control::CallbackService {
 public:
  explicit Control(StandIn* s) : s_(s) {}

  Reactor* Calls(CallbackServerContext* ctx, const platform_standin::CallsRequest* req,
                 platform_standin::CallsReply* resp) override {
    *resp = s_->Calls(req->method());
    return Finished(ctx, Status::OK);
  }
  Reactor* Inject(CallbackServerContext* ctx, const platform_standin::Injection* req,
                  Empty*) override {
    if (req->method().empty() || req->method().front() != '/') {
      return Finished(ctx,
                      Status(StatusCode::INVALID_ARGUMENT, "method must be a full method name"));
    }
    s_->Inject(*req);
    return Finished(ctx, Status::OK);
  }
  Reactor* Reset(CallbackServerContext* ctx, const Empty*, Empty*) override {
    s_->Reset();
    return Finished(ctx, Status::OK);
  }
  Reactor* Dump(CallbackServerContext* ctx, const Empty*, platform_standin::State* resp) override {
    *resp = s_->Dump();
    return Finished(ctx, Status::OK);
  }

 private:
  StandIn* s_;
};

std::unique_ptr<::grpc::Service> StandIn::NewControl(StandIn* s) {
  return std::make_unique<Control>(s);
}

}  // namespace standin
