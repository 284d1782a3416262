// Object keys of new recording uploads. Every key begins with "uploaded-" and
// the second the upload was announced in, and ends in the path element
// "video<ext>" (the file name that completion passes on); the form decides
// what lies between and how two uploads are kept apart.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/api/repositories/s3_repository.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/logger/logger.h"

namespace domain::uploader {

enum class KeyForm {
  // uploaded-<seconds>/video<ext>: one key per second and extension, handed
  // out by one process; safe for one replica only.
  kSeconds,
  // uploaded-<seconds>-<32 hex digits>/video<ext>: 128 random bits per key,
  // no store request, any number of replicas.
  kUnique,
};

// "seconds" (also the empty text: the default) or "unique", in any letter case.
pkg::Result<KeyForm> ParseKeyForm(std::string_view text);
std::string_view KeyFormName(KeyForm form);
// One line for the start-up log: the form, its key layout and what it is safe for.
std::string DescribeKeyForm(KeyForm form);

// Current Unix time in whole seconds.
using WallClock = std::function<int64_t()>;
int64_t UnixSeconds();

// Chooses the keys of new uploads. Implementations are shared by all
// requests and safe for concurrent use.
class UploadKeys {
 public:
  virtual ~UploadKeys() = default;
  // The key of a new upload with `extension` (accepted, lower case, dot included).
  virtual pkg::Result<std::string> Next(const pkg::Context& ctx, std::string_view extension) = 0;
  // True when another process may hand out the same key, so that a new
  // multipart upload must check, once started, that it is alone under it.
  virtual bool MayCollide() const = 0;
  // A started upload found another one under its key: another process hands
  // out keys too, and the keys after this one must lie past what it took.
  virtual void Contended() = 0;
};

// The keys of `form`; `repo` is what the seconds form learns earlier keys
// from. An empty clock reads the wall clock.
std::shared_ptr<UploadKeys> NewUploadKeys(KeyForm form,
                                          std::shared_ptr<repositories::S3Repository> repo,
                                          pkg::logger::Logger logger, WallClock clock = {});

}  // namespace domain::uploader
