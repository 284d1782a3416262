// The played video catalogue, api_video.Api: records, channels, playlists,
// their images and ad banners, answered from and kept in the stand-in's state.
#include <google/protobuf/util/time_util.h>

#include "devtools/platform-standin/services.h"

namespace standin {
namespace {

using google::protobuf::util::TimeUtil;

// The folder of an object key: everything before its last "/".
std::string DirOf(const std::string& key) {
  // A key such as "recs/42/video.mp4" gives "recs/42". A key with no slash gives an empty string,
  // and so does one whose only slash comes first, like "/video.mp4".
  const size_t slash = key.rfind('/');
  return slash == std::string::npos ? std::string() : key.substr(0, slash);
}

// Copies its arguments unchecked, so callers pass an ID already put through CanonicalID. Logos and
// banners come with an empty source; previews keep the source their request named.
platform_standin::Image MakeImage(const std::string& id, const std::string& source,
                                  const std::string& data) {
  platform_standin::Image image;
  image.set_id(id);
  image.set_source(source);
  image.set_data(data);
  return image;
}

}  // namespace

// Answers each catalogue call by handing StandIn::Handle the full method name, the request and a
// lambda that does the work. The lambda brings the request's IDs to canonical text, looks them up
// in s_->state_, then fills the reply or changes the entry found. Checks come before the first
// write, so a refused call leaves the state as it was. Later reads see what earlier calls stored:
// CreateRecord adds a record that GetRecord finds, and CreateLogo sets the ID that GetChannel
// reports. Deletions and ad banners are also noted in s_->extra_, apart from the state.
class StandIn::Catalogue final : public api_video::Api::CallbackService {
 public:
  explicit Catalogue(StandIn* s) : s_(s) {}

  Reactor* GetUserIDByToken(CallbackServerContext* ctx,
                            const api_video::GetUserIDByTokenRequest* req,
                            api_video::GetUserIDByTokenResponse* resp) override {
    return s_->Handle(ctx, "/api_video.Api/GetUserIDByToken", *req, [=, this]() -> Status {
      // Messages never quote the token.
      if (req->token().empty()) return Status(StatusCode::UNAUTHENTICATED, "token is empty");
      // The token is matched as exact text, with no canonical form as for IDs. An empty and an
      // unknown token share the status code and differ only in the message.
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
      // The lookup uses the canonical text, not the text sent, because the maps are keyed by
      // canonical IDs; the same UUID in another accepted spelling finds the same record.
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
      // The times are not fields of the record itself but of the creation request kept in
      // created_from. A record without that request leaves both unset in the reply.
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
      // The reply carries image IDs only, not the bytes. A channel without a logo or banner leaves
      // that ID at its default, which is how a client sees that there is none.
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
      // The owner or a listed editor has access. The user is not looked up, so a well-formed ID
      // that nobody has gives an OK reply with has_access false, while an unknown channel is an
      // error. Editors are compared as text with the canonical ID, so they must be stored in that
      // form to match.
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
      // Guarded because mutable_created_at alone would create an empty timestamp, which reads as
      // the start of 1970 instead of as unset.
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
      auto user = CanonicalID(in.user_id());
      if (!user) return InvalidID("record.user_id");
      // The path is needed because the record's folder is derived from it below.
      if (in.s3_source_path().empty()) {
        return Status(StatusCode::INVALID_ARGUMENT, "record.s3_source_path is empty");
      }
      // The ID is always new, so sending the same request twice makes two records. The folder
      // comes from the source path: "up/7/a.mp4" is stored as "up/7", which GetRecord returns as
      // s3_dir_path. The whole request record is kept too, since GetRecord takes the start and end
      // times from it.
      platform_standin::Record r;
      r.set_id(pkg::NewUuidString());
      r.set_owner(*user);
      r.set_name(in.name());
      r.set_s3_dir_path(DirOf(in.s3_source_path()));
      r.set_s3_id(in.s3_id());
      *r.mutable_created_from() = in;
      // The reply takes the ID before the record is moved into the map; after the move r no longer
      // holds it reliably.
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
      // Files are appended without comparing them with those already there, so a repeated call
      // adds a second entry with the same path. The reply returns the canonical ID, which may be
      // spelled differently from the one sent.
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
      // Previews gather in a list, unlike a channel's logo or banner, where a new image replaces
      // the old one. The source is stored as sent and matters later:
      // DeleteUploadedPreviewsForRecord chooses by it. Error texts name the nested field, such as
      // preview.record_id, so the caller can tell which of the two IDs was malformed.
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
      // The source is stored here as well, but DeletePreviewsForPlaylist ignores it and clears the
      // whole list.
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
                        auto id = CanonicalID(req->record_id());
                        if (!id) return InvalidID("record_id");
                        auto it = s_->state_.records.find(*id);
                        if (it == s_->state_.records.end()) return kRecordNotFound;
                        // Only uploaded previews go; generated ones stay.
                        auto* previews = it->second.mutable_previews();
                        // Survivors are moved into a second list, which keeps their order and
                        // avoids erasing while iterating. With sources UPLOAD, something else,
                        // UPLOAD, the loop ends with removed at 2 and one image in kept.
                        google::protobuf::RepeatedPtrField<platform_standin::Image> kept;
                        int removed = 0;
                        for (auto& p : *previews) {
                          // The match is exact and case-sensitive: an empty source or "upload"
                          // counts as not uploaded and stays.
                          if (p.source() == "UPLOAD") {
                            ++removed;
                          } else {
                            *kept.Add() = std::move(p);
                          }
                        }
                        // The record now holds the survivors; kept takes the old list, with its
                        // moved-from images, and frees it when the lambda returns.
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
      // Counted before the clear, since afterwards the size is 0 and the deletion note would lose
      // the number.
      const int removed = it->second.previews_size();
      it->second.clear_previews();
      Deleted("DeletePreviewsForPlaylist", *id, removed);
      return Status::OK;
    });
  }

  Reactor* CreateAdBanner(CallbackServerContext* ctx, const api_video::CreateAdBannerRequest* req,
                          api_video::CreateAdBannerResponse* resp) override {
    return s_->Handle(ctx, "/api_video.Api/CreateAdBanner", *req, [=, this]() -> Status {
      auto id = CanonicalID(req->id());
      if (!id) return InvalidID("id");
      auto user = CanonicalID(req->user_id());
      if (!user) return InvalidID("user_id");
      auto admin = CanonicalID(req->admin_user_id());
      if (!admin) return InvalidID("admin_user_id");
      auto object = CanonicalID(req->object_id());
      if (!object) return InvalidID("object_id");
      // The type decides which map must hold the object, and it is compared exactly. This runs
      // before the administrator check, so a caller without the role who names an unknown record
      // gets kRecordNotFound, not kPermissionDenied.
      if (req->object_type() == "record") {
        if (!s_->state_.records.contains(*object)) return kRecordNotFound;
      } else if (req->object_type() == "channel") {
        if (!s_->state_.channels.contains(*object)) return kChannelNotFound;
      } else {
        return Status(StatusCode::INVALID_ARGUMENT, "object_type must be record or channel");
      }
      // Only administrators place ad banners.
      auto it = s_->state_.users.find(*admin);
      // Stays false for an admin ID that matches no user, so an unknown administrator is refused
      // in the same way as a user without the "admin" role.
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
      // Moved only after the reply has its copy. Banners are appended under the ID the caller
      // chose, with no check for one already used.
      s_->extra_.ad_banners.push_back(std::move(banner));
      return Status::OK;
    });
  }

 private:
  // Shared by CreateLogo and CreateBanner; the flag picks the field. Assigning through the mutable
  // accessor marks the image as present, so GetChannel starts to report its ID, and replaces the
  // previous image whole.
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

  // Shared by the two channel image deletions. The presence flag is read before clearing and
  // becomes the count, 1 or 0, so a repeated delete succeeds and is noted with 0.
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

  // Notes a successful deletion in s_->extra_, even when it removed nothing; callers return
  // earlier on a bad or unknown ID. The method is the bare name, without the "/api_video.Api/"
  // prefix that Handle is given.
  void Deleted(const char* method, const std::string& id, int removed) {
    platform_standin::Deletion d;
    d.set_method(method);
    d.set_id(id);
    d.set_removed(removed);
    s_->extra_.deletions.push_back(std::move(d));
  }

  // Not owned: each call goes through this pointer, so the StandIn must outlive the service.
  StandIn* s_;
};

// Returned as the gRPC base type, so callers need no definition of Catalogue; the caller owns the
// service.
std::unique_ptr<::grpc::Service> StandIn::NewCatalogue(StandIn* s) {
  return std::make_unique<Catalogue>(s);
}

}  // namespace standin
