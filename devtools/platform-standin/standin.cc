/*
 * Serves four callback gRPC services from one in-memory copy of the seed. Calls to the catalogue,
 * directory and audit services all pass through Handle, which logs the call, takes an injected
 * rule if one matches, runs the service's lambda on the state, writes the outcome back into the
 * log and then finishes the reactor. Control methods skip Handle and call the StandIn directly, so
 * they are neither logged nor subject to rules. The log and the rules are guarded by log_mu_, the
 * state and the extra lists by state_mu_. The two locks are taken one after the other, not nested,
 * and new code should keep it so.
 */
#include "devtools/platform-standin/standin.h"

#include <google/protobuf/util/time_util.h>

#include <chrono>
#include <thread>

#include "pkg/core/format.h"
#include "pkg/core/uuid.h"

namespace standin {
namespace {

using google::protobuf::Empty;
using google::protobuf::util::TimeUtil;
using ::grpc::CallbackServerContext;
using ::grpc::ServerContext;
using Reactor = ::grpc::ServerUnaryReactor;
using ::grpc::Status;
using ::grpc::StatusCode;

// The canonical text of a UUID field of a request, or nullopt.
std::optional<std::string> CanonicalID(const std::string& text) {
  // The state maps are keyed by canonical lower-case text, so a request ID is parsed and printed
  // again before a lookup; an upper-case spelling then finds the same entry.
  auto id = pkg::Uuid::Parse(text);
  if (!id) return std::nullopt;
  return id->String();
}

// `field` is the path of the field within the request, so a nested one is named in full:
// "preview.record_id" gives "invalid preview.record_id: not a UUID".
Status InvalidID(const char* field) {
  return Status(StatusCode::INVALID_ARGUMENT, pkg::Sprintf("invalid %s: not a UUID", field));
}

const Status kRecordNotFound(StatusCode::NOT_FOUND, "record not found");
const Status kChannelNotFound(StatusCode::NOT_FOUND, "channel not found");
const Status kPlaylistNotFound(StatusCode::NOT_FOUND, "playlist not found");
const Status kUserNotFound(StatusCode::NOT_FOUND, "user not found");
const Status kPermissionDenied(StatusCode::PERMISSION_DENIED, "permission denied");

// The folder of an object key: everything before its last "/".
std::string DirOf(const std::string& key) {
  // "a/b/c.mp4" gives "a/b". A key without a slash gives an empty folder, and so does "/c.mp4",
  // whose last slash is at position 0.
  const size_t slash = key.rfind('/');
  return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

// Expects an ID that is already canonical. Logos and banners pass an empty source; previews pass
// the request's, which DeleteUploadedPreviewsForRecord later filters on.
platform_standin::Image MakeImage(const std::string& id, const std::string& source,
                                  const std::string& data) {
  platform_standin::Image image;
  image.set_id(id);
  image.set_source(source);
  image.set_data(data);
  return image;
}

}  // namespace

// The call's answer, given at once.
static Reactor* Finished(CallbackServerContext* ctx, const Status& status) {
  // The default reactor belongs to the context, so nothing here frees it. The response must be
  // filled in before this is called, since Finish may send it at once.
  Reactor* reactor = ctx->DefaultReactor();
  reactor->Finish(status);
  return reactor;
}

// `answer` fills in the response and returns the status. It runs at most once, and not at all when
// a status is injected or the client cancels during a delay; the state then stays as it was.
template <class Request, class Answer>
Reactor* StandIn::Handle(CallbackServerContext* ctx, const char* method, const Request& request,
                         Answer&& answer) {
  // Logged before any delay, so a call that is still waiting already shows in the log. FinishCall
  // fills in its code, message and cancelled flag later, finding the entry by this number.
  const uint64_t seq = LogCall(ctx, method, request);
  Reactor* reactor = ctx->DefaultReactor();
  // Answers, with the injected status when there is one, else the seed's.
  auto finish = [this, ctx, reactor, seq](std::optional<Status> injected, Answer& answer) {
    Status status;
    if (injected) {
      status = *injected;
    } else {
      // Held just for the answer and released before FinishCall takes log_mu_. The lambdas
      // therefore read and change state_ and extra_ without locking, and must not call Dump or
      // Reset, which would lock the same mutex again.
      std::lock_guard lock(state_mu_);
      status = answer();
    }
    // The outcome goes into the log before Finish: a client that has its answer may ask for the
    // log straight away and must find the code there. The context is also read here because it may
    // be gone once the call has finished.
    FinishCall(seq, status, ctx->IsCancelled());
    reactor->Finish(status);
  };
  // The rule is taken on arrival, not after the delay, so a rule for one call is used up by the
  // first call to come in, even if a second arrives while that one is waiting.
  std::optional<platform_standin::Injection> rule = TakeRule(method);
  if (!rule || rule->delay_ms() == 0) {
    finish(rule ? InjectedStatus(*rule) : std::nullopt, answer);
    return reactor;
  }
  // A late answer waits on a thread of its own, so that gRPC's threads keep
  // serving other calls meanwhile; the client's cancellation ends the wait.
  std::thread([ctx, rule = std::move(*rule), finish,
               answer = std::forward<Answer>(answer)]() mutable {
    // The steady clock keeps the length of the delay independent of changes to the system time.
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(rule.delay_ms());
    while (std::chrono::steady_clock::now() < until) {
      if (ctx->IsCancelled()) {
        // Passing a status skips the answer, so a cancelled CreateRecord, for example, adds no
        // record. The rule has been counted all the same.
        finish(Status(StatusCode::CANCELLED, "cancelled by the client"), answer);
        return;
      }
      // The pause sets how soon a cancellation is noticed: about 2 ms, plus scheduling.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // A rule with code 0 and a delay of 50 gives the normal answer 50 ms late. It is worked out
    // from the state as it is then, not as it was when the call arrived.
    finish(InjectedStatus(rule), answer);
  }).detach();
  // Returned while the thread may still be waiting. gRPC keeps the call open until Finish, and
  // that keeps the context, request and response valid for the thread.
  return reactor;
}

// ---------------------------------------------------------------------------
// api_video.Api

class StandIn::Catalogue final : public api_video::Api::CallbackService {
 public:
  explicit Catalogue(StandIn* s) : s_(s) {}

  Reactor* GetUserIDByToken(CallbackServerContext* ctx,
                            const api_video::GetUserIDByTokenRequest* req,
                            api_video::GetUserIDByTokenResponse* resp) override {
    // The lambda copies the pointers, as the other methods' lambdas do: a delayed answer runs
    // after this method has returned, when references to its parameters would dangle.
    return s_->Handle(ctx, "/api_video.Api/GetUserIDByToken", *req, [=, this]() -> Status {
      // Messages never quote the token.
      if (req->token().empty()) return Status(StatusCode::UNAUTHENTICATED, "token is empty");
      // Tokens are matched exactly as sent; unlike IDs they have no canonical form.
      auto it = s_->state_.tokens.find(req->token());
      if (it == s_->state_.tokens.end())
        return Status(StatusCode::UNAUTHENTICATED, "invalid token");
      resp->set_user_id(it->second);
      return Status::OK;
    });
  }

  Reactor* GetRecord(CallbackServerContext* ctx, const api_video::GetRecordRequest* req,
                     api_video::GetRecordResponse* resp) override {
    return s_->Handle(ctx, "/api_video.Api/GetRecord", *req, [=, this]() -> Status {
      auto id = CanonicalID(req->record_id());
      if (!id) return InvalidID("record_id");
      auto it = s_->state_.records.find(*id);
      if (it == s_->state_.records.end()) return kRecordNotFound;
      const auto& r = it->second;
      resp->set_record_id(r.id());
      resp->set_s3_dir_path(r.s3_dir_path());
      resp->set_user_id(r.owner());
      resp->set_s3_id(r.s3_id());
      resp->set_name(r.name());
      for (const auto& m : r.moderators()) resp->add_moderators(m);
      // The times come from the creation request that CreateRecord keeps in the record. A record
      // without one is answered with both times unset.
      if (r.has_created_from()) {
        *resp->mutable_record_start_at() = r.created_from().record_start_at();
        *resp->mutable_record_end_at() = r.created_from().record_end_at();
      }
      return Status::OK;
    });
  }

  Reactor* GetChannel(CallbackServerContext* ctx, const api_video::GetChannelRequest* req,
                      api_video::GetChannelResponse* resp) override {
    return s_->Handle(ctx, "/api_video.Api/GetChannel", *req, [=, this]() -> Status {
      auto id = CanonicalID(req->channel_id());
      if (!id) return InvalidID("channel_id");
      auto it = s_->state_.channels.find(*id);
      if (it == s_->state_.channels.end()) return kChannelNotFound;
      const auto& c = it->second;
      resp->set_channel_id(c.id());
      resp->set_user_id(c.owner());
      // Just the image's ID is answered, not its data. It stays empty for a channel with no logo,
      // as after DeleteLogoByChannelID.
      if (c.has_logo()) resp->set_logo_id(c.logo().id());
      if (c.has_banner()) resp->set_banner_id(c.banner().id());
      resp->set_organization_id(c.organization_id());
      *resp->mutable_created_at() = c.created_at();
      resp->set_name(c.name());
      return Status::OK;
    });
  }

  Reactor* CanUserEditChannel(CallbackServerContext* ctx,
                              const api_video::CanUserEditChannelRequest* req,
                              api_video::CanUserEditChannelResponse* resp) override {
    return s_->Handle(ctx, "/api_video.Api/CanUserEditChannel", *req, [=, this]() -> Status {
      auto channel = CanonicalID(req->channel_id());
      if (!channel) return InvalidID("channel_id");
      auto user = CanonicalID(req->user_id());
      if (!user) return InvalidID("user_id");
      auto it = s_->state_.channels.find(*channel);
      if (it == s_->state_.channels.end()) return kChannelNotFound;
      // Plain string comparison is enough because both sides are canonical. A user the seed
      // doesn't know is not an error here: the answer is simply no access.
      bool access = it->second.owner() == *user;
      for (const auto& e : it->second.editors()) access = access || e == *user;
      resp->set_has_access(access);
      return Status::OK;
    });
  }

  Reactor* GetPlaylistByID(CallbackServerContext* ctx, const api_video::GetPlaylistByIDRequest* req,
                           api_video::GetPlaylistByIDResponse* resp) override {
    return s_->Handle(ctx, "/api_video.Api/GetPlaylistByID", *req, [=, this]() -> Status {
      auto id = CanonicalID(req->playlist_id());
      if (!id) return InvalidID("playlist_id");
      auto it = s_->state_.playlists.find(*id);
      if (it == s_->state_.playlists.end()) return kPlaylistNotFound;
      const auto& p = it->second;
      resp->set_playlist_id(p.id());
      resp->set_user_id(p.owner());
      resp->set_channel_id(p.channel());
      // Copied only when present, because mutable_created_at would otherwise put an empty time
      // into the answer where the client should see none.
      if (p.has_created_at()) *resp->mutable_created_at() = p.created_at();
      resp->set_name(p.name());
      resp->set_records_counter(p.records_counter());
      return Status::OK;
    });
  }

  Reactor* CreateRecord(CallbackServerContext* ctx, const api_video::CreateRecordsRequest* req,
                        api_video::CreateRecordsResponse* resp) override {
    return s_->Handle(ctx, "/api_video.Api/CreateRecord", *req, [=, this]() -> Status {
      const auto& in = req->record();
      // The owner has to be a UUID but is not looked up among the users, so a record can belong to
      // a user the seed doesn't have.
      auto user = CanonicalID(in.user_id());
      if (!user) return InvalidID("record.user_id");
      if (in.s3_source_path().empty()) {
        return Status(StatusCode::INVALID_ARGUMENT, "record.s3_source_path is empty");
      }
      platform_standin::Record r;
      r.set_id(pkg::NewUuidString());
      r.set_owner(*user);
      r.set_name(in.name());
      // A source path of "uploads/u1/v.mp4" is stored as the folder "uploads/u1", which GetRecord
      // then answers as s3_dir_path. The full path survives in created_from.
      r.set_s3_dir_path(DirOf(in.s3_source_path()));
      r.set_s3_id(in.s3_id());
      *r.mutable_created_from() = in;
      // Must come before the record is moved into the map on the next line.
      resp->set_record_id(r.id());
      s_->state_.records.emplace(r.id(), std::move(r));
      return Status::OK;
    });
  }

  Reactor* AddRecordFile(CallbackServerContext* ctx, const api_video::AddRecordFileRequest* req,
                         api_video::AddRecordFileResponse* resp) override {
    return s_->Handle(ctx, "/api_video.Api/AddRecordFile", *req, [=, this]() -> Status {
      auto id = CanonicalID(req->record_id());
      if (!id) return InvalidID("record_id");
      auto it = s_->state_.records.find(*id);
      if (it == s_->state_.records.end()) return kRecordNotFound;
      // Files are appended without a check for duplicates: the same file sent twice gives two
      // entries.
      auto* file = it->second.add_files();
      file->set_s3_path(req->s3_path());
      file->set_s3_id(req->s3_id());
      file->set_name(req->name());
      resp->set_record_id(*id);
      return Status::OK;
    });
  }

  Reactor* CreateLogo(CallbackServerContext* ctx, const api_video::CreateLogoRequest* req,
                      Empty*) override {
    return s_->Handle(ctx, "/api_video.Api/CreateLogo", *req, [=, this]() -> Status {
      return SetChannelImage(req->id(), req->channel_id(), req->logo_data(), /*logo=*/true);
    });
  }

  Reactor* CreateBanner(CallbackServerContext* ctx, const api_video::CreateBannerRequest* req,
                        Empty*) override {
    return s_->Handle(ctx, "/api_video.Api/CreateBanner", *req, [=, this]() -> Status {
      return SetChannelImage(req->id(), req->channel_id(), req->banner_data(), /*logo=*/false);
    });
  }

  Reactor* CreatePreview(CallbackServerContext* ctx, const api_video::CreatePreviewRequest* req,
                         Empty*) override {
    return s_->Handle(ctx, "/api_video.Api/CreatePreview", *req, [=, this]() -> Status {
      // The preview's ID is checked for its form only. Each call appends an image, so a repeated
      // ID adds a second one instead of replacing the first.
      const auto& p = req->preview();
      auto id = CanonicalID(p.preview_id());
      if (!id) return InvalidID("preview.preview_id");
      auto record = CanonicalID(p.record_id());
      if (!record) return InvalidID("preview.record_id");
      auto it = s_->state_.records.find(*record);
      if (it == s_->state_.records.end()) return kRecordNotFound;
      *it->second.add_previews() = MakeImage(*id, p.source(), p.preview_data());
      return Status::OK;
    });
  }

  Reactor* CreatePlaylistPreview(CallbackServerContext* ctx,
                                 const api_video::CreatePlaylistPreviewRequest* req,
                                 Empty*) override {
    return s_->Handle(ctx, "/api_video.Api/CreatePlaylistPreview", *req, [=, this]() -> Status {
      const auto& p = req->playlist_preview();
      auto id = CanonicalID(p.preview_id());
      if (!id) return InvalidID("playlist_preview.preview_id");
      auto playlist = CanonicalID(p.playlist_id());
      if (!playlist) return InvalidID("playlist_preview.playlist_id");
      auto it = s_->state_.playlists.find(*playlist);
      if (it == s_->state_.playlists.end()) return kPlaylistNotFound;
      *it->second.add_previews() = MakeImage(*id, p.source(), p.preview_data());
      return Status::OK;
    });
  }

  Reactor* DeleteUploadedPreviewsForRecord(
      CallbackServerContext* ctx, const api_video::DeleteUploadedPreviewsForRecordRequest* req,
      Empty*) override {
    return s_->Handle(ctx, "/api_video.Api/DeleteUploadedPreviewsForRecord", *req,
                      [=, this]() -> Status {
                        // An unknown record is an error, but a known one without uploaded previews
                        // is answered OK and still leaves a deletion entry with a count of 0.
                        auto id = CanonicalID(req->record_id());
                        if (!id) return InvalidID("record_id");
                        auto it = s_->state_.records.find(*id);
                        if (it == s_->state_.records.end()) return kRecordNotFound;
                        // Only uploaded previews go; generated ones stay.
                        auto* previews = it->second.mutable_previews();
                        // The previews that stay are moved over in their old order and swapped in
                        // afterwards, which avoids erasing from the list while walking it. With
                        // sources UPLOAD, X, UPLOAD, the X preview is kept and the count is 2.
                        google::protobuf::RepeatedPtrField<platform_standin::Image> kept;
                        int removed = 0;
                        for (auto& p : *previews) {
                          if (p.source() == "UPLOAD") {
                            ++removed;
                          } else {
                            *kept.Add() = std::move(p);
                          }
                        }
                        previews->Swap(&kept);
                        Deleted("DeleteUploadedPreviewsForRecord", *id, removed);
                        return Status::OK;
                      });
  }

  Reactor* DeleteLogoByChannelID(CallbackServerContext* ctx,
                                 const api_video::DeleteLogoByChannelIDRequest* req,
                                 Empty*) override {
    return s_->Handle(ctx, "/api_video.Api/DeleteLogoByChannelID", *req, [=, this]() -> Status {
      return ClearChannelImage("DeleteLogoByChannelID", req->channel_id(), /*logo=*/true);
    });
  }

  Reactor* DeleteBannerByChannelID(CallbackServerContext* ctx,
                                   const api_video::DeleteBannerByChannelIDRequest* req,
                                   Empty*) override {
    return s_->Handle(ctx, "/api_video.Api/DeleteBannerByChannelID", *req, [=, this]() -> Status {
      return ClearChannelImage("DeleteBannerByChannelID", req->channel_id(), /*logo=*/false);
    });
  }

  Reactor* DeletePreviewsForPlaylist(CallbackServerContext* ctx,
                                     const api_video::DeletePreviewsForPlaylistRequest* req,
                                     Empty*) override {
    return s_->Handle(ctx, "/api_video.Api/DeletePreviewsForPlaylist", *req, [=, this]() -> Status {
      auto id = CanonicalID(req->playlist_id());
      if (!id) return InvalidID("playlist_id");
      auto it = s_->state_.playlists.find(*id);
      if (it == s_->state_.playlists.end()) return kPlaylistNotFound;
      // Counted before the clear, after which the size would be 0.
      const int removed = it->second.previews_size();
      it->second.clear_previews();
      Deleted("DeletePreviewsForPlaylist", *id, removed);
      return Status::OK;
    });
  }

  Reactor* CreateAdBanner(CallbackServerContext* ctx, const api_video::CreateAdBannerRequest* req,
                          api_video::CreateAdBannerResponse* resp) override {
    // The order of the checks decides which error a client sees: the form of the IDs first, then
    // the object, then the role. Someone who is not an administrator and names an unknown channel
    // gets "channel not found", not "permission denied".
    return s_->Handle(ctx, "/api_video.Api/CreateAdBanner", *req, [=, this]() -> Status {
      auto id = CanonicalID(req->id());
      if (!id) return InvalidID("id");
      auto user = CanonicalID(req->user_id());
      if (!user) return InvalidID("user_id");
      auto admin = CanonicalID(req->admin_user_id());
      if (!admin) return InvalidID("admin_user_id");
      auto object = CanonicalID(req->object_id());
      if (!object) return InvalidID("object_id");
      if (req->object_type() == "record") {
        if (!s_->state_.records.contains(*object)) return kRecordNotFound;
      } else if (req->object_type() == "channel") {
        if (!s_->state_.channels.contains(*object)) return kChannelNotFound;
      } else {
        return Status(StatusCode::INVALID_ARGUMENT, "object_type must be record or channel");
      }
      // Only administrators place ad banners.
      auto it = s_->state_.users.find(*admin);
      // An administrator ID that matches no user leaves this false, so it is answered with
      // "permission denied" and not with "user not found".
      bool is_admin = false;
      if (it != s_->state_.users.end()) {
        for (const auto& role : it->second.roles) is_admin = is_admin || role == "admin";
      }
      if (!is_admin) return kPermissionDenied;
      api_video::AdBanner banner;
      banner.set_id(*id);
      banner.set_banner_data(req->banner_data());
      banner.set_user_id(*user);
      banner.set_admin_user_id(*admin);
      banner.set_object_type(req->object_type());
      banner.set_object_id(*object);
      *banner.mutable_created_at() = TimeUtil::GetCurrentTime();
      *resp->mutable_add_banner() = banner;
      // Moved only after the response has taken its copy. Dump returns the kept banners in the
      // order they were placed.
      s_->extra_.ad_banners.push_back(std::move(banner));
      return Status::OK;
    });
  }

 private:
  // Shared by CreateLogo and CreateBanner. A channel holds one image of each kind, so a new one
  // replaces the old, and the image's source is left empty.
  Status SetChannelImage(const std::string& image_id, const std::string& channel_id,
                         const std::string& data, bool logo) {
    auto id = CanonicalID(image_id);
    if (!id) return InvalidID("id");
    auto channel = CanonicalID(channel_id);
    if (!channel) return InvalidID("channel_id");
    auto it = s_->state_.channels.find(*channel);
    if (it == s_->state_.channels.end()) return kChannelNotFound;
    *(logo ? it->second.mutable_logo() : it->second.mutable_banner()) = MakeImage(*id, "", data);
    return Status::OK;
  }

  // `method` is the short name recorded in the deletion entry, so that Dump can tell a logo's
  // removal from a banner's. The image must be tested before it is cleared, or the count would be
  // 0 each time.
  Status ClearChannelImage(const char* method, const std::string& channel_id, bool logo) {
    auto channel = CanonicalID(channel_id);
    if (!channel) return InvalidID("channel_id");
    auto it = s_->state_.channels.find(*channel);
    if (it == s_->state_.channels.end()) return kChannelNotFound;
    auto& c = it->second;
    // A channel without the image is fine: nothing to remove.
    const int removed = logo ? c.has_logo() : c.has_banner();
    if (logo) {
      c.clear_logo();
    } else {
      c.clear_banner();
    }
    Deleted(method, *channel, removed);
    return Status::OK;
  }

  // Needs state_mu_, which Handle holds around the answers that call this. Entries with a count of
  // 0 are kept too, so a test can see that the deletion was asked for.
  void Deleted(const char* method, const std::string& id, int removed) {
    platform_standin::Deletion d;
    d.set_method(method);
    d.set_id(id);
    d.set_removed(removed);
    s_->extra_.deletions.push_back(std::move(d));
  }

  // Not owned: the StandIn owns this service and so outlives it. As a StandIn can't be copied or
  // moved, the pointer stays good.
  StandIn* s_;
};

// ---------------------------------------------------------------------------
// proto.ApiClients

class StandIn::Directory final : public proto::ApiClients::CallbackService {
 public:
  explicit Directory(StandIn* s) : s_(s) {}

  Reactor* GetUserByID(CallbackServerContext* ctx, const proto::GetUserByIDRequest* req,
                       proto::UserResponse* resp) override {
    return s_->Handle(ctx, "/proto.ApiClients/GetUserByID", *req, [=, this]() -> Status {
      auto id = CanonicalID(req->user_id());
      if (!id) return InvalidID("user_id");
      auto it = s_->state_.users.find(*id);
      if (it == s_->state_.users.end()) return kUserNotFound;
      const auto& u = it->second;
      // A deleted user gets the same answer as an unknown one, unless the request asks for
      // deletion to be ignored.
      if (!u.user.deleted_at().empty() && !req->is_ignore_deleted_at()) return kUserNotFound;
      *resp->mutable_user() = u.user;
      for (const auto& role : u.roles) resp->add_roles(role);
      // A user without an organisation has an empty ID here, which matches no UUID key, so the
      // response's organisation stays unset.
      if (auto org = s_->state_.organizations.find(u.organization);
          org != s_->state_.organizations.end()) {
        *resp->mutable_organization() = org->second.organization;
      }
      return Status::OK;
    });
  }

  Reactor* GetOrganizationIDsByDomainNames(
      CallbackServerContext* ctx, const proto::GetOrganizationIDsByDomainNamesRequest* req,
      proto::GetOrganizationIDsByDomainNamesResponse* resp) override {
    return s_->Handle(ctx, "/proto.ApiClients/GetOrganizationIDsByDomainNames", *req,
                      [=, this]() -> Status {
                        // Domain names are compared exactly, and a name that matches nothing is
                        // left out of the map instead of failing the call. If two organisations
                        // list the same domain, the one with the higher ID wins, since the map is
                        // walked in ID order and later matches overwrite.
                        auto& out = *resp->mutable_organizationids();
                        for (const auto& name : req->domainnames()) {
                          for (const auto& [id, org] : s_->state_.organizations) {
                            for (const auto& d : org.domains) {
                              if (d == name) out[name] = id;
                            }
                          }
                        }
                        return Status::OK;
                      });
  }

 private:
  StandIn* s_;
};

// ---------------------------------------------------------------------------
// st_audit_service.AuditService

class StandIn::Audit final : public st_audit_service::AuditService::CallbackService {
 public:
  explicit Audit(StandIn* s) : s_(s) {}

  Reactor* Hit(CallbackServerContext* ctx, const st_audit_service::Message* req, Empty*) override {
    return s_->Handle(ctx, "/st_audit_service.AuditService/Hit", *req, [=, this]() -> Status {
      platform_standin::AuditEntry entry;
      *entry.mutable_message() = *req;
      // gRPC hands out keys and values as references into its own memory, with a length and no
      // promise of a closing zero, so they are copied by size. A key sent twice gives two entries.
      for (const auto& [key, value] : ctx->client_metadata()) {
        auto* md = entry.add_metadata();
        md->set_key(std::string(key.data(), key.size()));
        md->set_value(std::string(value.data(), value.size()));
      }
      // Reached only when the normal answer runs. A Hit that meets an injected failure is in the
      // call log but not in this list.
      s_->extra_.audit.push_back(std::move(entry));
      return Status::OK;
    });
  }

 private:
  StandIn* s_;
};

// ---------------------------------------------------------------------------
// platform_standin.Control

class StandIn::Control final : public platform_standin::Control::CallbackService {
 public:
  // The methods below must not hold a lock of their own accord: the StandIn methods they call take
  // the locks they need.
  explicit Control(StandIn* s) : s_(s) {}

  Reactor* Calls(CallbackServerContext* ctx, const platform_standin::CallsRequest* req,
                 platform_standin::CallsReply* resp) override {
    *resp = s_->Calls(req->method());
    return Finished(ctx, Status::OK);
  }
  Reactor* Inject(CallbackServerContext* ctx, const platform_standin::Injection* req,
                  Empty*) override {
    // The name is compared with the strings passed to Handle, such as "/api_video.Api/GetRecord".
    // Just the leading slash is checked, so a misspelt method is accepted and then matches no
    // call.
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

// ---------------------------------------------------------------------------

StandIn::StandIn(Seed seed, Options options)
    : seed_(std::move(seed)),
      options_(options),
      state_(seed_),
      catalogue_(std::make_unique<Catalogue>(this)),
      directory_(std::make_unique<Directory>(this)),
      audit_(std::make_unique<Audit>(this)),
      control_(std::make_unique<Control>(this)) {}

// Defined here because the header only declares the service classes, and unique_ptr needs the
// complete types to delete them.
StandIn::~StandIn() = default;

// The builder keeps plain pointers and takes no ownership. Call this before BuildAndStart.
void StandIn::Register(::grpc::ServerBuilder& builder) {
  builder.RegisterService(catalogue_.get());
  builder.RegisterService(directory_.get());
  builder.RegisterService(audit_.get());
  builder.RegisterService(control_.get());
}

// Builds the whole entry before taking the lock, so that copying the request and metadata doesn't
// hold up other calls.
uint64_t StandIn::LogCall(CallbackServerContext* ctx, const char* method,
                          const google::protobuf::Message& request) {
  platform_standin::ReceivedCall call;
  call.set_method(method);
  for (const auto& [key, value] : ctx->client_metadata()) {
    auto* md = call.add_metadata();
    md->set_key(std::string(key.data(), key.size()));
    md->set_value(std::string(value.data(), value.size()));
  }
  // Packed together with its type name, so one log can hold requests of different types and a
  // reader can unpack each.
  call.mutable_request()->PackFrom(request);
  *call.mutable_received_at() = TimeUtil::GetCurrentTime();
  call.set_peer(ctx->peer());
  if (auto auth = ctx->auth_context()) {
    // Present only when the client showed a certificate with a common name; otherwise the field
    // stays unset.
    auto cn = auth->FindPropertyValues("x509_common_name");
    if (!cn.empty()) call.set_client_cert_cn(std::string(cn.front().data(), cn.front().size()));
  }
  std::lock_guard lock(log_mu_);
  // The number is given and the entry appended under one lock, so the numbers in calls_ are
  // consecutive. FinishCall relies on this to find an entry by subtraction.
  const uint64_t seq = next_seq_++;
  call.set_seq(seq);
  calls_.push_back(std::move(call));
  // With the default limit of 10000, call 10001 pushes out the first and dropped_ becomes 1. With
  // a limit of 0 each entry goes at once.
  while (calls_.size() > options_.max_calls) {
    calls_.pop_front();
    ++dropped_;
  }
  return seq;
}

void StandIn::FinishCall(uint64_t seq, const Status& status, bool cancelled) {
  std::lock_guard lock(log_mu_);
  // Also covers a Reset during the call: numbering goes on after it, so the old number is below
  // that of any new entry and can't hit the wrong one.
  if (calls_.empty() || seq < calls_.front().seq()) return;  // dropped meanwhile
  // With a first entry numbered 5, call 7 is at index 2.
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
  // With times 2, the first call lowers `left` to 1 and the second to 0, which removes the rule,
  // so the third is answered normally. With times 0 the count isn't touched and the rule stays.
  // The rule is copied above because the erase destroys the original.
  if (rule.times() != 0 && --it->second.left == 0) rules_.erase(it);
  return rule;
}

std::optional<Status> StandIn::InjectedStatus(const platform_standin::Injection& rule) {
  // Code 0 is OK in gRPC, so such a rule only delays. Any other number is used as the status code
  // directly: 14 answers UNAVAILABLE.
  if (rule.code() == 0) return std::nullopt;
  return Status(static_cast<StatusCode>(rule.code()), rule.message());
}

// Returns copies in order of arrival. An empty `method` selects the whole log; `dropped` counts
// calls of all methods, whatever the filter.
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
  // A rule that neither fails nor delays would do nothing, so it serves as the way to remove the
  // method's rule.
  if (rule.code() == 0 && rule.delay_ms() == 0) {
    rules_.erase(rule.method());
    return;
  }
  // Replaces an earlier rule for the method and starts its count afresh. Calls already waiting
  // keep the copy they took.
  rules_[rule.method()] = Rule{rule, rule.times()};
}

// Leaves next_seq_ alone so that FinishCall can recognise calls begun before the reset. Such a
// call may still answer afterwards and then works on the fresh state, so let open calls end first
// if a test needs the bare seed.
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

// One lock covers the whole copy, so the parts belong to the same moment. Channels, records and
// playlists come in ID order, the other lists in order of arrival. Tokens, users and organisations
// are left out; no call changes them.
platform_standin::State StandIn::Dump() const {
  platform_standin::State out;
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
  // The port is written during BuildAndStart, so `running` must stay in place until then. It
  // receives the port really bound, which matters when the address asks for port 0.
  builder.AddListeningPort(address, std::move(credentials), &running.port);
  standin->Register(builder);
  running.server = builder.BuildAndStart();
  // A port that can't be bound is reported as 0, so both results are checked.
  if (!running.server || running.port == 0) {
    return pkg::Fail(pkg::Sprintf("cannot listen on %s", address));
  }
  // Cut at the last colon, so that "[::1]:0" gives "[::1]". Running::address() joins this host
  // with the bound port.
  running.host = address.substr(0, address.rfind(':'));
  // Moving the pointer leaves the StandIn itself where it is, so the services registered above
  // stay valid. Running declares it before the server, and so the server is destroyed first.
  running.standin = std::move(standin);
  return running;
}

}  // namespace standin
