/*
 * Implements the storage repository for one bucket by turning each operation into calls on one of
 * two S3 clients. Every operation opens a tracing span, calls the client, and passes on the error
 * found inside the client's own error type, mostly unchanged. Listings are walked page by page,
 * and a truncated page has to bring a new marker or token before the next request is made. The
 * object keeps no state between calls beyond what the constructor stored, and its operations are
 * const. Callers reach the class through the factory at the end, since the class itself is local
 * to this file.
 */
#include "internal/api/repositories/s3/repository.h"

#include <sstream>

#include <boost/url/parse.hpp>

#include "pkg/tracing/tracing.h"

namespace repositories::s3 {
namespace {

// Fields are filled by position, so the order here must follow the declaration of models::Part;
// two swapped checksums would still compile. The strings are moved out, which leaves `p` fit only
// for destruction.
models::Part ToModel(PartInfo&& p) {
  return models::Part{std::move(p.checksum_crc32),
                      std::move(p.checksum_crc32c),
                      std::move(p.checksum_sha1),
                      std::move(p.checksum_sha256),
                      std::move(p.etag),
                      p.last_modified,
                      p.part_number,
                      p.size};
}

// Copies instead of moving, because the caller's parts are const. This too is filled by position
// and depends on the field order of CompletePart.
CompletePart FromModel(const models::CompletedPart& p) {
  return CompletePart{p.ChecksumCRC32,  p.ChecksumCRC32C, p.ChecksumSHA1,
                      p.ChecksumSHA256, p.ETag,           p.PartNumber};
}

class s3Repository final : public S3Repository {
 public:
  // The clients are held through shared pointers to const, so they may serve other owners at the
  // same time and stay alive as long as this repository does.
  s3Repository(configs::Config config, std::shared_ptr<const Client> s3_client,
               std::shared_ptr<const Client> s3_client_v2, std::string bucket_name,
               pkg::logger::Logger logger)
      : config_(std::move(config)),
        s3Client_(std::move(s3_client)),
        s3ClientV2_(std::move(s3_client_v2)),
        bucketName_(std::move(bucket_name)),
        logger_(std::move(logger)),
        tracer_(pkg::tracing::GetTracer("newTracer")) {}

  pkg::Result<boost::urls::url> GeneratePresignedURL(const pkg::Context& ctx,
                                                     std::string_view key) const override {
    auto [sctx, span] = tracer_.Start(ctx, "repository.GeneratePresignedURL");
    // The call takes no context, so neither `ctx` nor the span's context is handed on.
    std::string text = s3Client_->PresignPutObject(bucketName_, key, kPresignExpiry);
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return pkg::Fail("presigned URL does not parse: " + parsed.error().message());
    // The parse result is only a view into `text`, which dies on return; building a url makes the
    // copy that the caller owns.
    return boost::urls::url(*parsed);
  }

  pkg::Result<std::string> GenerateNonMultipartPresignedURL(
      const pkg::Context& ctx, std::string_view key, std::string_view content_type) const override {
    auto [sctx, span] = tracer_.Start(ctx, "repository.GenerateNonMultipartPresignedURL");
    // The text is returned as the client built it, without the parse that GeneratePresignedURL
    // makes. The content type goes into the presigning, so it has to be the one used for the
    // upload.
    return s3ClientV2_->PresignPutObject(bucketName_, key, kPresignExpiry, content_type);
  }

  pkg::Result<std::string> CreateMultipartUpload(
      const pkg::Context& ctx, std::string_view key, std::string_view content_type,
      const std::map<std::string, std::string>& metadata) const override {
    auto [sctx, span] = tracer_.Start(ctx, "repository.CreateMultipartUpload");
    auto id = s3ClientV2_->CreateMultipartUpload(sctx, bucketName_, key, content_type, metadata);
    // The client's error also carries an HTTP status. Only the inner error is passed on, so
    // callers of the repository don't see the status.
    if (!id) return pkg::Fail(id.error().error);
    return std::move(*id);
  }

  pkg::Result<std::vector<models::Part>> GetUploadedParts(
      const pkg::Context& ctx, std::string_view key, std::string_view upload_id) const override {
    auto [sctx, span] = tracer_.Start(ctx, "repository.GetUploadedParts");
    std::vector<models::Part> parts;
    // Part numbers begin at 1, so marker 0 asks for the list from its start.
    int64_t marker = 0;
    while (true) {
      auto page = s3ClientV2_->ListParts(sctx, bucketName_, key, upload_id, marker);
      if (!page) return pkg::Fail(page.error().error);
      // Moves each part out of the page, which is dropped before the next request.
      for (PartInfo& p : page->parts) parts.push_back(ToModel(std::move(p)));
      if (!page->is_truncated) return parts;
      // A truncated page must move the marker on, or the listing would never end.
      if (!page->next_part_number_marker || *page->next_part_number_marker <= marker) {
        return pkg::Fail(
            "ListParts: malformed reply of the store: truncated page without a later "
            "next part number marker");
      }
      // For example, a first truncated page that ends at part 1000 sets the marker to 1000; the
      // next truncated page must then name 1001 or higher, or the check above ends the walk.
      marker = *page->next_part_number_marker;
    }
  }

  pkg::Result<PresignedPart> PrepareUploadPart(const pkg::Context& ctx, std::string_view key,
                                               std::string_view upload_id,
                                               int64_t part_number) const override {
    auto [sctx, span] = tracer_.Start(ctx, "repository.PrepareUploadPart");
    // Hands out the lifetime together with the URL, both from the same constant, so the two can't
    // disagree. Nothing here checks that the upload exists or that the part number is in range.
    return PresignedPart{
        s3ClientV2_->PresignUploadPart(bucketName_, key, upload_id, part_number, kPresignExpiry),
        kPresignExpiry};
  }

  pkg::Result<std::string> CompleteMultipartUpload(
      const pkg::Context& ctx, std::string_view key, std::string_view upload_id,
      const std::vector<models::CompletedPart>& parts) const override {
    auto [sctx, span] = tracer_.Start(ctx, "repository.CompleteMultipartUpload");
    std::vector<CompletePart> list;
    list.reserve(parts.size());
    // Keeps the caller's order. S3 expects the parts in ascending order of number, and nothing is
    // sorted here, so that is up to the caller.
    for (const auto& p : parts) list.push_back(FromModel(p));
    auto done = s3ClientV2_->CompleteMultipartUpload(sctx, bucketName_, key, upload_id, list);
    if (!done) return pkg::Fail(done.error().error);
    // Of the completion's result only the location is kept.
    return std::move(done->location);
  }

  pkg::Status AbortMultipartUpload(const pkg::Context& ctx, std::string_view key,
                                   std::string_view upload_id) const override {
    auto [sctx, span] = tracer_.Start(ctx, "repository.AbortMultipartUpload");
    auto st = s3ClientV2_->AbortMultipartUpload(sctx, bucketName_, key, upload_id);
    if (!st) return pkg::Fail(st.error().error);
    return pkg::Ok();
  }

  pkg::Result<std::vector<std::string>> ListMultipartUploads(const pkg::Context& ctx,
                                                             std::string_view key) const override {
    auto [sctx, span] = tracer_.Start(ctx, "repository.ListMultipartUploads");
    std::vector<std::string> ids;
    // Two markers are needed because one key can have several open uploads: the key alone would
    // not say where among them a page ended. Both empty means the first page.
    std::string key_marker, id_marker;
    while (true) {
      auto page = s3ClientV2_->ListMultipartUploads(sctx, bucketName_, key, key_marker, id_marker);
      if (!page) return pkg::Fail(page.error().error);
      // The listing is by prefix; only the key itself counts.
      for (const UploadInfo& u : page->uploads) {
        // Asking for "a/b" also lists uploads of "a/bc"; without this test their ids would be
        // returned as if they belonged to "a/b".
        if (u.key == key) ids.push_back(u.upload_id);
      }
      if (!page->is_truncated) return ids;
      // Only when both markers stand still has the listing stopped. The same key with another
      // upload id is progress within that key's uploads.
      if (page->next_key_marker == key_marker && page->next_upload_id_marker == id_marker) {
        return pkg::Fail(
            "ListMultipartUploads: malformed reply of the store: truncated page without new "
            "markers");
      }
      key_marker = std::move(page->next_key_marker);
      id_marker = std::move(page->next_upload_id_marker);
    }
  }

  pkg::Result<std::vector<std::string>> ListObjectKeys(
      const pkg::Context& ctx, std::string_view prefix,
      std::string_view start_after) const override {
    auto [sctx, span] = tracer_.Start(ctx, "repository.ListObjectKeys");
    std::vector<std::string> keys;
    std::string token;
    while (true) {
      // `start_after` goes along with each request; only the token changes from page to page.
      auto page = s3Client_->ListObjectsV2(sctx, bucketName_, prefix, token, 0, start_after);
      if (!page) return pkg::Fail(page.error().error);
      for (ObjectInfo& o : page->objects) keys.push_back(std::move(o.key));
      if (!page->is_truncated) return keys;
      // An empty token would ask for the first page again and a repeated one for the same page, so
      // either would loop and grow `keys` without end.
      if (page->next_continuation_token.empty() || page->next_continuation_token == token) {
        return pkg::Fail(
            "ListObjectsV2: malformed reply of the store: truncated page without a new "
            "continuation token");
      }
      token = std::move(page->next_continuation_token);
    }
  }

  pkg::Result<std::vector<std::string>> ListMultipartUploadKeys(
      const pkg::Context& ctx, std::string_view prefix,
      std::string_view key_marker) const override {
    auto [sctx, span] = tracer_.Start(ctx, "repository.ListMultipartUploadKeys");
    std::vector<std::string> keys;
    // The caller's key marker sets where the first page begins; no upload id goes with it.
    std::string next_key(key_marker), next_id;
    while (true) {
      auto page = s3ClientV2_->ListMultipartUploads(sctx, bucketName_, prefix, next_key, next_id);
      if (!page) return pkg::Fail(page.error().error);
      // A key with several open uploads is added once for each of them, since duplicates are not
      // removed.
      for (UploadInfo& u : page->uploads) keys.push_back(std::move(u.key));
      if (!page->is_truncated) return keys;
      // An empty next key is refused as well, because it would start the listing again from the
      // beginning.
      if (page->next_key_marker.empty() ||
          (page->next_key_marker == next_key && page->next_upload_id_marker == next_id)) {
        return pkg::Fail(
            "ListMultipartUploads: malformed reply of the store: truncated page without new "
            "markers");
      }
      next_key = std::move(page->next_key_marker);
      next_id = std::move(page->next_upload_id_marker);
    }
  }

  pkg::Result<bool> ObjectExists(const pkg::Context& ctx, std::string_view key) const override {
    auto [sctx, span] = tracer_.Start(ctx, "repository.ObjectExists");
    auto info = s3Client_->StatObject(sctx, bucketName_, key);
    if (info) return true;
    // Only a 404 counts as absence. Other failures, such as a 403 or a lost connection, stay
    // errors, so that "could not tell" is never reported as "does not exist".
    if (info.error().status == 404) return false;
    return pkg::Fail(info.error().error);
  }

  pkg::Status UploadFile(const pkg::Context& ctx, std::istream& data, std::string_view key,
                         int64_t size) const override {
    auto [sctx, span] = tracer_.Start(ctx, "repository.UploadFile");
    logger_.Infof("Try to upload file %s in S3", key);
    // The stream is passed on at its current position, and `size` is the caller's word for the
    // length.
    auto info = s3Client_->PutObject(sctx, bucketName_, key, data, size);
    if (!info) return pkg::Fail(info.error().error);
    logger_.Infof("File %s uploaded in S3. Info: %v", key, info->String());
    return pkg::Ok();
  }

  pkg::Status RemoveFile(const pkg::Context& ctx, std::string_view key) const override {
    auto [sctx, span] = tracer_.Start(ctx, "repository.RemoveFile");
    auto st = s3Client_->DeleteObject(sctx, bucketName_, key);
    if (!st) return pkg::Fail(st.error().error);
    return pkg::Ok();
  }

  pkg::Status RemoveFiles(const pkg::Context& ctx, std::string_view prefix) const override {
    auto [sctx, span] = tracer_.Start(ctx, "repository.RemoveFiles");
    // Every key begins with the empty text: refuse to empty the whole bucket.
    if (prefix.empty()) return pkg::Fail("RemoveFiles: empty key prefix");
    // Page by page: each listed object is deleted before the next page is asked for.
    std::string token;
    while (true) {
      auto page = s3Client_->ListObjectsV2(sctx, bucketName_, prefix, token);
      if (!page) return pkg::Fail(page.error().error);
      for (const ObjectInfo& o : page->objects) {
        // The first failed delete ends the call. Objects deleted before it stay deleted, and a
        // repeated call lists only what is left.
        auto st = s3Client_->DeleteObject(sctx, bucketName_, o.key);
        if (!st) return pkg::Fail(st.error().error);
      }
      // A prefix that matches nothing ends here on the first page, so having nothing to remove is
      // a success.
      if (!page->is_truncated) return pkg::Ok();
      if (page->next_continuation_token.empty() || page->next_continuation_token == token) {
        return pkg::Fail(
            "ListObjectsV2: malformed reply of the store: truncated page without a new "
            "continuation token");
      }
      token = std::move(page->next_continuation_token);
    }
  }

  pkg::Result<std::unique_ptr<std::istream>> GetObject(const pkg::Context& ctx,
                                                       std::string_view key) const override {
    auto [sctx, span] = tracer_.Start(ctx, "repository.GetObject");
    logger_.Infof("Get file from S3 by filepath: %s", key);
    // Runs on a context of its own that never ends.
    auto data = s3Client_->GetObject(pkg::Context::Background(), bucketName_, key);
    if (!data)
      return pkg::Fail(
          pkg::Error::WithCause(data.error().error.Text() + ": not found", ErrNotFound()));
    // The body is already a complete string in memory. It is moved into the stream, so reading it
    // later needs neither the client nor a connection, but a large object takes its full size in
    // memory.
    return std::make_unique<std::istringstream>(std::move(*data));
  }

  // Adds up the object sizes under the prefix. The return type has no room for an error, so a page
  // that fails ends the sum: the caller gets the total of the pages before it, or 0 if the first
  // one failed.
  int64_t GetRecordSize(const pkg::Context& ctx, std::string_view prefix) const override {
    auto [sctx, span] = tracer_.Start(ctx, "repository.GetRecordSize");
    int64_t total = 0;
    std::string token;
    while (true) {
      auto page = s3Client_->ListObjectsV2(pkg::Context::Background(), bucketName_, prefix, token);
      if (!page) return total;
      for (const ObjectInfo& o : page->objects) {
        // Keys that end in a slash stand for folders and are left out. With "p/a" of 10 bytes,
        // "p/b" of 5 and "p/sub/", the total is 15 whatever size the last one has.
        if (!o.key.ends_with('/')) total += o.size;
      }
      // A missing or repeated token ends the walk with the sum so far, where ListObjectKeys would
      // report a malformed reply.
      if (!page->is_truncated || page->next_continuation_token.empty() ||
          page->next_continuation_token == token) {
        return total;
      }
      token = std::move(page->next_continuation_token);
    }
  }

 private:
  configs::Config config_;  // kept for the record; no operation reads it
  std::shared_ptr<const Client> s3Client_;
  std::shared_ptr<const Client> s3ClientV2_;
  std::string bucketName_;
  pkg::logger::Logger logger_;
  pkg::tracing::Tracer tracer_;
};

}  // namespace

// The configuration is copied into the repository, so the caller's object need not outlive this
// call; the other arguments are moved along.
std::shared_ptr<S3Repository> NewS3Repository(const configs::Config& config,
                                              std::shared_ptr<const Client> s3_client,
                                              std::shared_ptr<const Client> s3_client_v2,
                                              std::string bucket_name, pkg::logger::Logger logger) {
  return std::make_shared<s3Repository>(config, std::move(s3_client), std::move(s3_client_v2),
                                        std::move(bucket_name), std::move(logger));
}

}  // namespace repositories::s3
