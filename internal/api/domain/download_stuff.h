// The image pipeline and recording registration as the route handlers see it.
#pragma once

#include <string_view>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/uuid.h"

namespace domain {

// The error that every failure caused by an unusable uploaded image wraps
// (corrupt, cut, empty, 0 x 0, not a format the library reads, beyond the
// image library's resource limits): status 400. Operations pass such errors
// on unchanged; the route handlers answer them like a failed resize, 400
// "Incorrect file, try another one", and test for it with Is(), not by text.
inline const pkg::Error& ErrUnusableImage() {
  static const pkg::Error e("unusable image", 400);
  return e;
}

// Implementations are safe for concurrent use.
class DownloadStuff {
 public:
  virtual ~DownloadStuff() = default;

  // Adds an assembled object as a further file of recording `record_id` (sent
  // as given); returns the recording's ID or the catalogue's error unchanged.
  virtual pkg::Result<pkg::Uuid> AddRecordFile(const pkg::Context& ctx, std::string_view record_id,
                                               std::string_view object_key,
                                               std::string_view file_name) const = 0;
  // Registers an assembled object as a new recording of `user_id`; returns its
  // ID or the catalogue's error unchanged.
  virtual pkg::Result<pkg::Uuid> CreateRecord(const pkg::Context& ctx, const pkg::Uuid& user_id,
                                              std::string_view object_key,
                                              std::string_view file_name) const = 0;
};

}  // namespace domain
