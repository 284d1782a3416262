// The image pipeline and recording registration as the route handlers see it.
#pragma once

#include <string_view>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/uuid.h"

namespace domain {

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
