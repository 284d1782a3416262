/*
 * Starts, continues and ends recording uploads against the bucket. The three starting calls check
 * the lower-cased extension, take a key from the shared UploadKeys and ask the S3 repository for a
 * URL or an upload id. The later steps get the key, and where needed the upload id, back from the
 * caller and pass them on, so no session is kept here. Every operation runs its repository calls
 * under its own tracing span, and all but GeneratePresignedURL and RemoveFile log their failures
 * through LogFailure.
 */
#include "internal/api/domain/uploader/interactor.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <random>
#include <thread>

#include "pkg/core/format.h"
#include "pkg/core/strings.h"

namespace domain::uploader {
namespace {

// Built once; only read afterwards.
constexpr std::array<std::string_view, 7> kAccepted = {".mp3", ".wav",  ".m4a", ".mp4",
                                                       ".mov", ".webm", ".mkv"};

// Returns 0 to n - 1, so n must be at least 1; RandomBelow(50) gives 0 to 49. Each thread has its
// own generator, so no lock is needed.
int64_t RandomBelow(int64_t n) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  return std::uniform_int_distribution<int64_t>(0, n - 1)(rng);
}

}  // namespace

std::string Extension(std::string_view file_name) {
  return pkg::ToLower(pkg::FileExtension(file_name));
}

// The comparison is exact: ".MP4" is refused unless it went through Extension first, and so is an
// empty extension.
bool Accepted(std::string_view extension) {
  return std::find(kAccepted.begin(), kAccepted.end(), extension) != kAccepted.end();
}

Interactor::Interactor(pkg::logger::Logger logger,
                       std::shared_ptr<repositories::S3Repository> s3_repo,
                       std::shared_ptr<UploadKeys> keys)
    : logger_(std::move(logger)),
      s3Repo_(std::move(s3_repo)),
      tracer_(pkg::tracing::GetTracer("newTracer")),
      keys_(std::move(keys)) {}

// Hands the same error back so that a caller can log and fail in one return statement.
pkg::Error Interactor::LogFailure(std::string_view operation, const pkg::Error& error) const {
  logger_.Named(std::string("domain ").append(operation)).Errorf("%s", error.Text());
  return error;
}

pkg::Result<PresignedUpload> Interactor::GeneratePresignedURL(const pkg::Context& ctx,
                                                              std::string_view file_name) {
  auto [sctx, span] = tracer_.Start(ctx, "domain.GeneratePresignedURL");
  std::string ext = Extension(file_name);
  if (!Accepted(ext)) return pkg::Fail(pkg::Sprintf("bad extention '%s'", ext));
  auto key = keys_->Next(sctx, ext);
  if (!key) return pkg::Fail(key.error());
  auto url = s3Repo_->GeneratePresignedURL(sctx, *key);
  if (!url) return pkg::Fail(url.error());
  return PresignedUpload{std::move(*url), std::move(*key)};
}

pkg::Result<std::string> Interactor::GenerateNonMultipartPresignedURL(
    const pkg::Context& ctx, std::string_view file_name, std::string_view content_type) {
  constexpr std::string_view op = "GenerateNonMultipartPresignedURL";
  auto [sctx, span] = tracer_.Start(ctx, "domain.GenerateNonMultipartPresignedURL");
  std::string ext = Extension(file_name);
  // The check comes before Next, so a refused file uses up no key. For "notes.txt" the text is
  // "bad extension '.txt'".
  if (!Accepted(ext))
    return pkg::Fail(LogFailure(op, pkg::Errorf("%s '%s'", kBadExtensionText, ext)));
  auto key = keys_->Next(sctx, ext);
  if (!key) return pkg::Fail(LogFailure(op, key.error()));
  auto url = s3Repo_->GenerateNonMultipartPresignedURL(sctx, *key, content_type);
  if (!url) return pkg::Fail(LogFailure(op, url.error()));
  return url;
}

pkg::Result<MultipartUpload> Interactor::CreateMultipartUpload(
    const pkg::Context& ctx, std::string_view file_name, std::string_view content_type,
    const std::map<std::string, std::string>& metadata) {
  constexpr std::string_view op = "CreateMultipartUpload";
  auto [sctx, span] = tracer_.Start(ctx, "domain.CreateMultipartUpload");
  std::string ext = Extension(file_name);
  if (!Accepted(ext))
    return pkg::Fail(LogFailure(op, pkg::Errorf("%s '%s'", kBadExtensionText, ext)));
  // Each round starts the upload first and lists afterwards. The other way round, two processes
  // could both see an empty list and then both start under one key.
  for (int attempt = 0; attempt < kMaxKeyAttempts; ++attempt) {
    auto key = keys_->Next(sctx, ext);
    if (!key) return pkg::Fail(LogFailure(op, key.error()));
    auto id = s3Repo_->CreateMultipartUpload(sctx, *key, content_type, metadata);
    if (!id) return pkg::Fail(LogFailure(op, id.error()));
    // Keys of the unique form return here and save the listing request.
    if (!keys_->MayCollide()) return MultipartUpload{std::move(*id), std::move(*key)};
    // Another process may have handed out the same key and started its own
    // upload there. Every process that sees another upload under its key
    // gives the key up, so at most one keeps it.
    auto uploads = s3Repo_->ListMultipartUploads(sctx, *key);
    // An empty list also counts as being alone, since all_of is true for no elements; only a
    // different upload id makes the key contended.
    if (uploads && std::all_of(uploads->begin(), uploads->end(),
                               [&](const std::string& other) { return other == *id; })) {
      return MultipartUpload{std::move(*id), std::move(*key)};
    }
    (void)s3Repo_->AbortMultipartUpload(sctx, *key, *id);
    // Tested after the abort, so the upload just started is given up on a failed listing as well
    // as on a collision. The abort's own result is ignored.
    if (!uploads) return pkg::Fail(LogFailure(op, uploads.error()));
    // The next key must lie past what the other process took; two processes
    // in step would meet again on the next one.
    keys_->Contended();
    // A random pause of 0 to 49 ms moves competing processes out of step before the next try. It
    // blocks the calling thread.
    std::this_thread::sleep_for(std::chrono::milliseconds(RandomBelow(50)));
  }
  // Reached only when every round met another upload; other failures return from inside the loop.
  return pkg::Fail(LogFailure(
      op, pkg::Errorf("no upload key of its own after %d attempts: other processes hand out "
                      "the same keys",
                      kMaxKeyAttempts)));
}

pkg::Result<std::vector<models::Part>> Interactor::GetUploadedParts(const pkg::Context& ctx,
                                                                    std::string_view key,
                                                                    std::string_view upload_id) {
  auto [sctx, span] = tracer_.Start(ctx, "domain.GetUploadedParts");
  auto parts = s3Repo_->GetUploadedParts(sctx, key, upload_id);
  if (!parts) return pkg::Fail(LogFailure("GetUploadedParts", parts.error()));
  return parts;
}

pkg::Result<PresignedPart> Interactor::PrepareUploadPart(const pkg::Context& ctx,
                                                         std::string_view key,
                                                         std::string_view upload_id,
                                                         int64_t part_number) {
  auto [sctx, span] = tracer_.Start(ctx, "domain.PrepareUploadPart");
  auto part = s3Repo_->PrepareUploadPart(sctx, key, upload_id, part_number);
  if (!part) return pkg::Fail(LogFailure("PrepareUploadPart", part.error()));
  return PresignedPart{std::move(part->url), part->expiry};
}

pkg::Result<CompletedUpload> Interactor::CompleteMultipartUpload(
    const pkg::Context& ctx, std::string_view key, std::string_view upload_id,
    const std::vector<models::CompletedPart>& parts) {
  auto [sctx, span] = tracer_.Start(ctx, "domain.CompleteMultipartUpload");
  auto location = s3Repo_->CompleteMultipartUpload(sctx, key, upload_id, parts);
  if (!location) return pkg::Fail(LogFailure("CompleteMultipartUpload", location.error()));
  // The name is what follows the last slash: "uploaded-1700000000/video.mp4" gives "video.mp4".
  // Without a slash, npos + 1 wraps to 0 and the whole key is the name.
  return CompletedUpload{std::string(key), std::string(key.substr(key.rfind('/') + 1))};
}

pkg::Status Interactor::AbortMultipartUpload(const pkg::Context& ctx, std::string_view key,
                                             std::string_view upload_id) {
  auto [sctx, span] = tracer_.Start(ctx, "domain.AbortMultipartUpload");
  auto st = s3Repo_->AbortMultipartUpload(sctx, key, upload_id);
  if (!st) return pkg::Fail(LogFailure("AbortMultipartUpload", st.error()));
  return st;
}

pkg::Status Interactor::RemoveFile(const pkg::Context& ctx, std::string_view key) {
  auto [sctx, span] = tracer_.Start(ctx, "domain.RemoveFile");
  return s3Repo_->RemoveFile(sctx, key);
}

// The key source is built first from copies of the logger and repository; only then are the
// originals moved into the service. Moving them earlier would leave the key source with emptied
// arguments. Both share one repository.
std::shared_ptr<Interactor> NewInteractor(pkg::logger::Logger logger,
                                          std::shared_ptr<repositories::S3Repository> s3_repo,
                                          KeyForm form, WallClock clock) {
  auto keys = NewUploadKeys(form, s3_repo, logger, std::move(clock));
  return std::make_shared<Interactor>(std::move(logger), std::move(s3_repo), std::move(keys));
}

}  // namespace domain::uploader
