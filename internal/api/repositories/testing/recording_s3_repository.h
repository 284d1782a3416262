// A storage repository held in memory that records the calls it is asked
// for ("CreateMultipartUpload <key> <type> <metadata count>", ...) and fails
// them while `fail` is set. Safe for concurrent calls, like the real
// repository. StoreRequests() counts the calls that would send a request to
// the store (presigning sends none).
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/url/url.hpp>

#include "internal/api/repositories/s3_repository.h"

namespace repositories::testing {

// Answers storage calls from two in-memory containers and fixed values. A recorded operation first
// appends its line to the log, then returns `fail` if that is set, and only then reads or changes
// the containers, so failed calls appear in the log too. The mutex is taken separately for logging
// and for container access, not held across a whole call. UploadFile, RemoveFiles, GetObject and
// GetRecordSize stand apart: they leave no line and ignore `fail`.
class RecordingS3Repository final : public S3Repository {
 public:
  // Returns a copy made under the lock, so a test can walk through it while other threads go on
  // recording.
  std::vector<std::string> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t StoreRequests() const {
    std::lock_guard lock(mu_);
    // The trailing space makes each prefix match a whole operation name. A log of
    // "PrepareUploadPart k u 1" and "ListMultipartUploads k" gives 1. A new operation that only
    // presigns must be added here, or it counts as a request.
    return std::count_if(calls_.begin(), calls_.end(), [](const std::string& c) {
      return !c.starts_with("GeneratePresignedURL ") &&
             !c.starts_with("GenerateNonMultipartPresignedURL ") &&
             !c.starts_with("PrepareUploadPart ");
    });
  }
  std::optional<pkg::Error> fail;
  // What the store holds: objects and uploads in progress by key. Created
  // uploads are added; `on_create` runs right after (for example to play a
  // second process that starts an upload under the same key).
  std::set<std::string> objects;
  // Mutable because the const operations that create and abort uploads change it.
  mutable std::map<std::string, std::vector<std::string>> uploads;
  std::function<void(const std::string& key)> on_create;

  pkg::Result<boost::urls::url> GeneratePresignedURL(const pkg::Context&,
                                                     std::string_view key) const override {
    Record("GeneratePresignedURL " + std::string(key));
    if (fail) return pkg::Fail(*fail);
    // The url constructor parses its text and throws when it is invalid, so `key` must already be
    // usable in a URL; one with a space is not.
    return boost::urls::url("http://store/b/" + std::string(key));
  }
  pkg::Result<std::string> GenerateNonMultipartPresignedURL(const pkg::Context&,
                                                            std::string_view key,
                                                            std::string_view type) const override {
    Record("GenerateNonMultipartPresignedURL " + std::string(key) + " " + std::string(type));
    if (fail) return pkg::Fail(*fail);
    return "http://store/b/" + std::string(key);
  }
  pkg::Result<std::string> CreateMultipartUpload(
      const pkg::Context&, std::string_view key, std::string_view type,
      const std::map<std::string, std::string>& md) const override {
    // Only the number of metadata entries is logged, not their content. An empty type leaves two
    // spaces in a row, as in "CreateMultipartUpload k  0".
    Record("CreateMultipartUpload " + std::string(key) + " " + std::string(type) + " " +
           std::to_string(md.size()));
    if (fail) return pkg::Fail(*fail);
    {
      // This block releases the lock before on_create runs. The callback may therefore call this
      // repository again; with the non-recursive mutex still held, that would deadlock.
      std::lock_guard lock(mu_);
      // The ID is the same for each created upload, so two creations under one key store
      // "upload-1" twice.
      uploads[std::string(key)].push_back("upload-1");
    }
    if (on_create) on_create(std::string(key));
    return std::string("upload-1");
  }
  pkg::Result<std::vector<std::string>> ListMultipartUploads(const pkg::Context&,
                                                             std::string_view key) const override {
    Record("ListMultipartUploads " + std::string(key));
    std::lock_guard lock(mu_);
    if (fail) return pkg::Fail(*fail);
    auto it = uploads.find(std::string(key));
    return it == uploads.end() ? std::vector<std::string>{} : it->second;
  }
  // Listings in key order, after the marker, as S3 defines them.
  pkg::Result<std::vector<std::string>> ListObjectKeys(
      const pkg::Context&, std::string_view prefix, std::string_view start_after) const override {
    Record("ListObjectKeys " + std::string(prefix) + " " + std::string(start_after));
    std::lock_guard lock(mu_);
    if (fail) return pkg::Fail(*fail);
    std::vector<std::string> keys;
    for (const auto& k : objects) {
      // The set iterates in sorted order, which gives the key order. The strict comparison leaves
      // the marker itself out: with a/1, a/2 and b/1 stored, prefix "a/" and start "a/1" yield
      // only a/2.
      if (k.starts_with(prefix) && k > start_after) keys.push_back(k);
    }
    return keys;
  }
  pkg::Result<std::vector<std::string>> ListMultipartUploadKeys(
      const pkg::Context&, std::string_view prefix, std::string_view key_marker) const override {
    Record("ListMultipartUploadKeys " + std::string(prefix) + " " + std::string(key_marker));
    std::lock_guard lock(mu_);
    if (fail) return pkg::Fail(*fail);
    std::vector<std::string> keys;
    for (const auto& [k, ids] : uploads) {
      // Adds the key once per upload ID. A key whose uploads were all aborted keeps an empty list
      // and so adds nothing.
      if (k.starts_with(prefix) && k > key_marker) keys.insert(keys.end(), ids.size(), k);
    }
    return keys;
  }
  pkg::Result<bool> ObjectExists(const pkg::Context&, std::string_view key) const override {
    Record("ObjectExists " + std::string(key));
    std::lock_guard lock(mu_);
    if (fail) return pkg::Fail(*fail);
    return objects.contains(std::string(key));
  }
  pkg::Result<std::vector<models::Part>> GetUploadedParts(const pkg::Context&, std::string_view key,
                                                          std::string_view id) const override {
    Record("GetUploadedParts " + std::string(key) + " " + std::string(id));
    if (fail) return pkg::Fail(*fail);
    return std::vector<models::Part>{{.PartNumber = 1}};
  }
  pkg::Result<PresignedPart> PrepareUploadPart(const pkg::Context&, std::string_view key,
                                               std::string_view id, int64_t n) const override {
    Record("PrepareUploadPart " + std::string(key) + " " + std::string(id) + " " +
           std::to_string(n));
    if (fail) return pkg::Fail(*fail);
    return PresignedPart{"http://part", std::chrono::seconds(1800)};
  }
  pkg::Result<std::string> CompleteMultipartUpload(
      const pkg::Context&, std::string_view key, std::string_view id,
      const std::vector<models::CompletedPart>& parts) const override {
    Record("CompleteMultipartUpload " + std::string(key) + " " + std::string(id) + " " +
           std::to_string(parts.size()));
    if (fail) return pkg::Fail(*fail);
    // The containers stay as they are: the upload remains listed and no object appears unless the
    // test adds it.
    return std::string("http://store/b/" + std::string(key));
  }
  pkg::Status AbortMultipartUpload(const pkg::Context&, std::string_view key,
                                   std::string_view id) const override {
    Record("AbortMultipartUpload " + std::string(key) + " " + std::string(id));
    if (fail) return pkg::Fail(*fail);
    std::lock_guard lock(mu_);
    // Removes all entries equal to the ID. An unknown key or ID is no error; the lookup then
    // merely creates an empty list for an unknown key.
    std::erase(uploads[std::string(key)], std::string(id));
    return pkg::Ok();
  }
  pkg::Status UploadFile(const pkg::Context&, std::istream&, std::string_view,
                         int64_t) const override {
    return pkg::Ok();
  }
  // Only logs the request; `objects` keeps the key, so a later ObjectExists still finds it.
  pkg::Status RemoveFile(const pkg::Context&, std::string_view key) const override {
    Record("RemoveFile " + std::string(key));
    if (fail) return pkg::Fail(*fail);
    return pkg::Ok();
  }
  pkg::Status RemoveFiles(const pkg::Context&, std::string_view) const override {
    return pkg::Ok();
  }
  pkg::Result<std::unique_ptr<std::istream>> GetObject(const pkg::Context&,
                                                       std::string_view) const override {
    return pkg::Fail(ErrNotFound());
  }
  int64_t GetRecordSize(const pkg::Context&, std::string_view) const override { return 0; }

 private:
  // Takes the mutex itself, so callers must record before they lock; the other order would
  // deadlock.
  void Record(std::string call) const {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;
};

}  // namespace repositories::testing
