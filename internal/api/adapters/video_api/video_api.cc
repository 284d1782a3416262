/*
 * Implements ApiDownload as calls to the catalogue's gRPC service. Operations other than the token
 * check share one path: build a request, send it through Invoke and, where the reply carries data,
 * turn it into a result, with Logged reporting a reply that cannot be mapped. The token check asks
 * the cache first, then joins a lookup shared by requests with the same token, whose callback
 * logs, caches and answers. That callback may run after the adapter is gone, so it owns copies of
 * what it needs. The cache and the lookups under way are the state that requests share.
 */
#include "internal/api/adapters/video_api/video_api.h"

#include "api_video/api_video.grpc.pb.h"

#include "internal/api/adapters/video_api/mapping.h"
#include "internal/api/adapters/video_api/token_cache.h"
#include "pkg/api/grpc/client/call.h"
#include "pkg/api/grpc/client/client.h"
#include "pkg/core/in_flight.h"

namespace adapters::video_api {
namespace {

// The callback-API methods of the catalogue's stub.
using Stub = api_video::Api::StubInterface::async_interface;
using google::protobuf::Empty;

// Tokens kept at most by the token cache (about 150 bytes each).
constexpr size_t kTokenCacheEntries = 10000;

// The operations are const, yet the token check changes shared state: tokens_ is a pointer, so its
// constness does not reach the cache behind it.
class VideoApi final : public ApiDownload {
 public:
  VideoApi(std::shared_ptr<const pkg::grpc_client::Connection> connection, std::string s3_id,
           pkg::logger::Logger logger, std::chrono::nanoseconds token_cache_ttl,
           std::chrono::nanoseconds lookup_timeout)
      : client_(std::move(connection)),
        logger_(std::move(logger)),
        s3ID_(std::move(s3_id)),
        lookup_timeout_(lookup_timeout) {
    // A zero or negative TTL leaves tokens_ null; both users of the cache, GetUserIDByToken and
    // the callback in StartLookup, test for that.
    if (token_cache_ttl > std::chrono::nanoseconds::zero()) {
      tokens_ = std::make_shared<TokenCache>(token_cache_ttl, kTokenCacheEntries);
    }
  }

  // Join gives an empty answer when this request's context ended first; otherwise the answer holds
  // the lookup's own result, a user or an error. With caching on, three checks in a row of one
  // accepted token cost one call while its entry is good; with it off they cost three.
  pkg::Result<pkg::Uuid> GetUserIDByToken(const pkg::Context& ctx,
                                          std::string_view token) const override {
    if (tokens_) {
      if (auto user = tokens_->Find(token)) return *user;
    }
    // Requests that carry a token being looked up at the moment wait for
    // that lookup's answer rather than making a call of their own.
    auto answer = lookups_.Join(ctx, token, [&](const pkg::Context& call_ctx, LookupAnswer answer) {
      // Reached by the request that finds no lookup under way for its token. The token is a view
      // of the caller's text, so StartLookup copies it before returning.
      StartLookup(call_ctx, token, std::move(answer));
    });
    if (answer) return std::move(*answer);
    // This request's own context ended (the client went away, or its
    // deadline passed): it fails as its own call would have. The shared
    // lookup goes on for the others, or, left by all, is cancelled and logs
    // that itself.
    const auto code =
        ctx.Cancelled() ? ::grpc::StatusCode::CANCELLED : ::grpc::StatusCode::DEADLINE_EXCEEDED;
    // The end of the context is dressed as a gRPC status, so callers see the text a cut call would
    // give, such as "rpc error: code = Canceled desc = context canceled".
    return pkg::Fail(pkg::grpc_client::StatusError(::grpc::Status(code, ctx.Err().Text()), ctx));
  }

  // The model's ID is the record_id asked for, not the one in the reply, so a reply naming another
  // record does not change it. A user_id that is not a UUID still makes the mapping fail.
  pkg::Result<models::Record> GetRecordByID(const pkg::Context& ctx,
                                            const pkg::Uuid& record_id) const override {
    constexpr const char* kLog = "grpc-create-preview GetRecordByID with err: %v";
    api_video::GetRecordRequest req;
    req.set_record_id(record_id.String());
    api_video::GetRecordResponse resp;
    // Returning here keeps one failure to one log line: Invoke has already written it, and Logged
    // below is for replies that did arrive.
    if (auto st = Invoke(ctx, &Stub::GetRecord, req, &resp, kLog); !st) {
      return pkg::Fail(st.error());
    }
    return Logged(kLog, RecordFromReply(record_id, resp));
  }

  // Unlike in GetRecordByID, the ID is read from the reply, so a reply without a valid channel_id
  // is an error.
  pkg::Result<models::Channel> GetChannelByID(const pkg::Context& ctx,
                                              const pkg::Uuid& channel_id) const override {
    constexpr const char* kLog = "grpc GetChannelByID with err: %v";
    api_video::GetChannelRequest req;
    req.set_channel_id(channel_id.String());
    api_video::GetChannelResponse resp;
    if (auto st = Invoke(ctx, &Stub::GetChannel, req, &resp, kLog); !st) {
      return pkg::Fail(st.error());
    }
    return Logged(kLog, ChannelFromReply(resp));
  }

  pkg::Result<bool> CanUserEditChannel(const pkg::Context& ctx, const pkg::Uuid& channel_id,
                                       const pkg::Uuid& user_id) const override {
    api_video::CanUserEditChannelRequest req;
    req.set_channel_id(channel_id.String());
    req.set_user_id(user_id.String());
    api_video::CanUserEditChannelResponse resp;
    if (auto st = Invoke(ctx, &Stub::CanUserEditChannel, req, &resp,
                         "grpc CanUserEditChannel with err: %v");
        !st) {
      return pkg::Fail(st.error());
    }
    // A reply that leaves has_access unset reads as false, which denies the edit.
    return resp.has_access();
  }

  pkg::Result<models::Playlist> GetPlaylistByID(const pkg::Context& ctx,
                                                const pkg::Uuid& playlist_id) const override {
    constexpr const char* kLog = "grpc GetPlaylistByID with err: %v";
    api_video::GetPlaylistByIDRequest req;
    req.set_playlist_id(playlist_id.String());
    api_video::GetPlaylistByIDResponse resp;
    if (auto st = Invoke(ctx, &Stub::GetPlaylistByID, req, &resp, kLog); !st) {
      return pkg::Fail(st.error());
    }
    return Logged(kLog, PlaylistFromReply(resp));
  }

  pkg::Result<pkg::Uuid> CreateRecord(const pkg::Context& ctx, const pkg::Uuid& user_id,
                                      std::string_view object_key,
                                      std::string_view file_name) const override {
    constexpr const char* kLog = "CreateRecords got err:%v";
    // One clock reading serves the whole request, so the record's start, end and source creation
    // times come out equal.
    const auto req =
        RecordRequest(user_id, object_key, file_name, s3ID_, std::chrono::system_clock::now());
    api_video::CreateRecordsResponse resp;
    if (auto st = Invoke(ctx, &Stub::CreateRecord, req, &resp, kLog); !st) {
      return pkg::Fail(st.error());
    }
    return Logged(kLog, ReplyID("CreateRecord", "record_id", resp.record_id()));
  }

  // The record_id text is sent as written, without parsing, so upper-case digits reach the
  // catalogue unchanged. The returned ID is parsed from the reply, where even a leading space is
  // an error.
  pkg::Result<pkg::Uuid> AddRecordFile(const pkg::Context& ctx, std::string_view record_id,
                                       std::string_view object_key,
                                       std::string_view file_name) const override {
    constexpr const char* kLog = "AddRecordFile got err:%v";
    const auto req = RecordFileRequest(record_id, object_key, file_name, s3ID_);
    api_video::AddRecordFileResponse resp;
    if (auto st = Invoke(ctx, &Stub::AddRecordFile, req, &resp, kLog); !st) {
      return pkg::Fail(st.error());
    }
    return Logged(kLog, ReplyID("AddRecordFile", "record_id", resp.record_id()));
  }

  // CreateLogo and CreateBanner leave logging to their callers.
  pkg::Status CreateLogo(const pkg::Context& ctx, const models::ChannelLogo& logo,
                         const pkg::Uuid& channel_id) const override {
    Empty resp;
    return Invoke(ctx, &Stub::CreateLogo, LogoRequest(logo, channel_id), &resp, nullptr);
  }

  pkg::Status CreateBanner(const pkg::Context& ctx, const models::ChannelBanner& banner,
                           const pkg::Uuid& channel_id) const override {
    Empty resp;
    return Invoke(ctx, &Stub::CreateBanner, BannerRequest(banner, channel_id), &resp, nullptr);
  }

  pkg::Status CreatePreview(const pkg::Context& ctx,
                            const models::Preview& preview) const override {
    Empty resp;
    return Invoke(ctx, &Stub::CreatePreview, PreviewRequest(preview), &resp,
                  "grpc-create-preview CreatePreview with err: %v");
  }

  pkg::Status CreatePlaylistPreview(const pkg::Context& ctx,
                                    const models::PlaylistPreview& preview) const override {
    Empty resp;
    return Invoke(ctx, &Stub::CreatePlaylistPreview, PlaylistPreviewRequest(preview), &resp,
                  "grpc-create-preview CreatePlaylistPreview with err: %v");
  }

  // As with the three deletions after it, the reply is Empty, so success does not tell the caller
  // whether anything was there to remove.
  pkg::Status DeleteUploadedPreviewsForRecord(const pkg::Context& ctx,
                                              const pkg::Uuid& record_id) const override {
    api_video::DeleteUploadedPreviewsForRecordRequest req;
    req.set_record_id(record_id.String());
    Empty resp;
    return Invoke(ctx, &Stub::DeleteUploadedPreviewsForRecord, req, &resp,
                  "grpc DeleteUploadedPreviewsForRecord with err: %v");
  }

  pkg::Status DeleteLogoByChannelID(const pkg::Context& ctx,
                                    const pkg::Uuid& channel_id) const override {
    api_video::DeleteLogoByChannelIDRequest req;
    req.set_channel_id(channel_id.String());
    Empty resp;
    return Invoke(ctx, &Stub::DeleteLogoByChannelID, req, &resp,
                  "grpc DeleteLogoByChannelID with err: %v");
  }

  pkg::Status DeleteBannerByChannelID(const pkg::Context& ctx,
                                      const pkg::Uuid& channel_id) const override {
    api_video::DeleteBannerByChannelIDRequest req;
    req.set_channel_id(channel_id.String());
    Empty resp;
    return Invoke(ctx, &Stub::DeleteBannerByChannelID, req, &resp,
                  "grpc DeleteBannerByChannelID with err: %v");
  }

  pkg::Status DeletePreviewsForPlaylist(const pkg::Context& ctx,
                                        const pkg::Uuid& playlist_id) const override {
    api_video::DeletePreviewsForPlaylistRequest req;
    req.set_playlist_id(playlist_id.String());
    Empty resp;
    return Invoke(ctx, &Stub::DeletePreviewsForPlaylist, req, &resp,
                  "grpc DeletePreviewsForPlaylist with err: %v");
  }

  // The banner returned is mapped from the reply, not copied from the argument, so a reply without
  // add_banner is an error although the call succeeded.
  pkg::Result<models::AdBanner> CreateAdBanner(const pkg::Context& ctx,
                                               const models::AdBanner& banner) const override {
    constexpr const char* kLog = "CreateAdBanner got err:%v";
    api_video::CreateAdBannerResponse resp;
    if (auto st = Invoke(ctx, &Stub::CreateAdBanner, AdBannerRequest(banner), &resp, kLog); !st) {
      return pkg::Fail(st.error());
    }
    return Logged(kLog, AdBannerFromReply(resp));
  }

 private:
  // Being static, it can be used by the callback in StartLookup without a pointer to the adapter.
  static constexpr const char* kTokenLog = "grpc GetUserIDByTokenResponse with err: %v";

  using LookupAnswer = pkg::InFlight<pkg::Uuid>::Answer;

  // Starts the token check that concurrent requests with `token` share.
  // `call_ctx` has the first request's values (its request ID goes with the
  // call) but neither its cancellation nor its deadline, so that this request
  // leaving does not fail the others; the entry's requestTimeOut bounds it,
  // or else the connection's limit of every call.
  void StartLookup(const pkg::Context& call_ctx, std::string_view token,
                   LookupAnswer answer) const {
    // The limit runs from the start of the lookup, not from each request's arrival: with 200 ms, a
    // request that joins 150 ms later has about 50 ms of it left.
    const pkg::Context shared = lookup_timeout_ > std::chrono::nanoseconds::zero()
                                    ? call_ctx.WithTimeout(lookup_timeout_)
                                    : call_ctx;
    api_video::GetUserIDByTokenRequest req;
    req.set_token(std::string(token));
    // The outcome goes to the callback, not to a return value, so each path through the callback
    // must call answer; otherwise the waiting requests would stay until their own contexts ended.
    pkg::grpc_client::StartCall<api_video::Api>(
        shared, client_, &Stub::GetUserIDByToken, std::move(req),
        // It may end after this adapter: it holds what it uses.
        [logger = logger_, tokens = tokens_, token = std::string(token),
         answer = std::move(answer)](pkg::Status st, api_video::GetUserIDByTokenResponse& resp) {
          if (!st) {
            // Logged once for the lookup, not by each request that waits: six requests sharing one
            // refusal leave one line.
            logger.Errorf(kTokenLog, st.error());
            answer(pkg::Fail(st.error()));
            return;
          }
          auto user = ReplyID("GetUserIDByToken", "user_id", resp.user_id());
          if (!user) logger.Errorf(kTokenLog, user.error());
          // Put has to come before answer, which moves the user away. This order also means the
          // token is already cached when the waiting requests go on.
          if (user && tokens) tokens->Put(token, *user);
          answer(std::move(user));
        });
  }

  // One call; a failure is logged with `log_format` (none when null).
  template <class Request, class Reply>
  pkg::Status Invoke(const pkg::Context& ctx,
                     pkg::grpc_client::AsyncMethod<api_video::Api, Request, Reply> method,
                     const Request& req, Reply* resp, const char* log_format) const {
    auto st = pkg::grpc_client::Call(ctx, client_, method, req, resp);
    if (!st && log_format != nullptr) logger_.Errorf(log_format, st.error());
    return st;
  }

  // Logs a reply that could not be mapped, with the operation's message.
  template <class T>
  pkg::Result<T> Logged(const char* log_format, pkg::Result<T> result) const {
    // The result passes through unchanged either way. Unlike Invoke, this does not accept a null
    // log_format.
    if (!result) logger_.Errorf(log_format, result.error());
    return result;
  }

  pkg::grpc_client::Stubs<api_video::Api> client_;
  pkg::logger::Logger logger_;
  std::string s3ID_;
  // The entry's requestTimeOut: the limit of the token check; zero: none of
  // its own.
  std::chrono::nanoseconds lookup_timeout_;
  // Resolved tokens; null when the entry's tokenCacheTTL is zero.
  std::shared_ptr<TokenCache> tokens_;
  // Token checks under way, shared by the requests that carry their token.
  pkg::InFlight<pkg::Uuid> lookups_;
};

}  // namespace

// The cache and the shared lookups belong to one client: two clients built from the same entry
// reuse nothing of each other's.
pkg::Result<std::shared_ptr<ApiDownload>> NewClient(const pkg::config::GRPCClient& entry,
                                                    std::string s3_id, pkg::logger::Logger logger) {
  auto connection = pkg::grpc_client::New(entry);
  if (!connection) return pkg::Fail(connection.error());
  return std::make_shared<VideoApi>(std::move(*connection), std::move(s3_id), std::move(logger),
                                    entry.TokenCacheTTL, entry.RequestTimeOut);
}

}  // namespace adapters::video_api
