// Channel logos and banners: replacing them with an upload, and removing them.
#include "internal/api/domain/download_stuff/interactor.h"

namespace domain::download_stuff {

// Changes a channel's logo or banner only after the catalogue has answered two questions about the
// user: who owns the channel, and whether this user may edit it. Both calls must succeed, so a
// failed permission lookup stops even the owner. After that, either answer is enough: an owner
// without the edit right passes, as does an editor who is not the owner, and only a user who is
// neither gets the permission denied text. Uploads then hand replaceImage a target whose callbacks
// reach the catalogue, while removal calls the catalogue and the bucket itself.
pkg::Status Interactor::mayEditChannel(const pkg::Context& ctx, const pkg::logger::Logger& log,
                                       const pkg::Uuid& channel_id, const pkg::Uuid& user_id,
                                       models::Channel* channel_out) const {
  // Both questions are asked, the owner's too.
  auto channel = apiAdapter->GetChannelByID(ctx, channel_id);
  if (!channel) {
    log.Errorf("GetChannelByID with error: %v", channel.error());
    return pkg::Fail(channel.error());
  }
  auto allowed = apiAdapter->CanUserEditChannel(ctx, channel_id, user_id);
  if (!allowed) {
    log.Errorf("CanUserEditChannel with error: %v", allowed.error());
    return pkg::Fail(allowed.error());
  }
  if (channel->UserID != user_id && !*allowed) {
    log.Errorf("permission denied for user %s", user_id.String());
    return pkg::Fail(std::string(kPermissionDeniedText));
  }
  // Moved out last, because the owner check above still reads the channel.
  if (channel_out) *channel_out = std::move(*channel);
  return pkg::Ok();
}

// The new ID goes into both the catalogue record and the replace target, so the two name the same
// image. A refused user is turned away before replaceImage is called.
pkg::Result<CreatedLogo> Interactor::CreateLogo(
    const pkg::Context& ctx, const pkg::Uuid& channel_id, const pkg::Uuid& user_id,
    std::string_view file_name, std::string_view mime_type, std::string data) const {
  const auto log = logger.Named("CreateLogo");
  const pkg::Uuid logo_id = pkg::Uuid::NewRandom();
  auto [sctx, span] = tracer.Start(ctx, "download_stuff.CreateLogo");

  if (auto st = mayEditChannel(sctx, log, channel_id, user_id); !st) return pkg::Fail(st.error());

  CreatedLogo out;
  out.Logo.ID = logo_id;
  // The callbacks capture locals of this call by reference, so the target must not be kept or run
  // after it returns.
  ReplaceTarget target{
      .folder = models::ChannelLogoFolder(channel_id),
      .parent_id = channel_id,
      .image_id = logo_id,
      .forget = [&](const pkg::Context& c) -> pkg::Status {
        auto st = apiAdapter->DeleteLogoByChannelID(c, channel_id);
        if (!st) log.Errorf("DeleteLogoByChannelID with error: %v", st.error());
        return st;
      },
      .record = [&](const pkg::Context& c, const std::string& stored) -> pkg::Status {
        // Set before the call because the whole logo record is sent; the catalogue gets the stored
        // form, not the response form.
        out.Logo.LogoData = stored;
        auto st = apiAdapter->CreateLogo(c, out.Logo, channel_id);
        if (!st) log.Errorf("CreateLogo CreateLogo with error: %v", st.error());
        return st;
      },
  };
  auto image = replaceImage(sctx, log, kLogo, target, file_name, mime_type, std::move(data));
  if (!image) return pkg::Fail(image.error());
  // The caller gets the response form in place of the stored one. Serialise before the move on the
  // next line, which empties the image.
  out.Logo.LogoData = models::ToJSON(*image);
  out.Image = std::move(*image);
  return out;
}

// Follows the same steps as CreateLogo, with the banner's folder, settings and catalogue calls.
pkg::Result<CreatedBanner> Interactor::CreateBanner(
    const pkg::Context& ctx, const pkg::Uuid& channel_id, const pkg::Uuid& user_id,
    std::string_view file_name, std::string_view mime_type, std::string data) const {
  const auto log = logger.Named("CreateBanner");
  const pkg::Uuid banner_id = pkg::Uuid::NewRandom();
  auto [sctx, span] = tracer.Start(ctx, "download_stuff.CreateBanner");

  if (auto st = mayEditChannel(sctx, log, channel_id, user_id); !st) return pkg::Fail(st.error());

  CreatedBanner out;
  out.Banner.ID = banner_id;
  ReplaceTarget target{
      .folder = models::ChannelBannerFolder(channel_id),
      .parent_id = channel_id,
      .image_id = banner_id,
      .forget = [&](const pkg::Context& c) -> pkg::Status {
        auto st = apiAdapter->DeleteBannerByChannelID(c, channel_id);
        if (!st) log.Errorf("DeleteBannerByChannelID with error: %v", st.error());
        return st;
      },
      .record = [&](const pkg::Context& c, const std::string& stored) -> pkg::Status {
        // As with the logo, the catalogue receives the stored form, and the response form replaces
        // it only after success.
        out.Banner.BannerData = stored;
        auto st = apiAdapter->CreateBanner(c, out.Banner, channel_id);
        if (!st) log.Errorf(" CreateBanner CreateBanner with error: %v", st.error());
        return st;
      },
  };
  auto image = replaceImage(sctx, log, kBanner, target, file_name, mime_type, std::move(data));
  if (!image) return pkg::Fail(image.error());
  out.Banner.BannerData = models::ToJSON(*image);
  out.Image = std::move(*image);
  return out;
}

// Permission is checked before the image type, so an unknown type still fails for a user who may
// not edit the channel.
pkg::Status Interactor::DeleteChannelImage(const pkg::Context& ctx, const pkg::Uuid& channel_id,
                                           const pkg::Uuid& user_id,
                                           std::string_view image_type) const {
  const auto log = logger.Named("DeleteChannelImage");
  auto [sctx, span] = tracer.Start(ctx, "download_stuff.DeleteChannelImage");

  if (auto st = mayEditChannel(sctx, log, channel_id, user_id); !st) return st;

  const bool logo = image_type == "logo";
  // The match is exact: "Logo" with a capital removes nothing and still succeeds.
  if (!logo && image_type != "banner") return pkg::Ok();
  auto forgotten = logo ? apiAdapter->DeleteLogoByChannelID(sctx, channel_id)
                        : apiAdapter->DeleteBannerByChannelID(sctx, channel_id);
  if (!forgotten) {
    log.Errorf(
        logo ? "DeleteLogoByChannelID with error: %v" : "DeleteBannerByChannelID with error: %v",
        forgotten.error());
    return forgotten;
  }
  // The catalogue entry is already gone here, so a failure leaves files in the bucket that the
  // channel no longer lists, and the caller gets the error.
  auto removed = s3Repo->RemoveFiles(
      sctx, logo ? models::ChannelLogoFolder(channel_id) : models::ChannelBannerFolder(channel_id));
  if (!removed) log.Errorf("DeleteFiles with error: %v", removed.error());
  return removed;
}

}  // namespace domain::download_stuff
