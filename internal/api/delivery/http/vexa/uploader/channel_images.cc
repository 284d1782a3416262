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

// Uploads and removals share this event name; they differ in the payload, which carries image_data
// for an upload and a null body for a removal.
constexpr std::string_view kChannelEdited = "vido_channel_edited";

// Intake texts of the named routes.
constexpr TextPair kBadFile = {"incorrect file, try another",
                               "некорректный файл, попробуйте другой"};
constexpr TextPair kBadExtension = {"file bad extention", "неверное расширение файла"};
constexpr TextPair kBadType = {"file bad mime type", "неверный тип файла"};
// The sizes in these texts are fixed words, while the limit applied comes from config.MaxLogoSize.
// Changing that setting means changing the text here and in kTypedLogoIntake.
constexpr ImageIntakeTexts kLogoIntake = {
    {"max file size 4MB", "размер файл не должен превышать 4MB"},
    true,
    kBadFile,
    kBadExtension,
    kBadType};
// The same holds for this 5MB text and config.MaxBannerSize, together with kTypedBannerIntake.
constexpr ImageIntakeTexts kBannerIntake = {
    {"max file size 5MB", "размер файл не должен превышать 5MB"},
    true,
    kBadFile,
    kBadExtension,
    kBadType};

// Intake texts of the route with the image type in the path.
constexpr TextPair kTypedBadFile = {"Incorrect file, try another",
                                    "Некорректный файл, попробуйте другой"};
// The wording differs from kBadExtension, so the two upload routes can't share one set without
// changing what clients receive.
constexpr TextPair kTypedBadExtension = {"File bad extension", "Некорректное расширение файла"};
constexpr TextPair kTypedBadType = {"File bad type", "Некорректный тип файла"};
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

// Serves both named routes. The ID is checked before the image is read, and the audit message goes
// out only after the image is stored, so a refused upload leaves no audit record.
pkg::Status Handler::createNamedChannelImage(httpserver::Request& r, bool logo) const {
  Call c = Begin(r, logo ? "CreateLogo" : "CreateBanner");
  const auto [user_text, user_id] = CallerOf(r);

  auto channel_id = c.IDParam("channelID");
  if (!channel_id) return channel_id.error();

  // The flag picks the size limit and the texts together; they must stay paired, since the texts
  // quote the limit.
  auto image = readFormImage(r, c.log, user_text, logo ? config.MaxLogoSize : config.MaxBannerSize,
                             logo ? kLogoIntake : kBannerIntake);
  if (!image) return c.Refuse(image.error().status, image.error().text.en, image.error().text.ru);

  // The two branches return different record types, so each reduces its result to two strings: the
  // whole record for the client and the image data for the audit message.
  std::string record_json, image_json;
  if (logo) {
    auto made = downloadStuff->CreateLogo(r.context(), *channel_id, user_id, image->file_name,
                                          image->mime_type, std::move(image->data));
    // Passes no not-found text of its own, whereas the routes with the type in the path pass
    // kChannelNotFoundAnswer.
    if (!made) return refuseImageFailure(c, made.error(), nullptr);
    // Serialise before the move below: the next line empties LogoData, which would then be lost
    // from the record.
    record_json = models::ToJSON(made->Logo);
    image_json = std::move(made->Logo.LogoData);
  } else {
    auto made = downloadStuff->CreateBanner(r.context(), *channel_id, user_id, image->file_name,
                                            image->mime_type, std::move(image->data));
    if (!made) return refuseImageFailure(c, made.error(), nullptr);
    // The same order matters here, with BannerData.
    record_json = models::ToJSON(made->Banner);
    image_json = std::move(made->Banner.BannerData);
  }

  const tools::AuditBody body{{"image_data", image_json}};
  // No result is taken from the audit call, so the client gets 201 for the stored image whatever
  // it reports.
  SendAudit(c, kChannelEdited, tools::ChannelPayload(&body, channel_id->String()), user_text,
            AuditFailureLog::kDefault);
  return c.Answer(201, record_json);
}

// Shared by typed upload and removal. On failure the answer is already made through Refuse and its
// status is the error, so callers return it as it is and must not answer again.
std::expected<Handler::ChannelImageTarget, pkg::Status> Handler::channelImageTarget(const Call& c) {
  std::string_view channel_text = c.r.Param("channel_id");
  auto channel_id = pkg::Uuid::Parse(channel_text);
  if (!channel_id) {
    c.log.Errorf("incorrect channel_id %s", channel_text);
    return std::unexpected(
        c.Refuse(400, kIncorrectChannelIDAnswer.en, kIncorrectChannelIDAnswer.ru));
  }
  std::string_view image_type = c.r.Param("image_type");
  // This list is the only check of the type, and callers rely on it having passed.
  if (!tools::Contains(tools::ChannelImageTypes, image_type)) {
    c.log.Errorf("incorrect image_type %s", image_type);
    return std::unexpected(
        c.Refuse(400, kIncorrectImageTypeAnswer.en, kIncorrectImageTypeAnswer.ru));
  }
  return ChannelImageTarget{*channel_id, image_type};
}

// Differs from the named routes in its answer: the client gets the image's ID and data in a
// response object, not the stored record.
pkg::Status Handler::UploadChannelImage(httpserver::Request& r) {
  Call c = Begin(r, "UploadChannelImage");
  const auto [user_text, user_id] = CallerOf(r);

  auto target = channelImageTarget(c);
  if (!target) return target.error();
  // A reference into target, which therefore has to outlive every use below.
  const pkg::Uuid& channel_id = target->channel;
  const std::string_view image_type = target->image_type;
  // Any accepted type other than "logo" is handled as a banner. A new entry in
  // tools::ChannelImageTypes would take the banner limit and storage call until it gets a branch
  // here.
  const bool logo = image_type == "logo";

  auto image = readFormImage(r, c.log, user_text, logo ? config.MaxLogoSize : config.MaxBannerSize,
                             logo ? kTypedLogoIntake : kTypedBannerIntake);
  if (!image) return c.Refuse(image.error().status, image.error().text.en, image.error().text.ru);

  // Filled by whichever branch runs, so that the answer and the audit message below are built once
  // for both kinds.
  pkg::Uuid image_id;
  ::models::ImageData response_form;
  if (logo) {
    auto made = downloadStuff->CreateLogo(r.context(), channel_id, user_id, image->file_name,
                                          image->mime_type, std::move(image->data));
    if (!made) return refuseImageFailure(c, made.error(), &kChannelNotFoundAnswer);
    image_id = made->Logo.ID;
    response_form = std::move(made->Image);
  } else {
    auto made = downloadStuff->CreateBanner(r.context(), channel_id, user_id, image->file_name,
                                            image->mime_type, std::move(image->data));
    if (!made) return refuseImageFailure(c, made.error(), &kChannelNotFoundAnswer);
    image_id = made->Banner.ID;
    response_form = std::move(made->Image);
  }

  const dto::models::UploadChannelImageResponse answer{
      dto::models::NewImageData(image_id, response_form)};
  // The audit message holds the same image data as the answer, without the response object around
  // it.
  const tools::AuditBody body{{"image_data", dto::models::ToJSON(answer.ImageData)}};
  SendAudit(c, kChannelEdited, tools::ChannelPayload(&body, channel_id.String()), user_text);
  return c.Answer(201, dto::models::ToJSON(answer));
}

// Validates the target as the typed upload does, then passes the type on as text, so no logo or
// banner branch is needed. A failed removal sends no audit message.
pkg::Status Handler::DeleteChannelImage(httpserver::Request& r) {
  Call c = Begin(r, "DeleteChannelImage");
  const auto [user_text, user_id] = CallerOf(r);

  auto target = channelImageTarget(c);
  if (!target) return target.error();
  const pkg::Uuid& channel_id = target->channel;
  const std::string_view image_type = target->image_type;

  auto removed = downloadStuff->DeleteChannelImage(r.context(), channel_id, user_id, image_type);
  if (!removed) {
    // No file is read on this route, hence file_errors is off.
    return refuseImageFailure(c, removed.error(), &kChannelNotFoundAnswer, /*file_errors=*/false);
  }

  // The null body sets a removal apart from an upload under the same event name.
  SendAudit(c, kChannelEdited, tools::ChannelPayload(nullptr, channel_id.String()), user_text);
  // The 204 is written straight to the response, as there is no body to send, so the handler then
  // just returns Ok.
  r.response().NoContent(204);
  return pkg::Ok();
}

}  // namespace vexa::uploader
