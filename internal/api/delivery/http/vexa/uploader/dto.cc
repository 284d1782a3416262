/*
 * Converts between JSON and the records of the upload routes. The Bind methods copy members of a
 * parsed object into a record and stop at the first one that fails, so a record whose Bind failed
 * may be partly filled. The ToJSON methods write their members in a fixed order through one
 * JsonWriter chain. PartsToJSON does the same for a list of parts and gets its time stamps from
 * FormatRFC3339.
 */
#include "internal/api/delivery/http/vexa/uploader/dto.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "pkg/api/http/bind.h"
#include "pkg/core/json_writer.h"

namespace vexa::uploader {

namespace httpserver = pkg::api::httpserver;

// Compares the exact text, so "Record" and an empty type are refused. The Bind methods do not
// apply this check: a bound Type may still hold some other text.
bool IsValidType(std::string_view t) { return t == "record" || t == "channel"; }

pkg::Status GenerateNonMultipartPresignedURLRequest::Bind(const boost::json::object& obj) {
  if (auto st = httpserver::BindMember(obj, "type", Type); !st) return st;
  return httpserver::BindMember(obj, "filename", Filename);
}

pkg::Status CreateMultipartUploadRequest::Bind(const boost::json::object& obj) {
  if (auto st = httpserver::BindMember(obj, "type", Type); !st) return st;
  if (auto st = httpserver::BindMember(obj, "filename", Filename); !st) return st;
  return httpserver::BindMember(obj, "metadata", Metadata);
}

pkg::Status CompleteMultipartUploadRequest::Bind(const boost::json::object& obj) {
  return httpserver::BindArray(obj, "parts", [this](const boost::json::value& v) -> pkg::Status {
    auto part = httpserver::AsObject(v, "parts");
    if (!part) return pkg::Fail(part.error());
    models::CompletedPart p;
    // These five members are bound alike, so a table pairs each JSON name with a pointer into p.
    // PartNumber has another type and is bound separately below.
    for (auto [name, field] :
         {std::pair{"ChecksumCRC32", &p.ChecksumCRC32},
          std::pair{"ChecksumCRC32C", &p.ChecksumCRC32C},
          std::pair{"ChecksumSHA1", &p.ChecksumSHA1},
          std::pair{"ChecksumSHA256", &p.ChecksumSHA256}, std::pair{"ETag", &p.ETag}}) {
      if (auto st = httpserver::BindMember(*part, name, *field); !st) return st;
    }
    if (auto st = httpserver::BindMember(*part, "PartNumber", p.PartNumber); !st) return st;
    // Reached once all six members are bound, so a part that fails is never added. Parts is
    // appended to and not cleared first.
    Parts.push_back(std::move(p));
    return pkg::Ok();
  });
}

std::string GeneratePresignedURLResponse::ToJSON() const {
  return pkg::JsonWriter()
      .BeginObject()
      .Key("presigned_url")
      .String(PresignedURL)
      .Key("object_path")
      .String(ObjectPath)
      .EndObject()
      .Take();
}

std::string GenerateNonMultipartPresignedURLResponse::ToJSON() const {
  return pkg::JsonWriter()
      .BeginObject()
      .Key("url")
      .String(Url)
      .Key("method")
      .String(Method)
      .EndObject()
      .Take();
}

std::string CreateMultipartUploadResponse::ToJSON() const {
  return pkg::JsonWriter()
      .BeginObject()
      .Key("key")
      .String(Key)
      .Key("uploadId")
      .String(UploadID)
      .EndObject()
      .Take();
}

std::string PrepareUploadPartResponse::ToJSON() const {
  return pkg::JsonWriter()
      .BeginObject()
      .Key("url")
      .String(Url)
      .Key("expires")
      .Int(Expires)
      .EndObject()
      .Take();
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds down, also before 1970, so the remainder is never negative: 0.25 s before the
  // epoch gives second -1 and 750000000 ns. Truncation would give second 0 and a negative
  // remainder, which the test below would drop.
  const auto secs = floor<seconds>(t);
  int64_t nanos = duration_cast<nanoseconds>(t - secs).count();
  const std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  // Breaks the time down in UTC, as the final Z promises, into a local tm, so concurrent calls
  // share no buffer.
  gmtime_r(&tt, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (nanos > 0) {
    char frac[24];
    // Padding to nine digits keeps the leading zeros: 50 ms is 50000000 ns, becomes ".050000000"
    // and is trimmed to ".05". As nanos is above 0, the trimming stops at a non-zero digit before
    // it reaches the point.
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(nanos));
    std::string f(frac);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

std::string PartsToJSON(const std::vector<models::Part>& parts) {
  if (parts.empty()) return "null";
  pkg::JsonWriter w;
  // An absent value is written as null instead of being left out, so each part record has the same
  // members.
  auto text = [&w](std::string_view name, const std::optional<std::string>& v) {
    w.Key(name);
    if (v) {
      w.String(*v);
    } else {
      w.Null();
    }
  };
  auto integer = [&w](std::string_view name, const std::optional<int64_t>& v) {
    w.Key(name);
    if (v) {
      w.Int(*v);
    } else {
      w.Null();
    }
  };
  w.BeginArray();
  for (const auto& p : parts) {
    w.BeginObject();
    text("ChecksumCRC32", p.ChecksumCRC32);
    text("ChecksumCRC32C", p.ChecksumCRC32C);
    text("ChecksumSHA1", p.ChecksumSHA1);
    text("ChecksumSHA256", p.ChecksumSHA256);
    text("ETag", p.ETag);
    w.Key("LastModified");
    if (p.LastModified) {
      w.String(FormatRFC3339(*p.LastModified));
    } else {
      w.Null();
    }
    integer("PartNumber", p.PartNumber);
    integer("Size", p.Size);
    w.EndObject();
  }
  w.EndArray();
  return w.Take();
}

}  // namespace vexa::uploader
