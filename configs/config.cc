/*
 * Builds the service's configuration record and fills it from parsed values, the common part
 * first, then the application keys, each tied by its dotted path to one field.
 */
#include "configs/config.h"

namespace configs {

Config New() {
  Config c;
  // Assigning through the base reference replaces the common part only; Application keeps its
  // defaults.
  static_cast<pkg::config::Common&>(c) = pkg::config::NewCommonConfig();
  return c;
}

void Config::Decode(pkg::config::Values& v) {
  Common::Decode(v);
  v.Read("application.vexa_video_link", Application.VexaVideoLink);
  v.Read("application.hls_delivery_domain", Application.HlsDeliveryDomain);
  v.Read("application.records_s3_id", Application.RecordsS3ID);
  v.Read("application.download_stuff.max_logo_size", Application.DownloadStuff.MaxLogoSize);
  v.Read("application.download_stuff.max_banner_size", Application.DownloadStuff.MaxBannerSize);
  v.Read("application.download_stuff.max_preview_size", Application.DownloadStuff.MaxPreviewSize);
  v.Read("application.force_path_style", Application.ForcePathStyle);
  v.Read("application.upload_keys", Application.UploadKeys);
}

}  // namespace configs
