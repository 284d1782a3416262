// Ad banners: a horizontal and a vertical image attached to a record or a
// channel. Each call makes a new banner in a folder of its own; nothing is
// replaced or deleted.
#include "internal/api/domain/download_stuff/interactor.h"
#include "pkg/core/format.h"

namespace domain::download_stuff {

// Builds an ad banner from two uploads and answers with delivery URLs. CreateAdBanner looks up the
// target, calls createImageDataForBanner for the horizontal and then the vertical image, records
// the banner with the catalogue and finally swaps the stored form for the response form.
// createImageDataForBanner makes the derivatives, then uploads the original and each derivative
// under keys taken from the stored form it returns. Both images share one banner ID, which ties
// together the folders, the catalogue record and the URLs.
pkg::Result<models::ImageData> Interactor::createImageDataForBanner(
    const pkg::Context& ctx, std::string_view banner_type, models::UploadFileData image,
    const pkg::Uuid& banner_id, const pkg::Uuid& object_id) const {
  const auto log = logger.Named("createImageDataForBanner");
  auto [sctx, span] = tracer.Start(ctx, "download_stuff.createImageDataForBanner");

  // Measured on "148" when vertical, on "625" otherwise.
  const DerivativePlan plan = AdBannerPlan(banner_type == models::kVertical);
  // The upload's bytes are moved away here; from now on the original is read from
  // made->original.data.
  auto made = makeImage(sctx, log, kAdBannerTexts, image.FileHeader.Filename, image.MimeType,
                        std::move(image.Data), plan);
  if (!made) return pkg::Fail(made.error());
  const std::string folder = models::AdBannerFolder(banner_id, object_id, banner_type);
  models::ImageData stored = storedForm(folder, *made, plan);

  if (auto st = uploadBytes(sctx, stored.FilePath, made->original.data); !st) {
    log.Errorf("UploadFile banner original with error: %v", st.error());
    return pkg::Fail(st.error());
  }
  for (size_t i = 0; i < plan.steps.size(); ++i) {
    const unsigned height = plan.steps[i].height;
    // derivatives[i] belongs to plan.steps[i], while the stored form is looked up by height: the
    // step of height 148 goes to the FilePath in slot 148. Reordering one list without the other
    // would store images under the wrong height.
    if (auto st =
            uploadBytes(sctx, Slot(stored.Derivatives, height).FilePath, made->derivatives[i]);
        !st) {
      log.Errorf("UploadFile banner %d with error: %v", height, st.error());
      return pkg::Fail(st.error());
    }
  }
  return stored;
}

// Recording comes last, so the catalogue learns of a banner only after both images are uploaded.
// The two user IDs are merely copied into the record.
pkg::Result<models::AdBanner> Interactor::CreateAdBanner(
    const pkg::Context& ctx, std::string_view object_type, const pkg::Uuid& object_id,
    const pkg::Uuid& admin_user_id, const pkg::Uuid& user_id, models::UploadFileData horizontal,
    models::UploadFileData vertical) const {
  const auto log = logger.Named("CreateAdBanner");
  const pkg::Uuid banner_id = pkg::Uuid::NewRandom();
  auto [sctx, span] = tracer.Start(ctx, "download_stuff.CreateAdBanner");

  // The target must exist; no permission is checked here (the catalogue
  // decides on the admin user when the banner is recorded).
  if (object_type == "record") {
    auto record = apiAdapter->GetRecordByID(sctx, object_id);
    if (!record) {
      log.Errorf("GetRecordByID with record:%v", record.error());
      return pkg::Fail(record.error());
    }
  } else if (object_type == "channel") {
    auto channel = apiAdapter->GetChannelByID(sctx, object_id);
    if (!channel) {
      log.Errorf("GetChannelByID with error: %v", channel.error());
      return pkg::Fail(channel.error());
    }
  }

  auto h = createImageDataForBanner(sctx, models::kHorizontal, std::move(horizontal), banner_id,
                                    object_id);
  if (!h) {
    log.Errorf("Wrong image for horizontal banner: %v", h.error());
    return pkg::Fail(h.error());
  }
  // The horizontal image is already in the bucket at this point, and it stays there if the
  // vertical one fails.
  auto v =
      createImageDataForBanner(sctx, models::kVertical, std::move(vertical), banner_id, object_id);
  if (!v) {
    log.Errorf("Wrong image for vertical banner: %v", v.error());
    return pkg::Fail(v.error());
  }

  models::AdBanner banner;
  banner.ID = banner_id;
  banner.UserID = user_id;
  banner.AdminUserID = admin_user_id;
  banner.ObjectID = object_id;
  banner.ObjectType = std::string(object_type);
  // This JSON holds the stored form, with bucket keys, and is what the catalogue receives.
  banner.BannerData = models::AdBannerImagesJSON(*h, *v);

  if (auto st = proceed(sctx); !st) return pkg::Fail(st.error());
  auto recorded = apiAdapter->CreateAdBanner(sctx, banner);
  if (!recorded) {
    log.Errorf(" CreateAdBanner CreateAdBanner with error: %v", recorded.error());
    return pkg::Fail(recorded.error());
  }

  // What the client gets: delivery URLs instead of keys.
  models::ImageData responses[2];
  const std::pair<const models::ImageData*, std::string_view> images[] = {
      {&*h, models::kHorizontal}, {&*v, models::kVertical}};
  // Index 0 is horizontal and 1 is vertical, the order in which AdBannerImagesJSON takes its
  // arguments below.
  for (size_t i = 0; i < 2; ++i) {
    const auto [stored, type] = images[i];
    models::ImageData& response = responses[i];
    response.BlurHash = stored->BlurHash;
    response.Metadata = stored->Metadata;
    // One step list serves both images, since they have the same derivative heights. Only Url and
    // Size are filled per height, so the bucket keys stay out of the answer.
    for (const DerivativeStep& step : AdBannerPlan(false).steps) {
      const unsigned height = step.height;
      models::DerivativeData& d = Slot(response.Derivatives, height);
      d.Url = models::AdBannerURL(config->Application.HlsDeliveryDomain, banner_id, object_id, type,
                                  std::to_string(height));
      d.Size = Slot(stored->Derivatives, height).Size;
    }
  }
  // Overwrites whatever BannerData the catalogue returned; the other fields stay as the catalogue
  // gave them.
  recorded->BannerData = models::AdBannerImagesJSON(responses[0], responses[1]);
  return *recorded;
}

}  // namespace domain::download_stuff
