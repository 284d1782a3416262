// The service's configuration record: the common record plus `application`.
#pragma once

#include <cstdint>
#include <string>

#include "pkg/config/common.h"

namespace configs {

struct DownloadStuff {
  int64_t MaxLogoSize = 0;
  int64_t MaxBannerSize = 0;
  int64_t MaxPreviewSize = 0;
};

struct Application {
  std::string VexaVideoLink;
  std::string HlsDeliveryDomain;
  std::string RecordsS3ID;
  configs::DownloadStuff DownloadStuff;
  bool ForcePathStyle = false;
  // Form of the keys of new recording uploads: "seconds" (also when empty)
  // or "unique".
  std::string UploadKeys;
};

struct Config : pkg::config::Common {
  configs::Application Application;

  void Decode(pkg::config::Values& v);
};

// A fresh record: the common part from NewCommonConfig, the rest zero.
Config New();

}  // namespace configs
