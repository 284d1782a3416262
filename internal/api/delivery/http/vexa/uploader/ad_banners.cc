// Ad banners: a horizontal and a vertical image for a record or a channel,
// placed by an administrator. No audit message is sent for them.
#include "internal/api/delivery/http/vexa/uploader/dto.h"
#include "internal/api/delivery/http/vexa/uploader/handler.h"
#include "internal/api/delivery/http/vexa/uploader/image_answers.h"
#include "internal/api/delivery/http/vexa/uploader/image_intake.h"
#include "pkg/core/uuid.h"

namespace vexa::uploader {

namespace {

// Answer for an object_type that IsValidType rejects; the value itself goes to the log only.
constexpr TextPair kInvalidData = {"Invalid data", "Некорректные данные"};

}  // namespace

pkg::Status Handler::UploadBanner(httpserver::Request& r) {
  Call c = Begin(r, "UploadBanner");
  const auto [user_text, admin_user_id] = CallerOf(r);

  // The form is read once, within a bound derived from the file limit.
  BannerForm form = BannerForm::Read(r, config.MaxLogoSize);
  const std::string_view form_user = form.Value("user_id");
  const std::string_view object_type = form.Value("object_type");
  const std::string_view object_text = form.Value("object_id");

  if (!IsValidType(object_type)) {
    c.log.Errorf("wrong type: %v", object_type);
    return c.Refuse(400, kInvalidData);
  }
  auto object_id = pkg::Uuid::Parse(object_text);
  if (!object_id) {
    c.log.Errorf("incorrect object_id %s", object_text);
    return c.Refuse(400, kIncorrectChannelIDAnswer);
  }
  auto user_id = pkg::Uuid::Parse(form_user);
  if (!user_id) {
    c.log.Errorf("incorrect admin_user_id %s", form_user);
    return c.Refuse(400, kIncorrectChannelIDAnswer);
  }

  const auto& intake_log = pkg::logger::Global();
  auto horizontal = getFileDataFromForm(form, intake_log, user_text, "horizontal");
  if (!horizontal) return c.Refuse(horizontal.error());
  auto vertical = getFileDataFromForm(form, intake_log, user_text, "vertical");
  if (!vertical) return c.Refuse(vertical.error());

  auto banner =
      downloadStuff->CreateAdBanner(r.context(), object_type, *object_id, admin_user_id, *user_id,
                                    std::move(*horizontal), std::move(*vertical));
  if (!banner) return refuseImageFailure(c, banner.error(), &kChannelNotFoundAnswer);
  return c.Answer(200, models::ToJSON(*banner));
}

}  // namespace vexa::uploader
