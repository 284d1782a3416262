// The operations of the Client: each builds a Request, runs it through the
// transport (transport.cc) and reads the reply (replies.cc). Presigning is
// computed locally and sends nothing.
#include "internal/api/repositories/s3/client.h"

#include <pugixml.hpp>

#include "internal/api/repositories/s3/replies.h"
#include "internal/api/repositories/s3/transport.h"
#include "pkg/core/format.h"
#include "pkg/core/strings.h"

namespace repositories::s3 {
namespace {

// Guards the operations on objects before anything is sent; its errors have an empty code and
// status 0, as no reply exists. The key check matters because TargetFor turns an empty key into
// the bucket's own path, so a DELETE meant for an object would name the bucket instead.
S3Status RequireKey(std::string_view op, std::string_view bucket, std::string_view key) {
  if (bucket.empty())
    return std::unexpected(MakeError("", 0, std::string(op) + ": empty bucket name"));
  if (key.empty()) return std::unexpected(MakeError("", 0, std::string(op) + ": empty object key"));
  return {};
}

// "<base><path>?<signed query>" for `in`, whose host and path are views of
// `target` (so `target` is taken by reference: moving it would leave them
// dangling).
std::string PresignedUrl(const Signer& signer, const Client::Target& target, const SignInput& in,
                         std::chrono::seconds expires, Signer::Clock::time_point now) {
  std::string url = target.base;
  // The 512 bytes are headroom for the signed query, to spare reallocations; a longer query still
  // fits because the string grows.
  url.reserve(url.size() + target.path.size() + 512);
  url.append(target.path).push_back('?');
  signer.AppendPresignQuery(url, in, expires.count(), now);
  return url;
}

}  // namespace

std::string PutObjectResult::String() const {
  return pkg::Sprintf("{Bucket:%s Key:%s ETag:%s Size:%d VersionID:%s}", bucket, key, etag, size,
                      version_id);
}

// Tells by success or error alone whether the bucket can be reached. A reply to HEAD has no body
// and so no error document, which is why the request itself names the code for a missing bucket.
S3Status Client::HeadBucket(const pkg::Context& ctx, std::string_view bucket) const {
  Request r{.op = "HeadBucket", .method = "HEAD", .bucket = bucket};
  r.not_found_code = "NoSuchBucket";
  auto res = Execute(ctx, r);
  if (!res) return std::unexpected(res.error());
  return {};
}

S3Result<std::string> Client::GetBucketLocation(const pkg::Context& ctx,
                                                std::string_view bucket) const {
  Request r{.op = "GetBucketLocation", .method = "GET", .bucket = bucket};
  // A query name with an empty value selects the location subresource; without it the same GET
  // would list the bucket.
  r.query.emplace_back("location", "");
  r.not_found_code = "NoSuchBucket";
  auto res = Execute(ctx, r);
  if (!res) return std::unexpected(res.error());
  pugi::xml_document doc;
  auto root = ParseRoot(doc, res->body, r.op, res->status, "LocationConstraint");
  if (!root) return std::unexpected(root.error());
  // The text of the root element itself. It may be empty on success: S3 reports its us-east-1
  // region that way, so callers must not take an empty string for a failure.
  return std::string(root->child_value());
}

// Sends the object from a stream whose length the caller must know beforehand. In the result only
// the ETag and version come from the reply; bucket, key and size repeat the arguments.
S3Result<PutObjectResult> Client::PutObject(const pkg::Context& ctx, std::string_view bucket,
                                            std::string_view key, std::istream& body, int64_t size,
                                            std::string_view content_type) const {
  if (auto ok = RequireKey("PutObject", bucket, key); !ok) return std::unexpected(ok.error());
  if (size < 0) return std::unexpected(MakeError("", 0, "PutObject: negative object size"));
  // The value goes into a header line as it is, and a line break would end that line early.
  if (!SafeHeaderValue(content_type)) {
    return std::unexpected(MakeError("", 0, "PutObject: content type holds a line break"));
  }
  Request r{.op = "PutObject", .method = "PUT", .bucket = bucket, .key = key};
  r.headers.emplace_back("content-type",
                         content_type.empty() ? "application/octet-stream" : content_type);
  // The request keeps only a pointer to the stream, which therefore has to live until Execute
  // returns.
  r.stream = &body;
  r.stream_size = size;
  auto res = Execute(ctx, r);
  if (!res) return std::unexpected(res.error());
  // The ETag header is a quoted string; the quotes are removed here, as in StatObject and the
  // object listing.
  PutObjectResult out{std::string(bucket), std::string(key), TrimQuotes(res->Header("etag")), size,
                      std::string(res->Header("x-amz-version-id"))};
  return out;
}

// Nothing is read from the reply: success means that Execute reported no error.
S3Status Client::DeleteObject(const pkg::Context& ctx, std::string_view bucket,
                              std::string_view key) const {
  if (auto ok = RequireKey("DeleteObject", bucket, key); !ok) return ok;
  Request r{.op = "DeleteObject", .method = "DELETE", .bucket = bucket, .key = key};
  auto res = Execute(ctx, r);
  if (!res) return std::unexpected(res.error());
  return {};
}

// Reads an object's properties from the headers of a HEAD reply, without fetching its content.
S3Result<ObjectInfo> Client::StatObject(const pkg::Context& ctx, std::string_view bucket,
                                        std::string_view key) const {
  if (auto ok = RequireKey("StatObject", bucket, key); !ok) return std::unexpected(ok.error());
  Request r{.op = "StatObject", .method = "HEAD", .bucket = bucket, .key = key};
  r.not_found_code = "NoSuchKey";
  auto res = Execute(ctx, r);
  if (!res) return std::unexpected(res.error());
  ObjectInfo info;
  info.key = key;
  // A length that is missing or cannot be parsed gives size 0 and does not fail the call, whereas
  // a bad size in a listing does.
  info.size = ParseInt(res->Header("content-length")).value_or(0);
  info.etag = TrimQuotes(res->Header("etag"));
  info.last_modified = ParseHttpDate(res->Header("last-modified"));
  info.content_type = res->Header("content-type");
  for (const auto& [k, v] : res->headers) {
    // Skips the 11 characters of the prefix, so "x-amz-meta-owner" is stored as "owner". The
    // comparison is case-sensitive and relies on header names in lower case.
    if (k.starts_with("x-amz-meta-")) info.metadata[k.substr(11)] = v;
  }
  return info;
}

S3Result<std::string> Client::GetObject(const pkg::Context& ctx, std::string_view bucket,
                                        std::string_view key) const {
  if (auto ok = RequireKey("GetObject", bucket, key); !ok) return std::unexpected(ok.error());
  Request r{.op = "GetObject", .method = "GET", .bucket = bucket, .key = key};
  r.not_found_code = "NoSuchKey";
  auto res = Execute(ctx, r);
  if (!res) return std::unexpected(res.error());
  // Moves the body out of the reply to avoid a second copy; the whole object is held in memory, so
  // this suits small objects.
  return std::move(res->body);
}

// Fetches one page of the listing. To go on, the caller passes next_continuation_token back while
// is_truncated is set, as ListAllObjects does.
S3Result<ListObjectsPage> Client::ListObjectsV2(const pkg::Context& ctx, std::string_view bucket,
                                                std::string_view prefix,
                                                std::string_view continuation_token, int max_keys,
                                                std::string_view start_after) const {
  Request r{.op = "ListObjectsV2", .method = "GET", .bucket = bucket};
  r.not_found_code = "NoSuchBucket";
  r.query.emplace_back("list-type", "2");
  // XML 1.0 cannot represent some characters that a key may contain, so the store is asked to
  // percent-encode the keys.
  r.query.emplace_back("encoding-type", "url");
  r.query.emplace_back("prefix", std::string(prefix));
  if (!continuation_token.empty()) {
    r.query.emplace_back("continuation-token", std::string(continuation_token));
  }
  // Zero or a negative count leaves the page size to the store.
  if (max_keys > 0) r.query.emplace_back("max-keys", std::to_string(max_keys));
  if (!start_after.empty()) r.query.emplace_back("start-after", std::string(start_after));
  auto res = Execute(ctx, r);
  if (!res) return std::unexpected(res.error());
  // The nodes used below are handles into this document, so it must outlive them; values are
  // copied into the page before it goes.
  pugi::xml_document doc;
  auto root = ParseRoot(doc, res->body, r.op, res->status, "ListBucketResult");
  if (!root) return std::unexpected(root.error());
  // Decoding depends on what the reply declares, not on what was asked for. If a store ignores the
  // parameter, its keys are plain, and decoding a key that is literally "a%20b" would wrongly give
  // "a b".
  const bool url_encoded = std::string_view(root->child_value("EncodingType")) == "url";
  ListObjectsPage page;
  for (pugi::xml_node c : root->children("Contents")) {
    ObjectInfo o;
    o.key = url_encoded ? UriDecode(c.child_value("Key")) : c.child_value("Key");
    auto size = ParseInt(c.child_value("Size"));
    // One unreadable size fails the whole page, so the caller never gets a listing with a silently
    // wrong entry.
    if (!size) return std::unexpected(Malformed(r.op, res->status, "bad <Size>"));
    o.size = *size;
    o.etag = TrimQuotes(c.child_value("ETag"));
    o.last_modified = ParseIsoTime(c.child_value("LastModified"));
    page.objects.push_back(std::move(o));
  }
  // Any other text, or no such element, counts as the last page.
  page.is_truncated = std::string_view(root->child_value("IsTruncated")) == "true";
  page.next_continuation_token = root->child_value("NextContinuationToken");
  return page;
}

// Follows the continuation tokens through ListObjectsV2 and joins the pages in the order received.
// An error on a later page discards what was gathered, so a result is either complete or an error.
S3Result<std::vector<ObjectInfo>> Client::ListAllObjects(const pkg::Context& ctx,
                                                         std::string_view bucket,
                                                         std::string_view prefix) const {
  std::vector<ObjectInfo> all;
  std::string token;
  while (true) {
    // On the first round the token is empty and ListObjectsV2 leaves it out, which starts the
    // listing at the beginning.
    auto page = ListObjectsV2(ctx, bucket, prefix, token);
    if (!page) return std::unexpected(page.error());
    for (auto& o : page->objects) all.push_back(std::move(o));
    if (!page->is_truncated) return all;
    // A truncated page must move the listing on, or it would never end.
    if (page->next_continuation_token.empty() || page->next_continuation_token == token) {
      return std::unexpected(
          Malformed("ListObjectsV2", 200, "truncated page without a new continuation token"));
    }
    // Replaced only after the comparison above, which needs the token of the page just read.
    token = std::move(page->next_continuation_token);
  }
}

// Opens a multipart upload and returns its ID, which UploadPart, ListParts,
// CompleteMultipartUpload and AbortMultipartUpload take to name it. Content type and metadata are
// given here because the later calls have no place for them.
S3Result<std::string> Client::CreateMultipartUpload(
    const pkg::Context& ctx, std::string_view bucket, std::string_view key,
    std::string_view content_type, const std::map<std::string, std::string>& metadata) const {
  constexpr std::string_view op = "CreateMultipartUpload";
  if (auto ok = RequireKey(op, bucket, key); !ok) return std::unexpected(ok.error());
  if (!SafeHeaderValue(content_type)) {
    return std::unexpected(
        MakeError("", 0, pkg::Sprintf("%s: content type holds a line break", op)));
  }
  Request r{.op = op, .method = "POST", .bucket = bucket, .key = key};
  r.query.emplace_back("uploads", "");
  r.headers.emplace_back("content-type",
                         content_type.empty() ? "application/octet-stream" : content_type);
  // Names and values are checked before the request runs, so one bad entry means that no upload is
  // opened.
  for (const auto& [name, value] : metadata) {
    if (!IsToken(name)) {
      return std::unexpected(MakeError(
          "", 0, pkg::Sprintf("%s: metadata name %q is not a valid header name", op, name)));
    }
    if (!SafeHeaderValue(value)) {
      return std::unexpected(MakeError(
          "", 0, pkg::Sprintf("%s: metadata value of %q holds a line break or NUL", op, name)));
    }
    // Lower case matches the prefix test in StatObject and the form in which header names are
    // signed: "Owner" is sent as "x-amz-meta-owner" and read back as "owner".
    r.headers.emplace_back("x-amz-meta-" + pkg::ToLower(name), value);
  }
  // The POST has no content, but is still marked as having a body, which stays empty.
  r.has_body = true;
  auto res = Execute(ctx, r);
  if (!res) return std::unexpected(res.error());
  pugi::xml_document doc;
  auto root = ParseRoot(doc, res->body, op, res->status, "InitiateMultipartUploadResult");
  if (!root) return std::unexpected(root.error());
  std::string id = root->child_value("UploadId");
  // Without an ID the upload could be neither continued nor aborted, so a reply lacking one is an
  // error.
  if (id.empty()) return std::unexpected(Malformed(op, res->status, "no <UploadId>"));
  return id;
}

// Reads one page of the parts already stored. A marker above 0 continues after that part number,
// and next_part_number_marker of one page is the marker for the next.
S3Result<ListPartsPage> Client::ListParts(const pkg::Context& ctx, std::string_view bucket,
                                          std::string_view key, std::string_view upload_id,
                                          int64_t part_number_marker, int max_parts) const {
  constexpr std::string_view op = "ListParts";
  if (auto ok = RequireKey(op, bucket, key); !ok) return std::unexpected(ok.error());
  Request r{.op = op, .method = "GET", .bucket = bucket, .key = key};
  r.not_found_code = "NoSuchUpload";
  r.query.emplace_back("uploadId", std::string(upload_id));
  if (part_number_marker > 0) {
    r.query.emplace_back("part-number-marker", std::to_string(part_number_marker));
  }
  if (max_parts > 0) r.query.emplace_back("max-parts", std::to_string(max_parts));
  auto res = Execute(ctx, r);
  if (!res) return std::unexpected(res.error());
  pugi::xml_document doc;
  auto root = ParseRoot(doc, res->body, op, res->status, "ListPartsResult");
  if (!root) return std::unexpected(root.error());
  ListPartsPage page;
  for (pugi::xml_node p : root->children("Part")) {
    PartInfo part;
    // An element that is absent leaves its field unset, so callers can tell a checksum that was
    // not reported from an empty one.
    part.checksum_crc32 = OptText(p, "ChecksumCRC32");
    part.checksum_crc32c = OptText(p, "ChecksumCRC32C");
    part.checksum_sha1 = OptText(p, "ChecksumSHA1");
    part.checksum_sha256 = OptText(p, "ChecksumSHA256");
    part.etag = OptText(p, "ETag");
    if (auto t = OptText(p, "LastModified")) part.last_modified = ParseIsoTime(*t);
    if (auto n = OptText(p, "PartNumber")) {
      part.part_number = ParseInt(*n);
      // The parse result goes straight into the optional, so unset here means that the element was
      // present but not a number; an absent element skips this block and is accepted.
      if (!part.part_number) return std::unexpected(Malformed(op, res->status, "bad <PartNumber>"));
    }
    if (auto s = OptText(p, "Size")) {
      part.size = ParseInt(*s);
      if (!part.size) return std::unexpected(Malformed(op, res->status, "bad <Size>"));
    }
    page.parts.push_back(std::move(part));
  }
  page.is_truncated = std::string_view(root->child_value("IsTruncated")) == "true";
  // An empty marker element is treated like a missing one, but other text must parse, since a
  // wrong marker would resume the listing in the wrong place.
  if (auto m = OptText(*root, "NextPartNumberMarker"); m && !m->empty()) {
    page.next_part_number_marker = ParseInt(*m);
    if (!page.next_part_number_marker) {
      return std::unexpected(Malformed(op, res->status, "bad <NextPartNumberMarker>"));
    }
  }
  return page;
}

// Joins the uploaded parts into one object. Parts are written in the order given, and S3 requires
// ascending part numbers, so sorting them is up to the caller.
S3Result<CompleteResult> Client::CompleteMultipartUpload(
    const pkg::Context& ctx, std::string_view bucket, std::string_view key,
    std::string_view upload_id, const std::vector<CompletePart>& parts) const {
  constexpr std::string_view op = "CompleteMultipartUpload";
  if (auto ok = RequireKey(op, bucket, key); !ok) return std::unexpected(ok.error());
  std::string body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  auto field = [&](const char* name, const std::optional<std::string>& v) {
    // An unset field writes no element at all; an empty element would instead claim an empty
    // checksum or ETag.
    if (!v) return;
    body.append("<").append(name).append(">").append(XmlEscape(*v));
    body.append("</").append(name).append(">");
  };
  for (const CompletePart& p : parts) {
    body += "<Part>";
    field("ChecksumCRC32", p.checksum_crc32);
    field("ChecksumCRC32C", p.checksum_crc32c);
    field("ChecksumSHA1", p.checksum_sha1);
    field("ChecksumSHA256", p.checksum_sha256);
    field("ETag", p.etag);
    if (p.part_number) field("PartNumber", std::to_string(*p.part_number));
    body += "</Part>";
  }
  body += "</CompleteMultipartUpload>";
  Request r{.op = op, .method = "POST", .bucket = bucket, .key = key};
  r.not_found_code = "NoSuchUpload";
  // Joining many parts can take the store much longer than an ordinary request, hence a time limit
  // of its own.
  r.timeout = options_.complete_timeout;
  r.query.emplace_back("uploadId", std::string(upload_id));
  r.headers.emplace_back("content-type", "application/xml");
  r.body = body;
  r.has_body = true;
  auto res = Execute(ctx, r);
  if (!res) return std::unexpected(res.error());
  // The store may report a failure inside a 200 answer.
  pugi::xml_document doc;
  // Looked for before ParseRoot, which expects the success element and would hide the store's own
  // error code behind a complaint about the reply's form.
  if (doc.load_buffer(res->body.data(), res->body.size()) && doc.child("Error")) {
    // The body is read as if it had come with status 500, because the real status says success.
    // The status actually received is then put back, so the caller may see an error with status
    // 200.
    S3Error e = ApiError(500, res->body, "");
    e.status = static_cast<int>(res->status);
    return std::unexpected(e);
  }
  auto root = ParseRoot(doc, res->body, op, res->status, "CompleteMultipartUploadResult");
  if (!root) return std::unexpected(root.error());
  return CompleteResult{root->child_value("Location"), root->child_value("Bucket"),
                        root->child_value("Key"), TrimQuotes(root->child_value("ETag"))};
}

// Gives up an upload; S3 then frees the parts stored under this ID, which can no longer be
// completed.
S3Status Client::AbortMultipartUpload(const pkg::Context& ctx, std::string_view bucket,
                                      std::string_view key, std::string_view upload_id) const {
  if (auto ok = RequireKey("AbortMultipartUpload", bucket, key); !ok) return ok;
  Request r{.op = "AbortMultipartUpload", .method = "DELETE", .bucket = bucket, .key = key};
  r.not_found_code = "NoSuchUpload";
  r.query.emplace_back("uploadId", std::string(upload_id));
  auto res = Execute(ctx, r);
  if (!res) return std::unexpected(res.error());
  return {};
}

// Reads one page of the uploads that were opened but neither completed nor aborted. Several
// uploads may share a key, so a page can end between them; continuing needs both next markers, the
// key and the upload ID.
S3Result<ListUploadsPage> Client::ListMultipartUploads(const pkg::Context& ctx,
                                                       std::string_view bucket,
                                                       std::string_view prefix,
                                                       std::string_view key_marker,
                                                       std::string_view upload_id_marker) const {
  constexpr std::string_view op = "ListMultipartUploads";
  Request r{.op = op, .method = "GET", .bucket = bucket};
  r.not_found_code = "NoSuchBucket";
  r.query.emplace_back("uploads", "");
  r.query.emplace_back("prefix", std::string(prefix));
  if (!key_marker.empty()) r.query.emplace_back("key-marker", std::string(key_marker));
  if (!upload_id_marker.empty()) {
    r.query.emplace_back("upload-id-marker", std::string(upload_id_marker));
  }
  auto res = Execute(ctx, r);
  if (!res) return std::unexpected(res.error());
  pugi::xml_document doc;
  auto root = ParseRoot(doc, res->body, op, res->status, "ListMultipartUploadsResult");
  if (!root) return std::unexpected(root.error());
  // This request does not ask for encoded keys, so they are decoded only if the reply says they
  // are encoded.
  const bool url_encoded = std::string_view(root->child_value("EncodingType")) == "url";
  ListUploadsPage page;
  for (pugi::xml_node u : root->children("Upload")) {
    UploadInfo info;
    info.key = url_encoded ? UriDecode(u.child_value("Key")) : u.child_value("Key");
    info.upload_id = u.child_value("UploadId");
    // An entry without an ID could not be aborted or continued, so it fails the page.
    if (info.upload_id.empty()) return std::unexpected(Malformed(op, res->status, "no <UploadId>"));
    info.initiated = ParseIsoTime(u.child_value("Initiated"));
    page.uploads.push_back(std::move(info));
  }
  page.is_truncated = std::string_view(root->child_value("IsTruncated")) == "true";
  page.next_key_marker = root->child_value("NextKeyMarker");
  page.next_upload_id_marker = root->child_value("NextUploadIdMarker");
  return page;
}

// Stores one part from memory and returns its ETag, which the caller must keep for
// CompleteMultipartUpload. The quotes are left on, so the text handed back is what the store sent.
S3Result<std::string> Client::UploadPart(const pkg::Context& ctx, std::string_view bucket,
                                         std::string_view key, std::string_view upload_id,
                                         int64_t part_number, std::string_view data) const {
  if (auto ok = RequireKey("UploadPart", bucket, key); !ok) return std::unexpected(ok.error());
  Request r{.op = "UploadPart", .method = "PUT", .bucket = bucket, .key = key};
  r.not_found_code = "NoSuchUpload";
  r.query.emplace_back("partNumber", std::to_string(part_number));
  r.query.emplace_back("uploadId", std::string(upload_id));
  r.body = data;
  r.has_body = true;
  auto res = Execute(ctx, r);
  if (!res) return std::unexpected(res.error());
  return std::string(res->Header("etag"));
}

// ---- presigning ----

std::string Client::PresignPutObject(std::string_view bucket, std::string_view key,
                                     std::chrono::seconds expires, std::string_view content_type,
                                     Signer::Clock::time_point now) const {
  Target t = TargetFor(bucket, key);
  SignInput in{"PUT", t.host, t.path, {}, {}};
  // A content type given here is signed, so whoever uses the URL must send the same header or the
  // store refuses the signature. When it is empty the header stays outside the signature.
  if (!content_type.empty()) in.headers.emplace_back("content-type", std::string(content_type));
  return PresignedUrl(signer_, t, in, expires, now);
}

// Lets the holder of the URL upload a part directly to the store. Part number and upload ID go
// into the signed query, so the URL is valid for that one part of that upload and cannot be
// altered to name another.
std::string Client::PresignUploadPart(std::string_view bucket, std::string_view key,
                                      std::string_view upload_id, int64_t part_number,
                                      std::chrono::seconds expires,
                                      Signer::Clock::time_point now) const {
  Target t = TargetFor(bucket, key);
  SignInput in{"PUT", t.host, t.path, {}, {}};
  in.query.reserve(2);
  in.query.emplace_back("partNumber", std::to_string(part_number));
  in.query.emplace_back("uploadId", std::string(upload_id));
  return PresignedUrl(signer_, t, in, expires, now);
}

std::string Client::PresignGetObject(std::string_view bucket, std::string_view key,
                                     std::chrono::seconds expires,
                                     Signer::Clock::time_point now) const {
  Target t = TargetFor(bucket, key);
  // The method is part of what is signed, so this URL can read the object but not replace it.
  SignInput in{"GET", t.host, t.path, {}, {}};
  return PresignedUrl(signer_, t, in, expires, now);
}

}  // namespace repositories::s3
