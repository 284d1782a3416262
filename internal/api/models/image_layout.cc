/*
 * Builds the object keys under which images are stored and the URLs under which they are
 * delivered. A key comes from one of the folder functions joined with a file name by ObjectKey,
 * whereas a URL is formatted in one step from the base, the IDs and a derivative key. The two path
 * schemes are separate, so changing one does not change the other.
 */
#include "internal/api/models/image_layout.h"

#include "pkg/core/format.h"

namespace models {

std::string ChannelLogoFolder(const pkg::Uuid& channel) {
  return "channels/" + channel.String() + "/logo";
}
std::string ChannelBannerFolder(const pkg::Uuid& channel) {
  return "channels/" + channel.String() + "/banner";
}
// The last segment, "uploaded", appears in the key but not in RecordPreviewURL.
std::string RecordPreviewFolder(const pkg::Uuid& record) {
  return "records/" + record.String() + "/previews/uploaded";
}
std::string PlaylistPreviewFolder(const pkg::Uuid& playlist) {
  return "playlists/" + playlist.String() + "/previews";
}
// Both IDs have the same type, so the compiler will not notice a swap: the ad banner comes first,
// then the object.
std::string AdBannerFolder(const pkg::Uuid& ad_banner, const pkg::Uuid& object,
                           std::string_view banner_type) {
  return pkg::Sprintf("ad_banners/%s/object_id/%s/banner_type/%s", ad_banner.String(),
                      object.String(), banner_type);
}

// The extension must bring its own dot: folder "a/b", name "32" and ".webp" give "a/b/32.webp",
// and an empty extension gives "a/b/32".
std::string ObjectKey(std::string_view folder, std::string_view file_name, std::string_view ext) {
  std::string key;
  // The 1 is for the slash, so the appends need no further allocation.
  key.reserve(folder.size() + 1 + file_name.size() + ext.size());
  key.append(folder).append("/").append(file_name).append(ext);
  return key;
}

// The URL ends in the bare derivative key, without the extension that the stored object's key may
// have.
std::string ChannelLogoURL(std::string_view base, const pkg::Uuid& channel, const pkg::Uuid& logo,
                           std::string_view key) {
  return pkg::Sprintf("%s/v2/channels/%s/logo/%s/%s", base, channel.String(), logo.String(), key);
}
std::string ChannelBannerURL(std::string_view base, const pkg::Uuid& channel,
                             const pkg::Uuid& banner, std::string_view key) {
  return pkg::Sprintf("%s/v2/channels/%s/banner/%s/%s", base, channel.String(), banner.String(),
                      key);
}
std::string RecordPreviewURL(std::string_view base, const pkg::Uuid& record,
                             const pkg::Uuid& preview, std::string_view key) {
  return pkg::Sprintf("%s/v2/records/%s/previews/%s/%s", base, record.String(), preview.String(),
                      key);
}
// The segment is "preview" here, but "previews" in the playlist folder and in the record URL.
std::string PlaylistPreviewURL(std::string_view base, const pkg::Uuid& playlist,
                               const pkg::Uuid& preview, std::string_view key) {
  return pkg::Sprintf("%s/v2/playlists/%s/preview/%s/%s", base, playlist.String(), preview.String(),
                      key);
}
std::string AdBannerURL(std::string_view base, const pkg::Uuid& ad_banner, const pkg::Uuid& object,
                        std::string_view banner_type, std::string_view key) {
  return pkg::Sprintf("%s/v1/ad_banners/%s/object_id/%s/banner_type/%s/%s", base,
                      ad_banner.String(), object.String(), banner_type, key);
}

}  // namespace models
