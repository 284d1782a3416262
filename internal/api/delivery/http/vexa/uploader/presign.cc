// Presigned single-request uploads.
#include "internal/api/delivery/http/vexa/uploader/dto.h"
#include "internal/api/delivery/http/vexa/uploader/handler.h"
#include "pkg/api/http/bind.h"
#include "pkg/api/http/form.h"
#include "pkg/core/format.h"
#include "pkg/core/strings.h"

namespace vexa::uploader {

namespace {}  // namespace

// Hands out presigned URLs for uploads that go up in one request, so the file bytes don't pass
// through these handlers. Each handler reads what the client says about the file, asks
// uploaderInteractor for a URL and turns a failure into a refusal in English and Russian. The
// first reads a form value and answers with the URL and its object key; the second binds a JSON
// body and answers with the URL and the method PUT.
pkg::Status Handler::GeneratePresignedURL(httpserver::Request& r) {
  Call c = Begin(r, "GeneratePresignedURL");
  const std::string filename = httpserver::FormValue(r, "filename");
  if (filename.empty()) {
    c.log.Errorf("get FormValue error: filename empty");
    return c.Refuse(400, "file name not found", "имя файла не найдено");
  }
  // Only the extension of the client's name is passed on: "Talk.MOV" becomes "video.MOV", letter
  // case kept.
  const std::string name = pkg::Sprintf("video%s", pkg::FileExtension(filename));
  auto presigned = uploaderInteractor->GeneratePresignedURL(r.context(), name);
  if (!presigned) {
    c.log.Errorf("GeneratePresignedURL error: %s", presigned.error());
    return c.Refuse(500, "upload url generation error", "ошибка генерации url для загрузки");
  }
  return c.OK(
      GeneratePresignedURLResponse{std::string(presigned->url.buffer()), presigned->key}.ToJSON());
}

pkg::Status Handler::GenerateNonMultipartPresignedURL(httpserver::Request& r) {
  Call c = Begin(r, "GenerateNonMultipartPresignedURL");
  GenerateNonMultipartPresignedURLRequest req;
  if (auto refused =
          c.RefuseUnboundJSON(req, "error body from request err: %v", "error binding request body",
                              "ошибка при обработке тела запроса")) {
    return *refused;
  }
  auto url =
      uploaderInteractor->GenerateNonMultipartPresignedURL(r.context(), req.Filename, req.Type);
  if (!url) {
    c.log.Errorf("GenerateNonMultipartPresignedURL error: %v", url.error());
    // The error text alone separates a client mistake from a server failure: "bad extension
    // '.txt'" gives 400, "store down" gives 500.
    if (url.error().Contains(domain::kBadExtensionText)) {
      return c.Refuse(400, "incorrect file extension", "некорректное расширение файла");
    }
    return c.Refuse(500, "error getting presigned url", "ошибка при создании presigned url");
  }
  return c.OK(GenerateNonMultipartPresignedURLResponse{*url, "PUT"}.ToJSON());
}

}  // namespace vexa::uploader
