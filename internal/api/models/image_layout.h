// Object keys and delivery URLs of stored images.
//
// A key is a folder (one per image kind and owner) followed by "/" and a file
// name: "original" or a derivative key, followed by the stored extension
// (".webp" when the upload was converted, else the upload's own extension).
// A folder is also the prefix under which earlier images of its kind are
// deleted. URLs name an image by its record ID and a derivative key; the
// delivery base is used verbatim (a base ending in "/" gives "//").
#pragma once

#include <string>
#include <string_view>

#include "pkg/core/uuid.h"

namespace models {

// "original": the file name of the stored original image.
inline constexpr std::string_view kOriginalFileName = "original";
// Banner types of an ad banner's two images.
inline constexpr std::string_view kHorizontal = "horizontal";
inline constexpr std::string_view kVertical = "vertical";

// Folders (no leading or trailing "/").
std::string ChannelLogoFolder(const pkg::Uuid& channel);       // channels/C/logo
std::string ChannelBannerFolder(const pkg::Uuid& channel);     // channels/C/banner
std::string RecordPreviewFolder(const pkg::Uuid& record);      // records/R/previews/uploaded
std::string PlaylistPreviewFolder(const pkg::Uuid& playlist);  // playlists/P/previews
// ad_banners/A/object_id/O/banner_type/<banner_type>
std::string AdBannerFolder(const pkg::Uuid& ad_banner, const pkg::Uuid& object,
                           std::string_view banner_type);

// folder + "/" + file_name + ext.
std::string ObjectKey(std::string_view folder, std::string_view file_name, std::string_view ext);

// Delivery URLs of one derivative (`key` is "32" ... "1080").
std::string ChannelLogoURL(std::string_view base, const pkg::Uuid& channel, const pkg::Uuid& logo,
                           std::string_view key);
std::string ChannelBannerURL(std::string_view base, const pkg::Uuid& channel,
                             const pkg::Uuid& banner, std::string_view key);
std::string RecordPreviewURL(std::string_view base, const pkg::Uuid& record,
                             const pkg::Uuid& preview, std::string_view key);
std::string PlaylistPreviewURL(std::string_view base, const pkg::Uuid& playlist,
                               const pkg::Uuid& preview, std::string_view key);
std::string AdBannerURL(std::string_view base, const pkg::Uuid& ad_banner, const pkg::Uuid& object,
                        std::string_view banner_type, std::string_view key);

}  // namespace models
