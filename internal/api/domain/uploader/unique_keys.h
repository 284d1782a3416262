// Keys of the form uploaded-<seconds>-<32 hex digits>/video<ext>: the true
// second and 128 random bits, so any number of processes hand out keys
// without asking the store or each other.
#pragma once

#include <string>
#include <string_view>

#include "internal/api/domain/uploader/upload_keys.h"

namespace domain::uploader {

// 32 lower-case hex digits of 128 bits from the kernel's random source.
std::string RandomHex128();

class UniqueKeys final : public UploadKeys {
 public:
  explicit UniqueKeys(WallClock clock) : clock_(std::move(clock)) {}

  pkg::Result<std::string> Next(const pkg::Context& ctx, std::string_view extension) override;
  bool MayCollide() const override { return false; }
  void Contended() override {}

 private:
  WallClock clock_;
};

}  // namespace domain::uploader
