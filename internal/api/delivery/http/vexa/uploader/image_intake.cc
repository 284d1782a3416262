/*
 * Takes uploaded images out of multipart forms and checks them before the domain sees them.
 * readFormImage handles a single image and goes from the declared length through parsing and file
 * size to the extension and the sniffed type, stopping at the first failure. Ad banners are read
 * once by BannerForm::Read, after which Value gives the text fields and getFileDataFromForm the
 * files. A form that failed to parse stays inside BannerForm and is refused only when a file is
 * requested. File contents are moved out, so each file can be taken once.
 */
#include "internal/api/delivery/http/vexa/uploader/image_intake.h"

#include "pkg/core/strings.h"
#include "tools/image_sets.h"

namespace vexa::uploader {
namespace {

constexpr TextPair kInvalidData{"Invalid data", "Некорректные данные"};
constexpr TextPair kMaxFileSize4MB{"max file size 4MB", "размер файл не должен превышать 4MB"};
// Room for the form values and the multipart framing of an ad-banner form.
constexpr int64_t kBannerFormAllowance = 64 * 1024;

// Refusals in these functions share status 400 and differ only in their text.
std::unexpected<Refusal> Refuse(TextPair text) { return std::unexpected(Refusal{400, text}); }

// The header's value as a signed decimal; text that does not parse counts as 0.
int64_t ParseContentLength(std::string_view text) {
  // The 0 falls under the non-positive check in readFormImage, so an unreadable length is refused
  // like a missing one.
  return pkg::ParseInt<int64_t>(text).value_or(0);
}

}  // namespace

std::expected<FormImage, Refusal> readFormImage(httpserver::Request& r,
                                                const pkg::logger::Logger& log,
                                                std::string_view user_id, int64_t limit,
                                                const ImageIntakeTexts& texts) {
  // The whole body is bounded by the limit before any byte of it is read.
  const int64_t content_length = ParseContentLength(r.header().Get("Content-Length"));
  // The declared length covers the multipart framing too, so the file itself has to be somewhat
  // smaller than the limit. With a limit of 300, a length of 300 passes and 301 is refused. A
  // limit of 0 or less refuses every request, which keeps the unsigned casts below positive.
  if (content_length <= 0 || content_length > limit) {
    log.Errorf("error: incorrect Content-Length file size");
    return Refuse(texts.size);
  }

  httpserver::FormLimits limits;
  limits.max_value_bytes = static_cast<size_t>(limit);
  limits.max_file_bytes = static_cast<size_t>(limit);
  limits.max_body_bytes = static_cast<size_t>(limit);
  auto form = httpserver::ParseMultipartForm(r, limits);
  httpserver::FormFile* file = nullptr;
  if (form) {
    // The first file in the field wins; later ones with the same name are ignored.
    for (auto& f : form->files) {
      if (f.field == "file") {
        file = &f;
        break;
      }
    }
  }
  if (file == nullptr) {
    // A parsed form without the file and a form that failed to parse get the same answer; only the
    // log tells them apart.
    const pkg::Error err = form ? pkg::Error("http: no such file") : form.error();
    log.Errorf("FormFile from request by user id: %s and err : %v", user_id, err);
    return Refuse(texts.bad_file);
  }

  if (file->size > limit || !file->complete) {
    if (texts.log_file_size) log.Errorf("error: incorrect file size");
    return Refuse(texts.size);
  }

  // Lowercasing makes PHOTO.PNG and photo.png equal for the check, while the result keeps the
  // original name. The extension is a view into this string, which therefore has to stay alive
  // until the check is done.
  const std::string lowered = pkg::ToLower(file->filename);
  const std::string_view ext = pkg::FileExtension(lowered);
  if (!tools::Contains(tools::ImageExtensions, ext)) {
    log.Errorf("get inappropriate ext in file %s", file->filename);
    return Refuse(texts.extension);
  }

  // Judges the bytes, not the name, so a text file renamed to .png passes the extension check and
  // is refused here.
  const std::string_view mime = tools::SniffMimeType(file->content);
  if (!tools::Contains(tools::ImageMimeTypes, mime)) {
    log.Errorf("get inappropriate mime type in file %s", file->filename);
    return Refuse(texts.type);
  }

  return FormImage{std::move(file->filename), std::string(mime), std::move(file->content)};
}

// Leaves room for two files of full size plus the allowance: 100 gives 65736, and a negative size
// counts as 0 and gives 65536.
int64_t BannerFormBound(int64_t max_file_size) {
  return 2 * std::max<int64_t>(max_file_size, 0) + kBannerFormAllowance;
}

BannerForm::BannerForm(pkg::Result<httpserver::Form> form, int64_t max_file_size,
                       const httpserver::Request& r)
    : form_(std::move(form)), max_file_size_(max_file_size), query_(r.QueryParams()) {}

// Does not report a parse failure itself; the result is stored either way, together with the query
// parameters that Value may need.
BannerForm BannerForm::Read(httpserver::Request& r, int64_t max_file_size) {
  httpserver::FormLimits limits;
  limits.max_value_bytes = kBannerFormAllowance;
  limits.max_file_bytes = static_cast<size_t>(std::max<int64_t>(max_file_size, 0));
  limits.max_body_bytes = static_cast<size_t>(BannerFormBound(max_file_size));
  return BannerForm(httpserver::ParseMultipartForm(r, limits), max_file_size, r);
}

// The query is consulted only when the form failed to parse. A name absent from a parsed form
// gives an empty string even if the query has it.
std::string_view BannerForm::Value(std::string_view name) const {
  if (form_) return form_->Value(name).value_or("");
  for (const auto& [k, v] : query_) {
    if (k == name) return v;
  }
  return "";
}

std::expected<models::UploadFileData, Refusal> getFileDataFromForm(BannerForm& banner_form,
                                                                   const pkg::logger::Logger& log,
                                                                   std::string_view user_id,
                                                                   std::string_view field) {
  if (!banner_form.form_) {
    log.Errorf("wrong form: %v", banner_form.form_.error());
    return Refuse(kInvalidData);
  }
  httpserver::FormFile* file = nullptr;
  for (auto& f : banner_form.form_->files) {
    if (f.field == field) {
      file = &f;
      break;
    }
  }
  if (file == nullptr) {
    log.Errorf("Empty files by user ID: %s ", user_id);
    return Refuse(kInvalidData);
  }
  if (file->size > banner_form.max_file_size_ || !file->complete) {
    log.Errorf("error: incorrect file size");
    return Refuse(kMaxFileSize4MB);
  }
  models::UploadFileData out;
  out.FileHeader.Filename = file->filename;
  out.FileHeader.Size = file->size;
  for (const auto& [k, v] : file->header) out.FileHeader.Header.emplace_back(k, v);
  // Sniffing has to come before the content is moved out below. Type and extension are only
  // recorded here, with the extension in its original case; unlike readFormImage, this function
  // refuses nothing because of them.
  out.MimeType = std::string(tools::SniffMimeType(file->content));
  out.Ext = std::string(pkg::FileExtension(file->filename));
  out.Data = std::move(file->content);
  return out;
}

}  // namespace vexa::uploader
