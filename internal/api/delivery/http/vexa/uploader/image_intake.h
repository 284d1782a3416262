// The two intakes of uploaded image files (the handler's private steps):
//
//  - readFormImage: the image file intake of the logo, banner and preview
//    routes. Content-Length rule first (before any byte of the body is read),
//    then the first file of field "file", its size, its extension (lower-cased
//    name, ImageExtensions), its sniffed MIME type (ImageMimeTypes).
//  - getFileDataFromForm: the ad-banner file intake, one call per file field
//    of a BannerForm read once per request.
//
// Both log each refusal with the texts of their steps on the logger given and
// return the answer to write (a Refusal: status and the method's English and
// Russian texts) instead of writing it, so that each route method answers in
// its own language with its own texts (as CreateLogo does):
//
//   auto image = readFormImage(r, c.log, user_text, config.MaxLogoSize, kLogoIntake);
//   if (!image) return c.Refuse(image.error());
//
// Memory: an image intake keeps at most `limit` bytes of the body; the
// ad-banner form keeps each file only up to MaxLogoSize and reads at most
// BannerFormBound(MaxLogoSize) bytes of the body, refusing a longer body
// (a declared Content-Length past the bound is refused before reading).
//
// The steps "open the file", "sniff" and "read it whole" of the intakes cannot
// fail here: the file part is already in memory when the form has been read,
// and a body that breaks off while being read fails the form (the bad-file
// answer of readFormImage, "Invalid data" of the ad-banner intake).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/delivery/http/vexa/uploader/call.h"
#include "internal/api/models/image_data.h"
#include "pkg/api/http/form.h"
#include "pkg/api/http/request.h"
#include "pkg/logger/logger.h"

namespace vexa::uploader {

namespace httpserver = pkg::api::httpserver;

// The texts of one route method for readFormImage.
struct ImageIntakeTexts {
  TextPair size;       // Content-Length (step 1) and file size (step 3)
  bool log_file_size;  // step 3 logs "error: incorrect file size" first
  TextPair bad_file;   // no file of field "file" / form not readable (step 2)
  TextPair extension;  // extension not accepted (step 4)
  TextPair type;       // sniffed type not accepted (step 8)
};

// What readFormImage yields.
struct FormImage {
  std::string file_name;  // as sent, case kept
  std::string mime_type;  // sniffed
  std::string data;       // the whole file
};

// The image file intake. `user_id` is the caller's ID text (logged when the
// file part is missing). Log texts: "error: incorrect Content-Length file
// size", "FormFile from request by user id: %s and err : %v", "error:
// incorrect file size", "get inappropriate ext in file %s", "get
// inappropriate mime type in file %s".
std::expected<FormImage, Refusal> readFormImage(httpserver::Request& r,
                                                const pkg::logger::Logger& log,
                                                std::string_view user_id, int64_t limit,
                                                const ImageIntakeTexts& texts);

// The body bound of an ad-banner form: two files of `max_file_size` bytes
// plus an allowance for the form values and the multipart framing.
int64_t BannerFormBound(int64_t max_file_size);

// The multipart form of an ad-banner upload, read once per request.
class BannerForm {
 public:
  // Reads the body (multipart/form-data only), keeping each file up to
  // `max_file_size` bytes and reading at most BannerFormBound of it. Never
  // fails: a failure is kept and reported by getFileDataFromForm.
  static BannerForm Read(httpserver::Request& r, int64_t max_file_size);

  // The first value of `name` in the form, else in the query string, else "".
  std::string_view Value(std::string_view name) const;

  const pkg::Result<httpserver::Form>& form() const { return form_; }
  int64_t max_file_size() const { return max_file_size_; }

 private:
  friend std::expected<models::UploadFileData, Refusal> getFileDataFromForm(
      BannerForm&, const pkg::logger::Logger&, std::string_view, std::string_view);
  BannerForm(pkg::Result<httpserver::Form> form, int64_t max_file_size,
             const httpserver::Request& r);

  pkg::Result<httpserver::Form> form_;
  int64_t max_file_size_ = 0;
  std::vector<std::pair<std::string, std::string>> query_;
};

// The ad-banner file intake for `field` ("horizontal", "vertical"). Logs on
// `log` (the framework's default logger): "wrong form: %v", "Empty files by
// user ID: %s ", "error: incorrect file size". Refusals: 400 "Invalid data" /
// "Некорректные данные" and 400 "max file size 4MB" / "размер файл не должен
// превышать 4MB". Neither the extension nor the type is tested; a sniffer
// that finds nothing gives "application/octet-stream".
// The file's bytes are moved out of `form`.
std::expected<models::UploadFileData, Refusal> getFileDataFromForm(BannerForm& form,
                                                                   const pkg::logger::Logger& log,
                                                                   std::string_view user_id,
                                                                   std::string_view field);

}  // namespace vexa::uploader
