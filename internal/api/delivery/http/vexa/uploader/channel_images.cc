// Channel logos and banners: upload by named route (upload-logo,
// upload-banner), upload by image type in the path, and removal.
#include "internal/api/delivery/http/vexa/dto/models/channel_image.h"
#include "internal/api/delivery/http/vexa/uploader/handler.h"
#include "internal/api/delivery/http/vexa/uploader/image_answers.h"
#include "internal/api/delivery/http/vexa/uploader/image_intake.h"
#include "pkg/core/uuid.h"
#include "tools/audit_payloads.h"
#include "tools/image_sets.h"

namespace vexa::uploader {

namespace {

// Uploads and removals are audited under this one name; what differs is the body handed to
// ChannelPayload.
constexpr std::string_view kChannelEdited = "vido_channel_edited";

// Intake texts of the named routes.
constexpr TextPair kBadFile = {"incorrect file, try another",
                               "некорректный файл, попробуйте другой"};
constexpr TextPair kBadExtension = {"file bad extention", "неверное расширение файла"};
constexpr TextPair kBadType = {"file bad mime type", "неверный тип файла"};
// The 4MB here is only text. The limit passed to the intake comes from config.MaxLogoSize, so a
// change to one needs the same change to the other; the banner texts and config.MaxBannerSize are
// tied in the same way.
constexpr ImageIntakeTexts kLogoIntake = {
    {"max file size 4MB", "размер файл не должен превышать 4MB"},
    true,
    kBadFile,
    kBadExtension,
    kBadType};
constexpr ImageIntakeTexts kBannerIntake = {
    {"max file size 5MB", "размер файл не должен превышать 5MB"},
    true,
    kBadFile,
    kBadExtension,
    kBadType};

// Intake texts of the route with the image type in the path.
constexpr TextPair kTypedBadFile = {"Incorrect file, try another",
                                    "Некорректный файл, попробуйте другой"};
constexpr TextPair kTypedBadExtension = {"File bad extension", "Некорректное расширение файла"};
constexpr TextPair kTypedBadType = {"File bad type", "Некорректный тип файла"};
// Kept apart from kLogoIntake because the wording sent to the client differs between the two
// routes, although the sizes named are the same.
constexpr ImageIntakeTexts kTypedLogoIntake = {
    {"File size should not exceed 4MB", "Размер файл не должен превышать 4MB"},
    true,
    kTypedBadFile,
    kTypedBadExtension,
    kTypedBadType};
constexpr ImageIntakeTexts kTypedBannerIntake = {
    {"File size should not exceed 5MB", "Размер файл не должен превышать 5MB"},
    true,
    kTypedBadFile,
    kTypedBadExtension,
    kTypedBadType};

}  // namespace

pkg::Status Handler::CreateLogo(httpserver::Request& r) {
  return createNamedChannelImage(r, /*logo=*/true);
}

pkg::Status Handler::CreateBanner(httpserver::Request& r) {
  return createNamedChannelImage(r, /*logo=*/false);
}

// Shared body of the two named routes. The logo flag picks the method name, size limit, intake
// texts and the service call together, so a logo is never measured against the banner limit.
pkg::Status Handler::createNamedChannelImage(httpserver::Request& r, bool logo) const {
  Call c = Begin(r, logo ? "CreateLogo" : "CreateBanner");
  const auto [user_text, user_id] = CallerOf(r);

  auto channel_id = c.IDParam("channelID");
  // IDParam has already written the 400; its error is the status to return, not something still to
  // be answered.
  if (!channel_id) return channel_id.error();

  auto image = readFormImage(r, c.log, user_text, logo ? config.MaxLogoSize : config.MaxBannerSize,
                             logo ? kLogoIntake : kBannerIntake);
  if (!image) return c.Refuse(image.error());

  auto made = createChannelImage(r.context(), *channel_id, user_id, logo, std::move(*image));
  // No not-found answer is supplied here, whereas the routes with the image type in the path pass
  // kChannelNotFoundAnswer.
  if (!made) return refuseImageFailure(c, made.error(), nullptr);

  // The audit carries the stored data of the record, while the typed route sends the JSON of its
  // own response form.
  const tools::AuditBody body{{"image_data", made->stored_data}};
  // Sent only once the image has been created, so a refused or failed upload leaves no audit
  // message.
  SendAudit(c, kChannelEdited, tools::ChannelPayload(&body, channel_id->String()), user_text,
            AuditFailureLog::kDefault);
  return c.Answer(201, made->record_json);
}

// Brings the differing results of the logo and banner calls to one shape, so that both upload
// routes can share it. The named route uses record_json and stored_data, the typed route id and
// image.
pkg::Result<Handler::CreatedChannelImage> Handler::createChannelImage(const pkg::Context& ctx,
                                                                      const pkg::Uuid& channel_id,
                                                                      const pkg::Uuid& user_id,
                                                                      bool logo,
                                                                      FormImage image) const {
  const auto take = [](auto& record, std::string& data, ::models::ImageData& response_form) {
    // The order of the fields matters: data refers to a member of record, and a braced list is
    // evaluated left to right, so the record is turned into JSON before its data is moved out.
    // With the two swapped, the JSON would be made from a moved-from string.
    return CreatedChannelImage{record.ID, models::ToJSON(record), std::move(data),
                               std::move(response_form)};
  };
  if (logo) {
    auto made = downloadStuff->CreateLogo(ctx, channel_id, user_id, image.file_name,
                                          image.mime_type, std::move(image.data));
    if (!made) return pkg::Fail(made.error());
    return take(made->Logo, made->Logo.LogoData, made->Image);
  }
  auto made = downloadStuff->CreateBanner(ctx, channel_id, user_id, image.file_name,
                                          image.mime_type, std::move(image.data));
  if (!made) return pkg::Fail(made.error());
  return take(made->Banner, made->Banner.BannerData, made->Image);
}

std::expected<Handler::ChannelImageTarget, pkg::Status> Handler::channelImageTarget(const Call& c) {
  std::string_view channel_text = c.r.Param("channel_id");
  auto channel_id = pkg::Uuid::Parse(channel_text);
  // Checked before the image type, so a request with both wrong gets the channel answer.
  if (!channel_id) {
    c.log.Errorf("incorrect channel_id %s", channel_text);
    return std::unexpected(c.Refuse(400, kIncorrectChannelIDAnswer));
  }
  std::string_view image_type = c.r.Param("image_type");
  if (!tools::Contains(tools::ChannelImageTypes, image_type)) {
    c.log.Errorf("incorrect image_type %s", image_type);
    return std::unexpected(c.Refuse(400, kIncorrectImageTypeAnswer));
  }
  return ChannelImageTarget{*channel_id, image_type};
}

pkg::Status Handler::UploadChannelImage(httpserver::Request& r) {
  Call c = Begin(r, "UploadChannelImage");
  const auto [user_text, user_id] = CallerOf(r);

  auto target = channelImageTarget(c);
  if (!target) return target.error();
  const pkg::Uuid& channel_id = target->channel;
  const std::string_view image_type = target->image_type;
  // Whatever is not "logo" is handled as a banner, which relies on channelImageTarget having let
  // through only the entries of ChannelImageTypes. A further type added to that set would be
  // stored through CreateBanner under the banner limit unless this choice is extended as well.
  const bool logo = image_type == "logo";

  auto image = readFormImage(r, c.log, user_text, logo ? config.MaxLogoSize : config.MaxBannerSize,
                             logo ? kTypedLogoIntake : kTypedBannerIntake);
  if (!image) return c.Refuse(image.error());

  auto made = createChannelImage(r.context(), channel_id, user_id, logo, std::move(*image));
  if (!made) return refuseImageFailure(c, made.error(), &kChannelNotFoundAnswer);

  // One response form serves twice: its ImageData goes into the audit message and the whole of it
  // to the client, so both show the same image.
  const dto::models::UploadChannelImageResponse answer{
      dto::models::NewImageData(made->id, made->image)};
  const tools::AuditBody body{{"image_data", dto::models::ToJSON(answer.ImageData)}};
  SendAudit(c, kChannelEdited, tools::ChannelPayload(&body, channel_id.String()), user_text);
  return c.Answer(201, dto::models::ToJSON(answer));
}

pkg::Status Handler::DeleteChannelImage(httpserver::Request& r) {
  Call c = Begin(r, "DeleteChannelImage");
  const auto [user_text, user_id] = CallerOf(r);

  auto target = channelImageTarget(c);
  if (!target) return target.error();
  const pkg::Uuid& channel_id = target->channel;
  const std::string_view image_type = target->image_type;

  // Unlike the upload, the image type goes to the service as text, with no choice between logo and
  // banner made here.
  auto removed = downloadStuff->DeleteChannelImage(r.context(), channel_id, user_id, image_type);
  if (!removed) {
    // A removal takes no file, so the file errors are switched off for it.
    return refuseImageFailure(c, removed.error(), &kChannelNotFoundAnswer, /*file_errors=*/false);
  }

  // The null body marks the difference from an upload: there is no image_data to report, only the
  // channel ID.
  SendAudit(c, kChannelEdited, tools::ChannelPayload(nullptr, channel_id.String()), user_text);
  r.response().NoContent(204);
  return pkg::Ok();
}

}  // namespace vexa::uploader
